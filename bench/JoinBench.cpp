// Times the join against the fastest plain copy of the same bytes, a copy
// inside the kernel as cat makes it, alternating the two in pairs so that
// whatever else the machine does hits both alike.
//
//   quill_bench_join [--dir FOLDER] [--pairs N] [--block BYTES]... [--quick] [--batched-only]
//                    [--reading auto|ahead|in-step|inline] [--window BYTES]
//
// Members are made in FOLDER (default /tmp) and removed at the end.

#include "common/Error.h"
#include "join/Join.h"
#include "join/RunOptions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using quill::join::CopyLoop;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

class QuietObserver : public quill::join::JoinObserver {
public:
    void sizesAnnounced(const quill::join::JoinPlan&) override {}
    void runStarted(const quill::join::JoinPlan&) override {}
    void stripeDone(const quill::join::JoinProgress&) override {}
    void checkpoint(const quill::join::JoinProgress&) override {}
    void runEnded(const quill::join::JoinProgress&) override {}
};

// Pseudo-random bytes: incompressible, and cheap enough to make 1 GiB fast.
void makeMember(const std::string& path, std::int64_t size, std::uint64_t seed)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot create " + path);
    }
    std::vector<std::uint64_t> chunk(1 << 19);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::int64_t done = 0; done < size;) {
        for (auto& word : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(size - done, static_cast<std::int64_t>(chunk.size() * 8)));
        if (::write(fd, chunk.data(), want) != static_cast<ssize_t>(want)) {
            fail("cannot write " + path);
        }
        done += static_cast<std::int64_t>(want);
    }
    // On disk before any timing starts, so that no writeback of the members
    // runs beside the timed copies.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        fail("cannot write " + path);
    }
}

// Reads a file once so that every timed run finds it in the page cache.
void warm(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(1 << 20);
    while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// Every member whole, one after the other, copied inside the kernel.
void kernelCopy(const std::vector<std::string>& members, const std::string& output)
{
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        fail("cannot create " + output);
    }
    for (const std::string& member : members) {
        const int in = ::open(member.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t moved = 0;
        while ((moved = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) > 0) {
        }
        if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS)) {
            while ((moved = ::sendfile(out, in, nullptr, 1 << 30)) > 0) {
            }
        }
        if (moved < 0) {
            fail("cannot copy " + member);
        }
        ::close(in);
    }
    // The join counts as done only once its output is on the disk, so the
    // copy it is measured against waits for the same.
    if (::fdatasync(out) != 0 || ::close(out) != 0) {
        fail("cannot write " + output);
    }
}

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Processor seconds (user and system) this process has used so far. On a
// machine shared with other work the wall clock also counts the waits for a
// processor; this does not.
double processorSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto toSeconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
    };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

struct Timing {
    double wall;
    double processor;
};

template <typename Work> Timing timed(Work work)
{
    const double processorStart = processorSeconds();
    const auto start = Clock::now();
    work();
    return Timing{seconds(Clock::now() - start), processorSeconds() - processorStart};
}

// Both outputs are removed before every timed run: ext4 flushes a truncated
// file to disk when it is closed, and two outputs of 1 GiB left waiting in
// the page cache come near the share of memory at which the kernel starts
// writing dirty pages back; either would swamp the figure.
void removeOutputs(const std::string& dir)
{
    std::filesystem::remove(dir + "/joined.img");
    std::filesystem::remove(dir + "/copied.img");
}

// Where the join reads its members and the bytes of its windows (--reading,
// --window); the engine's choice unless told.
quill::join::Reading g_reading = quill::join::Reading::Auto;
std::size_t g_window = quill::join::DefaultBufferBytes;

Timing timeJoin(const std::vector<std::string>& members, const std::string& dir,
                std::int64_t blockSize, CopyLoop loop)
{
    removeOutputs(dir);
    QuietObserver observer;
    std::int64_t stripesLeft = 0;
    // The loops that read and write, timed as before: with members beside
    // the output the join would have the kernel copy them (bench/clone.sh).
    quill::join::JoinRequest request{members, dir + "/joined.img", blockSize};
    request.plainCopy = true;
    return timed([&] {
        quill::join::runJoin(request, stripesLeft, observer,
                             quill::join::RunOptions{loop, nullptr, g_window, g_reading});
    });
}

Timing timeCopy(const std::vector<std::string>& members, const std::string& dir)
{
    removeOutputs(dir);
    return timed([&] { kernelCopy(members, dir + "/copied.img"); });
}

struct Spread {
    double median;
    double low;
    double high;
};

Spread spreadOf(std::vector<double> ratios)
{
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    return Spread{median, ratios.front(), ratios.back()};
}

struct PairResults {
    Spread wall;        // join / copy by the wall clock
    Spread processor;   // join / copy by processor time
    double copySeconds; // median wall seconds of the copy
};

// Pairs of (join, copy), the order flipped every pair.
PairResults comparePairs(const std::vector<std::string>& members, const std::string& dir,
                         std::int64_t blockSize, CopyLoop loop, int pairs)
{
    std::vector<double> wall;
    std::vector<double> processor;
    std::vector<double> copies;
    // The first runs after the members were made find less memory ready for
    // new pages than all later ones; they are not counted.
    timeJoin(members, dir, blockSize, loop);
    timeCopy(members, dir);
    for (int pair = 0; pair < pairs; ++pair) {
        Timing join{};
        Timing copy{};
        if (pair % 2 == 0) {
            join = timeJoin(members, dir, blockSize, loop);
            copy = timeCopy(members, dir);
        } else {
            copy = timeCopy(members, dir);
            join = timeJoin(members, dir, blockSize, loop);
        }
        wall.push_back(join.wall / copy.wall);
        processor.push_back(join.processor / copy.processor);
        copies.push_back(copy.wall);
    }
    removeOutputs(dir);
    return PairResults{spreadOf(wall), spreadOf(processor), spreadOf(copies).median};
}

// Peak resident memory of a join of many members with huge blocks, run in a
// child so that nothing else the benchmark holds is counted.
long peakMemoryKiB(const std::vector<std::string>& members, const std::string& dir,
                   std::int64_t blockSize)
{
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            timeJoin(members, dir, blockSize, CopyLoop::Batched);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || status != 0) {
        fail("the memory probe failed");
    }
    std::filesystem::remove(dir + "/joined.img");
    return usage.ru_maxrss;
}

struct Options {
    std::string dir = "/tmp";
    int pairs = 15;
    std::vector<std::int64_t> blocks;
    bool quick = false;
    bool batchedOnly = false;
    quill::join::Reading reading = quill::join::Reading::Auto;
    std::size_t window = quill::join::DefaultBufferBytes;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            options.dir = argv[++i];
        } else if (arg == "--pairs" && i + 1 < argc) {
            options.pairs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--block" && i + 1 < argc) {
            options.blocks.push_back(std::max(1ll, std::atoll(argv[++i])));
        } else if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--batched-only") {
            options.batchedOnly = true;
        } else if (arg == "--window" && i + 1 < argc) {
            options.window = static_cast<std::size_t>(std::max(1ll, std::atoll(argv[++i])));
        } else if (arg == "--reading" && i + 1 < argc) {
            const std::string how = argv[++i];
            options.reading = how == "ahead"     ? quill::join::Reading::Ahead
                              : how == "in-step" ? quill::join::Reading::InStep
                              : how == "inline"  ? quill::join::Reading::Inline
                                                 : quill::join::Reading::Auto;
        } else {
            throw std::runtime_error("usage: quill_bench_join [--dir FOLDER] [--pairs N] [--block "
                                     "BYTES]... [--quick] [--batched-only] [--reading "
                                     "auto|ahead|in-step|inline] [--window BYTES]");
        }
    }
    if (options.blocks.empty()) {
        options.blocks = {512, 4096, 65536};
    }
    return options;
}

void run(const Options& options)
{
    char pattern[] = "quill-bench-XXXXXX";
    const std::string base = options.dir + "/" + pattern;
    std::string dir = base;
    if (::mkdtemp(dir.data()) == nullptr) {
        fail("cannot make a folder in " + options.dir);
    }
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};

    // --quick shrinks the members to see that everything works, not to measure.
    const std::int64_t MiB = std::int64_t{1} << 20;
    const std::int64_t scale = options.quick ? 16 : 1;
    std::printf("join / copy over %d alternated pairs: median (min - max)\n", options.pairs);
    std::printf("%-22s %7s  %-22s %-22s %s\n", "members", "block", "wall clock", "processor time",
                "copy (wall)");
    for (const auto& [count, size] :
         {std::pair{2, 512 * MiB / scale}, std::pair{4, 256 * MiB / scale}}) {
        std::vector<std::string> members;
        for (int i = 0; i < count; ++i) {
            members.push_back(dir + "/member" + std::to_string(i) + ".img");
            makeMember(members.back(), size, static_cast<std::uint64_t>(i + 1));
            warm(members.back());
        }
        for (const std::int64_t block : options.blocks) {
            for (const CopyLoop loop : {CopyLoop::Batched, CopyLoop::OneBlockAtATime}) {
                if (loop != CopyLoop::Batched && options.batchedOnly) {
                    continue;
                }
                const PairResults r = comparePairs(members, dir, block, loop, options.pairs);
                std::printf("%d x %3lld MiB %-9s %7lld  %5.2f (%4.2f - %5.2f)   %5.2f (%4.2f - "
                            "%5.2f)   %.3f s\n",
                            count, static_cast<long long>(size / MiB),
                            loop == CopyLoop::Batched ? "batched" : "one-block",
                            static_cast<long long>(block), r.wall.median, r.wall.low, r.wall.high,
                            r.processor.median, r.processor.low, r.processor.high, r.copySeconds);
                std::fflush(stdout);
            }
        }
        for (const std::string& member : members) {
            std::filesystem::remove(member);
        }
    }

    // The most members the join is made for, with blocks from the smallest
    // to far larger than any buffer: the memory stays bounded all the same.
    constexpr int ManyMembers = 1000;
    std::vector<std::string> many;
    for (int i = 0; i < ManyMembers; ++i) {
        many.push_back(dir + "/many" + std::to_string(i) + ".img");
        makeMember(many.back(), MiB / 2 / scale, static_cast<std::uint64_t>(i + 100));
    }
    for (const std::int64_t block :
         {std::int64_t{512}, std::int64_t{65536}, std::int64_t{1} << 30}) {
        std::printf("peak memory, %d members, block %lld: %ld KiB\n", ManyMembers,
                    static_cast<long long>(block), peakMemoryKiB(many, dir, block));
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = parse(argc, argv);
        g_reading = options.reading;
        g_window = options.window;
        run(options);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quill_bench_join: %s\n", error.what());
        return 1;
    }
}
