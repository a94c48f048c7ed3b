#include "mount/FileSystem.h"

#include "common/Error.h"
#include "frontend/Text.h"
#include "join/FileHandle.h"
#include "join/MembersAttribute.h"
#include "join/Storage.h"
#include "mount/ReplyPipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <vector>

namespace quill::mount {

namespace {

constexpr fuse_ino_t ImageInode = 2;
// Nothing in the file system ever changes, so the kernel may keep names and
// attributes for as long as it likes.
constexpr double CacheSeconds = 24 * 60 * 60;
// The read size offered to programs through st_blksize (cat and cp read that
// much at a time).
constexpr std::size_t LargestRead = 1024 * 1024;
// The average a read's pieces of member descriptors must reach to be
// spliced: each piece costs a system call of its own, where a copy reads a
// member's share of the read in one, so small blocks are copied.
constexpr std::int64_t SmallestSplicedPiece = 16 * 1024;

} // namespace

struct ServedImage {
    const join::View& view;
    bool logReadErrors;
    // The value of join::MembersAttribute: where the members' bytes live, so
    // that a program handed the image can refuse to write over a member.
    std::string members;
    uid_t owner = ::getuid();
    gid_t group = ::getgid();
    std::time_t mounted = std::time(nullptr);
    // Whether any read can be spliced; the longest read the kernel is asked
    // for.
    bool splicing = false;
    std::size_t maxRead = 0;
    // Counted on every serving thread.
    std::atomic<std::uint64_t> spliced = 0;
    std::atomic<std::uint64_t> splicedBytes = 0;
    std::atomic<std::uint64_t> madeBytes = 0;
    std::atomic<std::uint64_t> copied = 0;
    std::atomic<std::uint64_t> copiedAfterSplice = 0;
    std::atomic<std::uint64_t> failed = 0;

    struct stat attributes(fuse_ino_t inode) const
    {
        struct stat status {};
        status.st_ino = inode;
        status.st_uid = owner;
        status.st_gid = group;
        status.st_atime = status.st_mtime = status.st_ctime = mounted;
        status.st_blksize = LargestRead;
        if (inode == FUSE_ROOT_ID) {
            status.st_mode = S_IFDIR | 0555;
            status.st_nlink = 2;
        } else {
            status.st_mode = S_IFREG | 0444;
            status.st_nlink = 1;
            status.st_size = view.size();
            status.st_blocks = (view.size() + 511) / 512;
        }
        return status;
    }
};

namespace {

ServedImage& contextOf(fuse_req_t request)
{
    return *static_cast<ServedImage*>(fuse_req_userdata(request));
}

void init(void* userdata, fuse_conn_info* connection)
{
    // As the mount options said it: libfuse refuses two values.
    connection->max_read = static_cast<unsigned>(static_cast<ServedImage*>(userdata)->maxRead);
    // Reads of one file at several places at once (a tool and the kernel's
    // read-ahead) are answered on several threads.
    if (connection->capable & FUSE_CAP_ASYNC_READ) {
        connection->want |= FUSE_CAP_ASYNC_READ;
    }
    // Replies taken from a pipe are moved into /dev/fuse, not copied out of
    // it first. Not FUSE_CAP_SPLICE_MOVE: with direct_io the reader's own
    // pages take the bytes, and a member's page-cache pages must stay its
    // own; nor FUSE_CAP_SPLICE_READ, which only pays for the bytes of
    // writes.
    if (connection->capable & FUSE_CAP_SPLICE_WRITE) {
        connection->want |= FUSE_CAP_SPLICE_WRITE;
    }
}

void lookup(fuse_req_t request, fuse_ino_t parent, const char* name)
{
    if (parent != FUSE_ROOT_ID || std::strcmp(name, ImageName) != 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = ImageInode;
    entry.attr = contextOf(request).attributes(ImageInode);
    entry.attr_timeout = CacheSeconds;
    entry.entry_timeout = CacheSeconds;
    fuse_reply_entry(request, &entry);
}

void getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info* /*file*/)
{
    if (inode != FUSE_ROOT_ID && inode != ImageInode) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    const struct stat status = contextOf(request).attributes(inode);
    fuse_reply_attr(request, &status, CacheSeconds);
}

void readdir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
             fuse_file_info* /*file*/)
{
    if (inode != FUSE_ROOT_ID) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    struct Entry {
        const char* name;
        fuse_ino_t inode;
    };
    const Entry entries[] = {{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}, {ImageName, ImageInode}};
    std::vector<char> buffer(size);
    std::size_t used = 0;
    // An entry's offset is the index of the next one, where a later call
    // goes on.
    for (off_t i = offset; i < static_cast<off_t>(std::size(entries)); ++i) {
        const Entry& entry = entries[i];
        const struct stat status = contextOf(request).attributes(entry.inode);
        const std::size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used,
                                                     entry.name, &status, i + 1);
        if (needed > size - used) {
            break;
        }
        used += needed;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file)
{
    if (inode != ImageInode) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    if ((file->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(request, EROFS);
        return;
    }
    // Every read goes straight to the view, in the size the program asked
    // for: a read that touches an unreadable member area fails as that one
    // request, rather than as whatever page-cache unit (a page, a large
    // folio, a read-ahead window) the kernel would have asked for around it.
    // Reading through the page cache measured no faster, even with the
    // read-ahead raised to the largest request.
    file->direct_io = 1;
    fuse_reply_open(request, file);
}

// Answers the read from the members' descriptors where its pieces are worth
// it: their bytes are moved into the thread's pipe, the rest made in
// `buffer` (which has room for the read), and the reply is one vector of
// both. False, with nothing sent, where that does not pay or a piece fails:
// the read is then answered as a copy, which retries, rebuilds or fails and
// says why, as every read did before.
bool replySpliced(fuse_req_t request, ServedImage& context, std::int64_t offset, std::size_t size,
                  std::byte* buffer)
{
    // Below two pages libfuse copies the reply anyway.
    if (!context.splicing || size < 2 * pageSize()) {
        return false;
    }
    const std::vector<join::View::Piece> pieces =
        context.view.pieces(offset, static_cast<std::int64_t>(size));
    std::int64_t total = 0;
    std::int64_t moved = 0;
    std::int64_t direct = 0;
    std::size_t pages = 0;
    for (const join::View::Piece& piece : pieces) {
        total += piece.length;
        if (piece.fd >= 0) {
            moved += piece.length;
            ++direct;
            const auto page = static_cast<std::int64_t>(pageSize());
            pages += static_cast<std::size_t>((piece.memberPosition + piece.length - 1) / page -
                                              piece.memberPosition / page + 1);
        }
    }
    if (direct == 0 || moved < SmallestSplicedPiece * direct) {
        return false;
    }
    // A thread of its own each; libfuse ends idle threads, and their pipes
    // with them. One that may hold bytes of another reply is thrown away,
    // and the next read makes a new one.
    thread_local std::unique_ptr<ReplyPipe> pipe;
    try {
        if (!pipe) {
            pipe = std::make_unique<ReplyPipe>();
        }
    } catch (const Error&) {
        return false;
    }
    if (!pipe->holds(pages)) {
        return false;
    }
    // fuse_bufvec ends in an array of one, to be allocated longer.
    const std::unique_ptr<fuse_bufvec, decltype(&std::free)> reply(
        static_cast<fuse_bufvec*>(std::calloc(1, sizeof(fuse_bufvec) +
                                                     pieces.size() * sizeof(fuse_buf))),
        &std::free);
    if (!reply) {
        return false;
    }
    reply->count = pieces.size();
    bool filled = true;
    try {
        for (std::size_t i = 0; filled && i < pieces.size(); ++i) {
            const join::View::Piece& piece = pieces[i];
            fuse_buf& part = reply->buf[i];
            part.size = static_cast<std::size_t>(piece.length);
            if (piece.fd >= 0) {
                filled = pipe->take(piece.fd, piece.memberPosition, piece.length);
                part.flags = FUSE_BUF_IS_FD;
                part.fd = pipe->readEnd();
            } else {
                part.mem = buffer + (piece.position - offset);
                context.view.read(piece.position, static_cast<std::byte*>(part.mem),
                                  piece.length);
            }
        }
    } catch (const std::exception&) {
        filled = false;
    }
    if (!filled) {
        pipe.reset();
        ++context.copiedAfterSplice;
        return false;
    }
    fuse_reply_data(request, reply.get(), static_cast<fuse_buf_copy_flags>(0));
    // What libfuse could not send (the reader gave up on the request) must
    // not go out as the start of the next reply.
    if (pipe->holdsBytes()) {
        pipe.reset();
    }
    ++context.spliced;
    context.splicedBytes += static_cast<std::uint64_t>(moved);
    context.madeBytes += static_cast<std::uint64_t>(total - moved);
    return true;
}

void read(fuse_req_t request, fuse_ino_t /*inode*/, size_t size, off_t offset,
          fuse_file_info* /*file*/)
{
    ServedImage& context = contextOf(request);
    // One buffer per serving thread, grown to the largest read once.
    thread_local std::vector<std::byte> buffer;
    try {
        if (buffer.size() < size) {
            buffer.resize(size);
        }
        if (replySpliced(request, context, offset, size, buffer.data())) {
            return;
        }
        const std::int64_t got =
            context.view.read(offset, buffer.data(), static_cast<std::int64_t>(size));
        fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()),
                       static_cast<std::size_t>(got));
        ++context.copied;
    } catch (const std::exception& e) {
        ++context.failed;
        if (context.logReadErrors) {
            std::fprintf(stderr, "quillomere-mount: read of %zu bytes at %lld failed: %s\n", size,
                         static_cast<long long>(offset),
                         frontend::printable(frontend::messageAndReason(e)).c_str());
        }
        // A member's own errno can be anything its file system says; the
        // reader of an image expects the error of a disk.
        fuse_reply_err(request, EIO);
    }
}

// An extended attribute's reply: its length when asked with no room, else
// the bytes, or ERANGE when they do not fit.
void replyXattr(fuse_req_t request, const std::string& value, size_t size)
{
    if (size == 0) {
        fuse_reply_xattr(request, value.size());
    } else if (size < value.size()) {
        fuse_reply_err(request, ERANGE);
    } else {
        fuse_reply_buf(request, value.data(), value.size());
    }
}

void getxattr(fuse_req_t request, fuse_ino_t inode, const char* name, size_t size)
{
    if (inode != ImageInode || std::strcmp(name, join::MembersAttribute) != 0) {
        fuse_reply_err(request, ENODATA);
        return;
    }
    replyXattr(request, contextOf(request).members, size);
}

void listxattr(fuse_req_t request, fuse_ino_t inode, size_t size)
{
    // Names, each ended by a NUL.
    replyXattr(request,
               inode == ImageInode ? std::string(join::MembersAttribute) + '\0' : std::string(),
               size);
}

const fuse_lowlevel_ops Operations = [] {
    fuse_lowlevel_ops operations{};
    operations.init = init;
    operations.lookup = lookup;
    operations.getattr = getattr;
    operations.readdir = readdir;
    operations.open = open;
    operations.read = read;
    operations.getxattr = getxattr;
    operations.listxattr = listxattr;
    return operations;
}();

// FUSE takes its options as a command line of its own.
class Arguments {
public:
    Arguments(const std::string& program, std::size_t maxRead)
    {
        add(program);
        add("-o");
        add("ro,default_permissions,fsname=quillomere,subtype=quillomere,max_read=" +
            std::to_string(maxRead));
    }
    // libfuse replaces the list it parsed with one of its own.
    ~Arguments()
    {
        if (m_args.allocated) {
            fuse_opt_free_args(&m_args);
        }
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    fuse_args* get()
    {
        m_pointers.clear();
        for (std::string& text : m_texts) {
            m_pointers.push_back(text.data());
        }
        m_args = fuse_args{static_cast<int>(m_pointers.size()), m_pointers.data(), 0};
        return &m_args;
    }

private:
    void add(std::string text) { m_texts.push_back(std::move(text)); }

    std::vector<std::string> m_texts;
    std::vector<char*> m_pointers;
    fuse_args m_args{};
};

// The longest read to ask the kernel for. libfuse moves a reply through a
// pipe of its own only where the read and a few pages more fit in it, and
// copies it otherwise; a pipe holds a power of two pages, and grows past
// /proc/sys/fs/pipe-max-size (1 MiB by default) only for a process with
// CAP_SYS_RESOURCE, which even root may lack: half the largest pipe this
// process can make leaves that room.
std::size_t longestRead()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return LargestRead;
    }
    const join::FileHandle readEnd(ends[0]);
    const join::FileHandle writeEnd(ends[1]);
    std::size_t read = LargestRead;
    while (read > 2 * pageSize() &&
           ::fcntl(writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(2 * read)) < 0) {
        read /= 2;
    }
    return read;
}

} // namespace

FileSystem::FileSystem(const join::View& view, const std::string& program, bool logReadErrors)
    : m_image(new ServedImage{view, logReadErrors, {}})
{
    // Worked out here, in the folder the members were named from: the
    // background process leaves it.
    std::vector<join::Extent> extents;
    for (const join::OpenImage& member : view.members()) {
        extents.insert(extents.end(), member.storage.extents.begin(), member.storage.extents.end());
    }
    m_image->members = join::encodeExtents(extents);
    // Smaller blocks are pieces too small to splice; a remote member's are
    // never spliced. Copied, a reply needs no pipe, and the fewer the
    // requests, the faster.
    m_image->splicing =
        view.layout().blockSize >= SmallestSplicedPiece &&
        std::any_of(view.members().begin(), view.members().end(),
                    [](const join::OpenImage& member) { return member.remote == nullptr; });
    m_image->maxRead = m_image->splicing ? longestRead() : LargestRead;
    Arguments arguments(program, m_image->maxRead);
    m_session = fuse_session_new(arguments.get(), &Operations, sizeof Operations, m_image.get());
    if (m_session == nullptr) {
        throw Error("Unable to start a FUSE session");
    }
    // Before the mount, as libfuse's own examples do: a SIGINT, SIGTERM or
    // SIGHUP between the mount and the first request, while the process goes
    // to the background, would otherwise kill it and leave a mount that no
    // one serves. Caught, it ends the loop at once and the mount is undone.
    if (fuse_set_signal_handlers(m_session) != 0) {
        fuse_session_destroy(m_session);
        throw Error("Unable to catch SIGINT, SIGTERM and SIGHUP");
    }
}

FileSystem::~FileSystem()
{
    if (m_mounted) {
        fuse_session_unmount(m_session);
    }
    // Kept until the mount is undone, so that a signal cannot cut it short.
    fuse_remove_signal_handlers(m_session);
    fuse_session_destroy(m_session);
}

void FileSystem::mount(const std::string& mountPoint)
{
    // libfuse has said why on standard error already.
    if (fuse_session_mount(m_session, mountPoint.c_str()) != 0) {
        throw Error("Unable to mount on \"" + mountPoint + "\"");
    }
    m_mounted = true;
}

ReadCounts FileSystem::counts() const
{
    return ReadCounts{m_image->spliced,           m_image->splicedBytes, m_image->madeBytes,
                      m_image->copied,            m_image->copiedAfterSplice,
                      m_image->failed};
}

bool FileSystem::serve()
{
    fuse_loop_config* config = fuse_loop_cfg_create();
    if (config == nullptr) {
        return false;
    }
    const int result = fuse_session_loop_mt(m_session, config);
    fuse_loop_cfg_destroy(config);
    // A signal that ended the loop comes back as its number: an end asked
    // for, not a failure.
    return result >= 0;
}

} // namespace quill::mount
