#pragma once

#include "join/FileHandle.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <utility>
#include <vector>

struct nbd_handle;

// Members that live on other machines: an export of an NBD server, named by
// its address, read through libnbd.
namespace quill::join {

// Whether `name` is an NBD address (nbd://host[:port]/export, nbds://,
// nbd+unix:///export?socket=PATH, nbds+unix://, nbd+vsock://, nbds+vsock://)
// rather than the path of a file. A file whose name looks like one is named
// with ./ in front.
bool isNbdAddress(std::string_view name);

// How long a remote member may leave every request unanswered before its
// reads fail with ETIMEDOUT; also the limit on connecting. A front end sets
// it before it opens any member.
inline constexpr std::chrono::milliseconds DefaultNbdTimeout = std::chrono::seconds(30);
void setNbdTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds nbdTimeout();

// One read-only connection to a served member. The engine addresses members
// by descriptor, so each such member has one of its own that stands for it
// (the read end of a pipe no one writes to, whose inode no other file
// shares): a read of that descriptor, or of any copy of it, through the
// FileLayer goes to the server instead.
//
// Latency, not bandwidth, is what limits reading over a network: a read is
// split into requests that are all sent at once, and a member read in order
// (each read going on where the one before ended, whatever its size) has
// the requests for the bytes after it sent before they are asked for, as the
// kernel reads ahead on a disk. How many bytes are on their way, the depth,
// starts at 4 MiB and grows to what the link holds: the rate the answers came
// at times the shortest round trip seen, twice over, while the reader still
// waits for them; all remote members together ask for at most 256 MiB
// ahead. A request that fails is asked again for exactly the bytes
// the caller wants, so that an unreadable area of the server is found as
// precisely as on a local disk. Reads of one member take turns; no read
// waits longer than the timeout for an answer, after which the member is out
// of reach for good.
class NbdMember {
public:
    // Connects to `address`; throws quill::Error naming it, with libnbd's or
    // the server's reason, when that fails or takes longer than the timeout.
    static std::shared_ptr<NbdMember> connect(const std::string& address);
    ~NbdMember();
    NbdMember(const NbdMember&) = delete;
    NbdMember& operator=(const NbdMember&) = delete;

    // The size of the export, as the server said it when connected.
    std::int64_t size() const { return m_size; }
    // The export's address as libnbd spells it after parsing, a Unix
    // socket named by its inode rather than its path: two members with the
    // same one are the same export.
    const std::string& identity() const { return m_identity; }
    // A new descriptor of the caller's own that stands for this member.
    FileHandle descriptor() const;
    // Connects anew, for a process forked from the one that connected
    // (see reconnectNbdMembers).
    void reconnect();

    // preadv on the export: the bytes read (fewer where the export ends, or
    // before an area that fails), or -1 with errno set: the server's error
    // for the first byte asked, ETIMEDOUT when it did not answer in time, or
    // the reason the connection was lost.
    ssize_t readVectorAt(const iovec* parts, int partCount, off_t offset);

    // The bytes after the last read that are asked for (on their way or
    // answered, not yet read), and the depth they are asked for to: what a
    // test sees of the reading ahead without timing it.
    std::int64_t askedAhead();
    std::int64_t readDepth();

private:
    struct Request;
    using Requests = std::vector<Request*>;

    NbdMember(std::string address, nbd_handle* handle, std::int64_t size, std::string identity);

    ssize_t readExact(const iovec* parts, int partCount, std::int64_t offset, std::int64_t end);
    ssize_t readStreaming(const iovec* parts, int partCount, std::int64_t offset, std::int64_t end);
    // Sends the requests for [from, to) that no request ahead covers yet.
    void sendAhead(std::int64_t from, std::int64_t to);
    void send(Request& request);
    // Whether the request's answer came (and takes it if so).
    // `timed`: its answer is seen as it comes, so that it tells the round
    // trip.
    bool collect(Request& request, bool timed);
    // Lets the connection work until none of `wanted` is on its way; 0, or
    // the errno that put the member out of reach. `inOrder`: a reader in
    // order waits, which the depth is measured by.
    int waitFor(const Requests& wanted, bool inOrder);
    // Grows the depth at the end of each interval of a depth's answers;
    // whether it grew.
    bool measure();
    // The bytes asked for ahead of a reader in order, within the budget.
    std::int64_t depth() const;
    int outOfReach(int error);
    void limitRequests(std::int64_t alignment, std::int64_t largest);
    // The bytes one request asks for at the most.
    std::int64_t requestBytes() const;
    void closeGently();
    // Requests still on their way when the member went out of reach keep
    // their buffers until the connection is closed.
    void keepUntilClosed(std::unique_ptr<Request> request);

    std::string m_address;
    nbd_handle* m_handle;
    std::int64_t m_size;
    std::string m_identity;
    FileHandle m_token;              // the pipe's read end, which names this member
    std::pair<dev_t, ino_t> m_key{}; // its inode
    std::chrono::milliseconds m_timeout;
    std::int64_t m_alignment = 1;      // the server's smallest block
    std::int64_t m_largestRequest = 0; // never 0 once connected

    std::mutex m_mutex;
    int m_lost = 0;                                           // the errno once out of reach
    std::int64_t m_streamEnd = -1;                            // where the last read in order ended
    std::map<std::int64_t, std::unique_ptr<Request>> m_ahead; // by first byte
    std::vector<std::unique_ptr<Request>> m_stranded;

    // What the depth grows by.
    std::int64_t m_depth;
    std::chrono::steady_clock::duration m_roundTrip{}; // the shortest seen; 0: none yet
    std::chrono::steady_clock::time_point m_intervalStart;
    std::int64_t m_intervalBytes = 0; // answered since the interval began
    bool m_readerWaited = false;      // a reader in order waited in it
};

// One interval of a member read in order, long enough for a depth's worth
// of answers: the depth it was read at, the bytes answered in it and how
// long that took, the shortest round trip of a request seen so far (zero:
// none yet), and whether the reader had to wait for an answer.
struct DepthInterval {
    std::int64_t depth = 0;
    std::int64_t answered = 0;
    std::chrono::steady_clock::duration elapsed{};
    std::chrono::steady_clock::duration roundTrip{};
    bool readerWaited = false;
};

// The depth to read at after `interval`, at most `bound`: grown towards what
// the link holds (twice the rate times the round trip) while the reader
// waited, never by more than double, never made shallower.
std::int64_t nextDepth(const DepthInterval& interval, std::int64_t bound);

// In a process forked after members were connected, every connection is
// its parent's too, which may go on using it or end it as it exits (and the
// two would read each other's answers): connects every member open here
// anew, leaving the inherited connections to the parent. Throws quill::Error
// naming a member that cannot be reached again or whose size has changed.
void reconnectNbdMembers();

// The member that `fd` stands for, or null for any other descriptor. Cheap
// while no remote member is open.
std::shared_ptr<NbdMember> nbdMemberOf(int fd);

} // namespace quill::join
