#include "frontend/LayoutCheck.h"

#include "detect/Member.h"
#include "frontend/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace quill::frontend {

namespace {

struct DetectionGivenUp {};

} // namespace

bool sameArrangement(const join::Layout& given, const join::Layout& found)
{
    const std::size_t n = given.images.size();
    const std::int64_t block = given.blockSize;
    if (found.images.size() != n || found.blockSize != block || block <= 0 ||
        given.offset < 0 || found.offset < 0)
        return false;
    // Levels are compared by where they put the blocks, below: md's zones
    // over members of one size are the plain stripe set, RAID-4 is RAID-5
    // with the parity last.
    if (n < given.level->fewestMembers || n < found.level->fewestMembers)
        return false;
    // The given reading may start rows after the found one (a partition of
    // the disk found), never before: read from an earlier start, the image
    // holds other bytes ahead of the volume, a metadata area's as a rule.
    if (given.offset < found.offset || (given.offset - found.offset) % block != 0)
        return false;
    const std::int64_t rowsBefore = (given.offset - found.offset) / block;
    std::vector<std::size_t> inFound(n);
    std::vector<bool> taken(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = std::find(found.images.begin(), found.images.end(), given.images[i]);
        if (at == found.images.end())
            return false;
        inFound[i] = static_cast<std::size_t>(at - found.images.begin());
        if (taken[inFound[i]])
            return false;
        taken[inFound[i]] = true;
    }
    // Both repeat every n rows, the parity's whole turn; two turns are
    // compared, and one row more is made so that none compared is the last
    // (whose blocks a striped map may cut short).
    const std::int64_t rows = 2 * static_cast<std::int64_t>(n);
    // As long as every member needs from where its own data area starts.
    std::int64_t start = given.offset;
    for (const std::int64_t memberOffset : given.memberOffsets)
        start = std::max(start, memberOffset);
    const std::vector<std::int64_t> sizes(n, start + (rows + 1) * block);
    const join::StripeMap givenMap(given, sizes);
    const join::StripeMap foundMap(found, sizes);
    const std::int64_t shift = rowsBefore * foundMap.stripeBytes();
    for (std::int64_t row = 0; row < rows; ++row) {
        for (std::size_t member = 0; member < n; ++member) {
            const join::BlockPlace a = givenMap.place(member, row);
            const join::BlockPlace b = foundMap.place(inFound[member], row + rowsBefore);
            if (a.parity != b.parity || (!a.parity && b.outputPosition != a.outputPosition + shift))
                return false;
        }
    }
    return true;
}

bool contradicts(const join::Layout& given, const std::optional<detect::Detection>& found)
{
    if (!found || !found->found || found->confidence < ContradictionConfidence)
        return false;
    join::Layout layout = found->layout;
    // The stale member read as it is: the layout is the same, and the join
    // says which rows its parity does not match.
    if (found->stale && *found->stale < layout.images.size() && !found->staleImage.empty()) {
        layout.images[*found->stale] = found->staleImage;
        layout.missing.reset();
    }
    return !sameArrangement(given, layout);
}

BoundedDetection detectWithin(const std::vector<std::string>& paths,
                              std::chrono::milliseconds limit)
{
    // Shared with the thread, which may outlive this call: a member that is
    // slow to answer must not hold the caller up.
    struct Run {
        std::atomic<bool> givenUp{false};
        std::promise<detect::Detection> result;
    };
    auto run = std::make_shared<Run>();
    std::future<detect::Detection> result = run->result.get_future();
    std::thread([run, paths] {
        try {
            run->result.set_value(detect::detectLayout(paths, [&run](const std::string&, double) {
                if (run->givenUp)
                    throw DetectionGivenUp{};
            }));
        } catch (...) {
            run->result.set_exception(std::current_exception());
        }
    }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        run->givenUp = true;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(limit.count()) / 1000.0);
        return {std::nullopt, std::string("it did not finish within ") + seconds + " s"};
    }
    try {
        return {result.get(), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, failureText(e)};
    } catch (...) {
        return {std::nullopt, "the detection failed"};
    }
}

std::string contradictionText(const join::Layout& given, const detect::Detection& found,
                              const CommandShape& shape, const std::string& verb)
{
    char confidence[32];
    std::snprintf(confidence, sizeof confidence, "%.2f", found.confidence);
    std::string text = shape.program + ": the data show another layout than the one given " +
                       "(confidence " + confidence + "); nothing " + verb + "ed\n";
    text += "  given: " + layoutLine(given) + "\n";
    text += "  found: " + layoutLine(found.layout) + "\n";
    if (found.layout.missing)
        text += "  the member in place " + std::to_string(*found.layout.missing + 1) +
                " of the order found is lost; its blocks are rebuilt from the others\n";
    if (found.stale)
        text += "  stale: " + printable(found.staleImage) + "\n";
    if (!found.evidence.empty()) {
        text += "Evidence:\n";
        for (const std::string& line : found.evidence)
            text += "  - " + printable(line) + "\n";
    }
    text += "With the layout found:\n  " + layoutCommand(found.layout, shape) + "\n";
    text += "or give --as-given to " + verb +
            " as given (a parity check does not tell the order, the rotation or the block "
            "size)\n";
    return text;
}

namespace {

// What the check's process answers: a status byte, then its text.
constexpr char Agrees = 'A', Contradicted = 'C', Unopened = 'O', Failed = 'F';

// The check in a process of its own, so that a member whose reads hang
// costs no more than the limit: killed then, nothing of it stays reading
// beside the join, as a thread blocked in a read would.
[[noreturn]] void answerInChild(int out, const join::Layout& given, const CommandShape& shape,
                                const std::string& verb)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A Ctrl-C reaches the whole process group: the check just ends, and
    // says nothing of it; the front end's own handler would say it twice.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::string answer(1, Agrees);
    try {
        std::vector<std::string> present;
        for (std::size_t i = 0; i < given.images.size(); ++i)
            if (i != given.missing)
                present.push_back(given.images[i]);
        std::vector<std::unique_ptr<detect::FileMember>> files;
        try {
            files = detect::openMembers(present);
        } catch (...) {
            // The join opens them alike and says why it cannot.
            answer.assign(1, Unopened);
        }
        if (answer[0] == Agrees) {
            std::vector<const detect::MemberSource*> members;
            for (const auto& file : files)
                members.push_back(file.get());
            const detect::Detection found = detect::detectLayout(
                members, [](const std::string&, double) {}, given.missing.has_value());
            if (contradicts(given, found))
                answer = Contradicted + contradictionText(given, found, shape, verb);
        }
    } catch (const std::exception& e) {
        answer = Failed + failureText(e);
    } catch (...) {
        answer = std::string(1, Failed) + "the detection failed";
    }
    for (std::size_t done = 0; done < answer.size();) {
        const ssize_t n = ::write(out, answer.data() + done, answer.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The child's answer, or a status of Failed with why there is none.
std::string answerWithin(const join::Layout& given, const CommandShape& shape,
                         const std::string& verb, std::chrono::milliseconds limit,
                         const volatile std::sig_atomic_t* cancel)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Failed + std::string("no pipe for it: ") + std::strerror(errno);
    Descriptor in{fds[0]}, out{fds[1]};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return Failed + std::string("no process for it: ") + std::strerror(errno);
    if (child == 0)
        answerInChild(out.fd, given, shape, verb);
    ::close(out.fd);
    out.fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string answer;
    std::string why;
    for (;;) {
        if (cancel != nullptr && *cancel != 0) {
            why = "cancelled";
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g",
                          static_cast<double>(limit.count()) / 1000.0);
            why = std::string("it did not finish within ") + seconds + " s";
            break;
        }
        pollfd ready{in.fd, POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
        if (polled <= 0)
            continue; // a signal, or another look at the clock and the cancel
        char buffer[4096];
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (!why.empty())
        ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!why.empty())
        return Failed + why;
    if (answer.empty())
        return std::string(1, Failed) + "the check ended without an answer";
    return answer;
}

} // namespace

std::optional<int> refuseContradictedLayout(const join::Layout& given, const CommandShape& shape,
                                            const std::string& verb,
                                            std::chrono::milliseconds limit,
                                            const volatile std::sig_atomic_t* cancel)
{
    // One member read alone shows no layout: there is nothing to check, and
    // nothing to say of it.
    if (given.images.size() - (given.missing.has_value() ? 1 : 0) < 2)
        return std::nullopt;
    const std::string answer = answerWithin(given, shape, verb, limit, cancel);
    if (answer[0] == Contradicted) {
        std::fputs(answer.c_str() + 1, stderr);
        return ContradictedExit;
    }
    if (answer[0] == Failed && !(cancel != nullptr && *cancel != 0))
        std::fprintf(stderr,
                     "%s: the layout could not be checked against the data (%s); %sing as "
                     "given\n",
                     shape.program.c_str(), answer.c_str() + 1, verb.c_str());
    return std::nullopt;
}

} // namespace quill::frontend
