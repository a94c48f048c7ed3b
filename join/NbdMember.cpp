#include "join/NbdMember.h"

#include "join/Messages.h"

#include <libnbd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quill::join {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t KiB = 1024;
// Requests kept on their way ahead of a reader that reads in order, and the
// sizes they may have. A member starts with 16 of 256 KiB each for up to 64
// remote members, smaller beyond (down to 16 KiB) so that all members
// together stay within AheadBudget. Its depth then grows to what the link
// holds (see NbdMember::measure), its requests growing with it up to
// LargestRequest: a server answers only so many requests of one connection
// at once (nbdkit: 16), so more bytes on their way need larger requests.
constexpr std::int64_t RequestsAhead = 16;
constexpr std::int64_t FirstRequest = 256 * KiB;
constexpr std::int64_t LargestRequest = 4 * KiB * KiB;
constexpr std::int64_t SmallestRequest = 16 * KiB;
constexpr std::int64_t AheadBudget = 256 * KiB * KiB;
// The most requests on their way ahead: a server that takes only small ones
// (64 KiB) would otherwise have thousands of them at a depth of 64 MiB,
// each looked at for its answer on every wait.
constexpr std::int64_t MostRequestsAhead = 256;
// How many times a read takes in what waits on the connection once it has
// its bytes.
constexpr int MostTakenIn = 16;

std::atomic<std::int64_t> g_timeoutMilliseconds{DefaultNbdTimeout.count()};

// Which member each descriptor stands for, by the inode of its pipe, which
// every copy of the descriptor shares.
struct Registry {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<NbdMember>> members;
    std::atomic<int> count{0};
};

// Never destroyed: a reading thread left in a read may still look its
// descriptor up while the process exits.
Registry& registry()
{
    static auto* const instance = new Registry;
    return *instance;
}

std::string libnbdReason()
{
    const char* text = nbd_get_error();
    return text != nullptr && *text != '\0' ? text : "libnbd gave no reason";
}

int libnbdErrno(int fallback)
{
    const int error = nbd_get_errno();
    return error != 0 ? error : fallback;
}

// Why a connection ended, as libnbd last said it. A server that went away
// shows as ENOTCONN, EPIPE or ECONNRESET, whichever call met it first; all
// three are said alike, as the connection reset by the server.
int connectionLost()
{
    const int error = libnbdErrno(ECONNRESET);
    return error == ENOTCONN || error == EPIPE ? ECONNRESET : error;
}

// The most bytes one member may have asked for ahead of its reader while
// `members` remote members are open, and what it starts with.
std::int64_t depthBoundFor(int members)
{
    return std::max(AheadBudget / std::max(members, 1), RequestsAhead * SmallestRequest);
}

std::int64_t firstDepthFor(int members)
{
    return std::min(depthBoundFor(members), RequestsAhead * FirstRequest);
}

// Copies `length` bytes from `from` into the parts, `skip` bytes into them.
void scatter(const iovec* parts, int partCount, std::int64_t skip, const std::byte* from,
             std::int64_t length)
{
    for (int i = 0; i < partCount && length > 0; ++i) {
        const auto partLength = static_cast<std::int64_t>(parts[i].iov_len);
        if (skip >= partLength) {
            skip -= partLength;
            continue;
        }
        const std::int64_t count = std::min(partLength - skip, length);
        std::memcpy(static_cast<std::byte*>(parts[i].iov_base) + skip, from,
                    static_cast<std::size_t>(count));
        from += count;
        length -= count;
        skip = 0;
    }
}

std::string secondsText(std::chrono::milliseconds span)
{
    const auto milliseconds = span.count();
    std::string text = std::to_string(milliseconds / 1000);
    if (milliseconds % 1000 != 0) {
        std::string fraction = std::to_string(1000 + milliseconds % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + " s";
}

// `text` with every %XX made the byte it stands for, as a URI's query
// value is read.
std::string percentDecoded(std::string_view text)
{
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        unsigned int byte = 0;
        const char* const digits = text.data() + at + 1;
        if (text[at] == '%' && at + 2 < text.size() &&
            std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2) {
            decoded += static_cast<char>(byte);
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    return decoded;
}

// The address `uri` with the path of its Unix socket, if it has one that is
// there, replaced by the socket's device and inode: two paths to one socket
// (socket=DIR/sock, socket=DIR/./sock, a link) reach one server, which must
// not be joined as two members.
std::string withSocketNamedByInode(const std::string& uri)
{
    const std::size_t query = uri.find('?');
    for (std::size_t at = query; at != std::string::npos && at < uri.size();
         at = uri.find('&', at + 1)) {
        constexpr std::string_view Key = "socket=";
        if (uri.compare(at + 1, Key.size(), Key) != 0) {
            continue;
        }
        const std::size_t start = at + 1 + Key.size();
        const std::size_t end = std::min(uri.find('&', start), uri.size());
        struct stat status {};
        if (::stat(percentDecoded(std::string_view(uri).substr(start, end - start)).c_str(),
                   &status) != 0 ||
            !S_ISSOCK(status.st_mode)) {
            return uri;
        }
        return uri.substr(0, at + 1) + "socket-inode=" + std::to_string(status.st_dev) + ":" +
               std::to_string(status.st_ino) + uri.substr(end);
    }
    return uri;
}

} // namespace

// The bytes [start, end()) of the export, asked for as the range around
// them that the server's smallest block allows.
struct NbdMember::Request {
    enum class State { OnItsWay, Answered, Failed };

    std::int64_t start = 0;
    std::int64_t length = 0;
    std::int64_t askedFrom = 0;
    std::int64_t askedLength = 0;
    std::unique_ptr<std::byte[]> bytes;
    std::int64_t cookie = 0;
    State state = State::OnItsWay;
    int error = 0;
    Clock::time_point sentAt{};

    Request(std::int64_t first, std::int64_t count, std::int64_t alignment, std::int64_t size)
        : start(first), length(count), askedFrom(first - first % alignment),
          askedLength(std::min(size, (first + count + alignment - 1) / alignment * alignment) -
                      askedFrom),
          bytes(std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(askedLength)))
    {
    }
    std::int64_t end() const { return start + length; }
    const std::byte* data() const { return bytes.get() + (start - askedFrom); }
};

bool isNbdAddress(std::string_view name)
{
    for (const std::string_view scheme :
         {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://", "nbd+vsock://", "nbds+vsock://"}) {
        if (name.starts_with(scheme)) {
            return true;
        }
    }
    return false;
}

void setNbdTimeout(std::chrono::milliseconds timeout)
{
    g_timeoutMilliseconds = std::max<std::int64_t>(timeout.count(), 1);
}

std::chrono::milliseconds nbdTimeout()
{
    return std::chrono::milliseconds(g_timeoutMilliseconds.load());
}

namespace {

using Handle = std::unique_ptr<nbd_handle, void (*)(nbd_handle*)>;

// A connection made, with what the server said of its export.
struct Connection {
    Handle handle;
    std::int64_t size = 0;
    std::string identity;
    std::int64_t alignment = 1; // the smallest block it reads
    std::int64_t largest = 0;   // the largest request it takes; 0: not said
};

Connection openConnection(const std::string& address, std::chrono::milliseconds timeout)
{
    Handle handle(nbd_create(), nbd_close);
    if (!handle) {
        throw messages::cannotOpen(address, libnbdReason(), libnbdErrno(ENOMEM));
    }
    // Every answer is copied out of its own buffer; clearing each first
    // would be wasted.
    nbd_set_pread_initialize(handle.get(), false);
    if (nbd_aio_connect_uri(handle.get(), address.c_str()) == -1) {
        throw messages::cannotOpen(address, libnbdReason(), libnbdErrno(0));
    }
    // Connected here rather than with the synchronous call, which would
    // wait as long as the system lets a connection to a silent host wait.
    const Clock::time_point deadline = Clock::now() + timeout;
    while (nbd_aio_is_connecting(handle.get()) == 1) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw messages::cannotOpen(
                address, "the server did not answer within " + secondsText(timeout), ETIMEDOUT);
        }
        if (nbd_poll(handle.get(),
                     static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) == -1 &&
            nbd_get_errno() != EINTR) {
            throw messages::cannotOpen(address, libnbdReason(), libnbdErrno(0));
        }
    }
    if (nbd_aio_is_ready(handle.get()) != 1) {
        throw messages::cannotOpen(address, "the server closed the connection while connecting",
                                   ECONNRESET);
    }
    const std::int64_t size = nbd_get_size(handle.get());
    if (size < 0) {
        throw messages::cannotOpen(address, libnbdReason(), libnbdErrno(0));
    }
    std::string identity = address;
    if (char* uri = nbd_get_uri(handle.get())) {
        identity = uri;
        std::free(uri);
    }
    identity = withSocketNamedByInode(identity);
    // A server may say it reads only whole blocks of some size, or takes
    // requests up to some size; libnbd refuses requests that do not fit.
    const std::int64_t smallest = nbd_get_block_size(handle.get(), LIBNBD_SIZE_MINIMUM);
    const std::int64_t largest = nbd_get_block_size(handle.get(), LIBNBD_SIZE_MAXIMUM);
    return Connection{std::move(handle), size, std::move(identity),
                      std::max<std::int64_t>(smallest, 1), std::max<std::int64_t>(largest, 0)};
}

} // namespace

std::shared_ptr<NbdMember> NbdMember::connect(const std::string& address)
{
    Connection connection = openConnection(address, nbdTimeout());
    std::shared_ptr<NbdMember> member(new NbdMember(
        address, connection.handle.release(), connection.size, std::move(connection.identity)));
    member->limitRequests(connection.alignment, connection.largest);

    int ends[2];
    struct stat status {};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int error = errno;
        throw messages::cannotOpen(address, messages::systemReason(error), error);
    }
    ::close(ends[1]);
    member->m_token = FileHandle(ends[0]);
    if (::fstat(ends[0], &status) != 0) {
        const int error = errno;
        throw messages::cannotOpen(address, messages::systemReason(error), error);
    }
    member->m_key = {status.st_dev, status.st_ino};
    Registry& members = registry();
    const std::lock_guard lock(members.mutex);
    members.members[member->m_key] = member;
    ++members.count;
    return member;
}

NbdMember::NbdMember(std::string address, nbd_handle* handle, std::int64_t size,
                     std::string identity)
    : m_address(std::move(address)), m_handle(handle), m_size(size),
      m_identity(std::move(identity)), m_timeout(nbdTimeout()),
      m_depth(RequestsAhead * FirstRequest), m_intervalStart(Clock::now())
{
}

NbdMember::~NbdMember()
{
    if (m_token.isOpen()) {
        // The pipe is still open, so no other member can have its inode yet.
        Registry& members = registry();
        const std::lock_guard lock(members.mutex);
        const auto found = members.members.find(m_key);
        if (found != members.members.end() && found->second.expired()) {
            members.members.erase(found);
            --members.count;
        }
    }
    if (m_lost == 0) {
        closeGently();
    }
    // Closed before the buffers of requests still on their way are freed.
    nbd_close(m_handle);
}

void NbdMember::closeGently()
{
    // The answers on their way are taken in and the server told that the
    // connection ends: a server cut off while it sends answers may fail
    // (nbdkit 1.32 aborts, ending every other client's connection with it).
    // A server that answers at all does so in far less than a second; a slow
    // one is not waited for, so that ending a run never waits for a server.
    const Clock::time_point deadline =
        Clock::now() + std::min<std::chrono::milliseconds>(m_timeout, std::chrono::seconds(2));
    const auto settle = [&](auto done) {
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || nbd_poll(m_handle, static_cast<int>(std::min<std::int64_t>(
                                                            left.count(), INT_MAX))) == -1) {
                return false;
            }
        }
        return true;
    };
    if (nbd_aio_is_ready(m_handle) == 1 || nbd_aio_is_processing(m_handle) == 1) {
        if (settle([&] { return nbd_aio_in_flight(m_handle) <= 0; }) &&
            nbd_aio_disconnect(m_handle, 0) == 0) {
            settle(
                [&] { return nbd_aio_is_closed(m_handle) == 1 || nbd_aio_is_dead(m_handle) == 1; });
        }
    }
}

void NbdMember::reconnect()
{
    const std::lock_guard lock(m_mutex);
    Connection fresh = openConnection(m_address, m_timeout);
    if (fresh.size != m_size) {
        throw messages::cannotOpen(m_address, "its size changed from " + std::to_string(m_size) +
                                                  " to " + std::to_string(fresh.size) +
                                                  " bytes while the server went to the background");
    }
    // The inherited connection is left to the process it came from: closing
    // this process's copy of its socket says nothing on it.
    nbd_close(m_handle);
    m_handle = fresh.handle.release();
    limitRequests(fresh.alignment, fresh.largest);
    m_ahead.clear();
    m_stranded.clear();
    m_lost = 0;
    m_streamEnd = -1;
    m_intervalStart = Clock::now();
    m_intervalBytes = 0;
    m_readerWaited = false;
}

void reconnectNbdMembers()
{
    std::vector<std::shared_ptr<NbdMember>> open;
    {
        Registry& members = registry();
        const std::lock_guard lock(members.mutex);
        for (const auto& [key, member] : members.members) {
            if (auto alive = member.lock()) {
                open.push_back(std::move(alive));
            }
        }
    }
    for (const std::shared_ptr<NbdMember>& member : open) {
        member->reconnect();
    }
}

void NbdMember::limitRequests(std::int64_t alignment, std::int64_t largest)
{
    m_alignment = alignment;
    m_largestRequest = largest >= alignment
                           ? std::min(LargestRequest, largest / alignment * alignment)
                           : LargestRequest;
}

std::int64_t NbdMember::depth() const
{
    return std::min({m_depth, depthBoundFor(registry().count.load()),
                     MostRequestsAhead * std::max(m_alignment, m_largestRequest)});
}

std::int64_t NbdMember::requestBytes() const
{
    const std::int64_t bytes =
        std::min({depth() / RequestsAhead, LargestRequest, m_largestRequest});
    return std::max(m_alignment, bytes / m_alignment * m_alignment);
}

std::int64_t NbdMember::readDepth()
{
    const std::lock_guard lock(m_mutex);
    return depth();
}

std::int64_t NbdMember::askedAhead()
{
    const std::lock_guard lock(m_mutex);
    std::int64_t bytes = 0;
    for (const auto& [start, request] : m_ahead) {
        if (request->end() > m_streamEnd && request->state != Request::State::Failed) {
            bytes += request->end() - std::max(request->start, m_streamEnd);
        }
    }
    return bytes;
}

bool NbdMember::measure()
{
    const std::int64_t current = depth();
    if (m_intervalBytes < current) {
        return false;
    }
    const Clock::time_point end = Clock::now();
    m_depth = nextDepth(
        DepthInterval{current, m_intervalBytes, end - m_intervalStart, m_roundTrip, m_readerWaited},
        depthBoundFor(registry().count.load()));
    m_intervalStart = end;
    m_intervalBytes = 0;
    m_readerWaited = false;
    return depth() > current;
}

std::int64_t nextDepth(const DepthInterval& interval, std::int64_t bound)
{
    using Seconds = std::chrono::duration<double>;
    const double elapsed = Seconds(interval.elapsed).count();
    const double roundTrip = Seconds(interval.roundTrip).count();
    // Only a reader that had to wait for the bytes asked ahead needs more of
    // them on their way: then the link carried every byte of the interval,
    // and holds rate x round trip; twice that keeps it full while answers
    // are taken in. Without a wait the reader, not the link, sets the pace.
    if (!interval.readerWaited || roundTrip <= 0 || elapsed <= 0) {
        return std::min(interval.depth, bound);
    }
    const double wanted = 2 * static_cast<double>(interval.answered) / elapsed * roundTrip;
    // At most doubled at a time: the rate a deeper queue gives is known only
    // once it ran. Never made shallower: a link that was full stays so.
    const double grown = std::min(wanted, 2.0 * static_cast<double>(interval.depth));
    return std::min(std::max(interval.depth, static_cast<std::int64_t>(grown)), bound);
}

FileHandle NbdMember::descriptor() const
{
    return FileHandle(::fcntl(m_token.get(), F_DUPFD_CLOEXEC, 0));
}

ssize_t NbdMember::readVectorAt(const iovec* parts, int partCount, off_t offset)
{
    std::int64_t total = 0;
    for (int i = 0; i < partCount; ++i) {
        total += static_cast<std::int64_t>(parts[i].iov_len);
    }
    if (offset < 0 || partCount < 0) {
        errno = EINVAL;
        return -1;
    }
    const std::lock_guard lock(m_mutex);
    if (m_lost != 0) {
        errno = m_lost;
        return -1;
    }
    if (offset >= m_size || total == 0) {
        return 0;
    }
    const std::int64_t end = offset + std::min(total, m_size - offset);
    // A read that goes on where the last one ended, or lands in what was
    // asked for ahead, is part of a reading in order; so is a large one,
    // which a join makes from its start on.
    bool inOrder = offset == m_streamEnd || total >= requestBytes();
    if (!inOrder) {
        const auto next = m_ahead.upper_bound(offset);
        inOrder = next != m_ahead.begin() && std::prev(next)->second->end() > offset;
    }
    return inOrder ? readStreaming(parts, partCount, offset, end)
                   : readExact(parts, partCount, offset, end);
}

ssize_t NbdMember::readExact(const iovec* parts, int partCount, std::int64_t offset,
                             std::int64_t end)
{
    const std::int64_t piece = requestBytes();
    std::vector<std::unique_ptr<Request>> pieces;
    Requests wanted;
    // Pieces end on multiples of the request size, so that none asks for
    // more than that even once widened to whole blocks of the server.
    for (std::int64_t at = offset, stop = 0; at < end; at = stop) {
        stop = std::min(end, (at / piece + 1) * piece);
        pieces.push_back(std::make_unique<Request>(at, stop - at, m_alignment, m_size));
        send(*pieces.back());
        wanted.push_back(pieces.back().get());
    }
    if (const int lost = waitFor(wanted, false)) {
        for (std::unique_ptr<Request>& request : pieces) {
            if (request->state == Request::State::OnItsWay) {
                keepUntilClosed(std::move(request));
            }
        }
        errno = lost;
        return -1;
    }
    std::int64_t done = 0;
    for (const std::unique_ptr<Request>& request : pieces) {
        if (request->state == Request::State::Failed) {
            if (done == 0) {
                errno = request->error;
                return -1;
            }
            break;
        }
        scatter(parts, partCount, done, request->data(), request->length);
        done += request->length;
    }
    // The read after it, if it goes on from here, is one of a reading in
    // order: a join that reads a row at a time asks for less than a request
    // each time, and would otherwise wait a round trip for every row.
    m_streamEnd = offset + done;
    return static_cast<ssize_t>(done);
}

ssize_t NbdMember::readStreaming(const iovec* parts, int partCount, std::int64_t offset,
                                 std::int64_t end)
{
    const std::int64_t ahead = depth();
    // Bytes read are kept behind the reader only as far as it may go back a
    // little; the budget is for the bytes ahead.
    const std::int64_t behind = std::min(ahead, firstDepthFor(registry().count.load()));
    // What lies well behind the reader, or far beyond where it went back
    // to, is of no more use; a request still on its way keeps its buffer.
    for (auto at = m_ahead.begin(); at != m_ahead.end();) {
        const Request& request = *at->second;
        const bool stale = request.end() + behind <= offset || request.start >= end + 2 * ahead;
        if (stale && request.state != Request::State::OnItsWay) {
            at = m_ahead.erase(at);
        } else {
            ++at;
        }
    }
    sendAhead(offset, std::min(m_size, end + ahead));

    Requests wanted;
    auto from = m_ahead.upper_bound(offset);
    if (from != m_ahead.begin()) {
        --from;
    }
    for (; from != m_ahead.end() && from->first < end; ++from) {
        if (from->second->end() > offset) {
            wanted.push_back(from->second.get());
        }
    }
    if (const int lost = waitFor(wanted, true)) {
        errno = lost;
        return -1;
    }
    // A depth that grew has its bytes asked for now, not a read later.
    if (measure()) {
        sendAhead(offset, std::min(m_size, end + depth()));
    }
    std::int64_t done = 0;
    for (const Request* request : wanted) {
        const std::int64_t at = offset + done;
        if (request->state == Request::State::Failed) {
            if (done > 0) {
                break;
            }
            // Asked again for only the bytes wanted, so that the failure is
            // known to lie in them and not just near them.
            const ssize_t again = readExact(parts, partCount, at, std::min(end, request->end()));
            if (again > 0) {
                m_streamEnd = at + again;
            }
            return again;
        }
        const std::int64_t upTo = std::min(end, request->end());
        scatter(parts, partCount, done, request->data() + (at - request->start), upTo - at);
        done += upTo - at;
    }
    m_streamEnd = offset + done;
    return static_cast<ssize_t>(done);
}

void NbdMember::sendAhead(std::int64_t from, std::int64_t to)
{
    const std::int64_t piece = requestBytes();
    std::int64_t at = from - from % m_alignment;
    while (at < to) {
        const auto next = m_ahead.lower_bound(at);
        if (next != m_ahead.end() && next->first == at) {
            at = next->second->end();
            continue;
        }
        if (next != m_ahead.begin() && std::prev(next)->second->end() > at) {
            at = std::prev(next)->second->end();
            continue;
        }
        std::int64_t stop = std::min(m_size, (at / piece + 1) * piece);
        if (next != m_ahead.end()) {
            stop = std::min(stop, next->first);
        }
        auto request = std::make_unique<Request>(at, stop - at, m_alignment, m_size);
        send(*request);
        m_ahead.emplace(at, std::move(request));
        at = stop;
    }
}

void NbdMember::send(Request& request)
{
    const std::int64_t cookie =
        nbd_aio_pread(m_handle, request.bytes.get(), static_cast<std::size_t>(request.askedLength),
                      static_cast<std::uint64_t>(request.askedFrom), nbd_completion_callback{}, 0);
    if (cookie == -1) {
        request.state = Request::State::Failed;
        request.error = libnbdErrno(EIO);
        return;
    }
    request.cookie = cookie;
    request.sentAt = Clock::now();
}

bool NbdMember::collect(Request& request, bool timed)
{
    if (request.state != Request::State::OnItsWay) {
        return false;
    }
    const int done =
        nbd_aio_command_completed(m_handle, static_cast<std::uint64_t>(request.cookie));
    if (done == 0) {
        return false;
    }
    if (done == 1) {
        request.state = Request::State::Answered;
        m_intervalBytes += request.askedLength;
        // An answer that came while no one polled is seen late: only those
        // found by a poll tell the round trip. The shortest one seen is the
        // link's own; longer ones waited behind others.
        const Clock::duration roundTrip = Clock::now() - request.sentAt;
        if (timed && (m_roundTrip == Clock::duration::zero() || roundTrip < m_roundTrip)) {
            m_roundTrip = roundTrip;
        }
    } else {
        request.state = Request::State::Failed;
        request.error = libnbdErrno(EIO);
    }
    return true;
}

int NbdMember::waitFor(const Requests& wanted, bool inOrder)
{
    Clock::time_point lastAnswer = Clock::now();
    bool polled = false;
    int takenIn = 0;
    for (;;) {
        if (m_lost != 0) {
            return m_lost;
        }
        bool answered = false;
        for (const auto& [start, request] : m_ahead) {
            answered = collect(*request, polled) || answered;
        }
        for (Request* request : wanted) {
            answered = collect(*request, polled) || answered;
        }
        const Clock::time_point now = Clock::now();
        if (answered) {
            lastAnswer = now;
        }
        if (nbd_aio_is_dead(m_handle) == 1 || nbd_aio_is_closed(m_handle) == 1) {
            return outOfReach(connectionLost());
        }
        if (std::none_of(wanted.begin(), wanted.end(), [](const Request* request) {
                return request->state == Request::State::OnItsWay;
            })) {
            // What waits on the connection is taken in before the reader
            // goes, for a while: a server sends an answer larger than the
            // socket holds only while it is read, and the reader may be away
            // for long, writing.
            if (takenIn++ < MostTakenIn && nbd_aio_in_flight(m_handle) > 0 &&
                nbd_poll(m_handle, 0) == 1) {
                continue;
            }
            return 0;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(lastAnswer + m_timeout - now);
        if (left.count() <= 0) {
            return outOfReach(ETIMEDOUT);
        }
        m_readerWaited = m_readerWaited || inOrder;
        polled = true;
        if (nbd_poll(m_handle, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) ==
                -1 &&
            nbd_get_errno() != EINTR) {
            return outOfReach(connectionLost());
        }
    }
}

int NbdMember::outOfReach(int error)
{
    m_lost = error;
    for (auto& [start, request] : m_ahead) {
        if (request->state == Request::State::OnItsWay) {
            keepUntilClosed(std::move(request));
        }
    }
    m_ahead.clear();
    return error;
}

void NbdMember::keepUntilClosed(std::unique_ptr<Request> request)
{
    m_stranded.push_back(std::move(request));
}

std::shared_ptr<NbdMember> nbdMemberOf(int fd)
{
    Registry& members = registry();
    if (members.count.load() == 0) {
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return nullptr;
    }
    const std::lock_guard lock(members.mutex);
    const auto found = members.members.find({status.st_dev, status.st_ino});
    return found != members.members.end() ? found->second.lock() : nullptr;
}

} // namespace quill::join
