#include "join/WindowReader.h"

#include "join/OwnDescriptor.h"
#include "join/WindowSchedule.h"

#include <algorithm>
#include <fcntl.h>
#include <utility>

namespace quill::join {

WindowReader::WindowReader(std::shared_ptr<Fill> fill, const std::vector<int>& members,
                           std::size_t windowBytes, std::int64_t windowLength, int slots,
                           const std::vector<CachedReading>& cached)
    : m_fill(std::move(fill))
{
    m_threaded = slots > 0 && startThreads(members, windowBytes, windowLength, slots, cached);
    if (!m_threaded) {
        // Without threads, or the descriptors for them, the members are read
        // on the calling thread, as on a single processor.
        m_schedule = std::make_shared<WindowSchedule>(m_fill, members.size(), windowBytes,
                                                      windowLength, 1, 0, std::vector<Seat>{});
        m_members = members;
    }
}

bool WindowReader::startThreads(const std::vector<int>& members, std::size_t windowBytes,
                                std::int64_t windowLength, int slots,
                                const std::vector<CachedReading>& cached)
{
    const std::size_t count = members.size();
    const auto how = [&](std::size_t member) {
        return cached.empty() ? CachedReading::Never : cached[member];
    };
    std::size_t ownThreads = 0; // members that need a thread of their own
    for (std::size_t i = 0; i < count; ++i) {
        ownThreads += how(i) != CachedReading::Always;
    }
    const std::size_t threadCount =
        std::min(ownThreads, static_cast<std::size_t>(MaxReadingThreads));
    // Descriptors first: without enough of them there are no threads.
    bool enough = true;
    const auto own = [&](int fd) {
        FileHandle file = ownDescriptor(fd);
        if (!file.isOpen()) {
            enough = false;
        } else {
            // Doubles the kernel's readahead, as cat asks for it.
            ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        return file;
    };
    std::vector<MemberFile> passFiles;
    std::vector<std::vector<MemberFile>> filesByThread(threadCount);
    std::vector<Seat> seats(count);
    for (std::size_t i = 0, seated = 0; i < count && enough; ++i) {
        passFiles.push_back(
            MemberFile{i, how(i) == CachedReading::Never ? FileHandle() : own(members[i]), how(i)});
        if (how(i) != CachedReading::Always) {
            const std::size_t thread = seated++ % threadCount;
            seats[i] = Seat{thread, filesByThread[thread].size()};
            filesByThread[thread].push_back(MemberFile{i, own(members[i])});
        }
    }
    if (!enough) {
        return false;
    }
    m_schedule = std::make_shared<WindowSchedule>(m_fill, count, windowBytes, windowLength, slots,
                                                  threadCount, std::move(seats));
    // Each thread holds the schedule, and closes its descriptors before it
    // counts as ended, so that a join leaves none open behind it.
    const auto start = [this](auto body) {
        m_schedule->threadStarts();
        try {
            startReadingThread([schedule = m_schedule, body = std::move(body)]() mutable {
                body(*schedule);
                schedule->threadEnds();
            });
        } catch (...) {
            m_schedule->threadEnds();
            m_schedule->stop(StuckReadGrace);
            throw;
        }
    };
    for (std::size_t thread = 0; thread < filesByThread.size(); ++thread) {
        start([thread, files = std::move(filesByThread[thread])](WindowSchedule& schedule) mutable {
            schedule.serve(thread, files);
            files.clear();
        });
    }
    if (slots == 1) {
        m_schedule->passInNext(std::move(passFiles));
    } else {
        start([files = std::move(passFiles)](WindowSchedule& schedule) mutable {
            schedule.pass(files);
            files.clear();
        });
    }
    return true;
}

WindowReader::~WindowReader()
{
    if (m_threaded) {
        m_schedule->stop(StuckReadGrace);
    }
}

int WindowReader::slots() const
{
    return m_threaded ? m_schedule->slots() : 0;
}

const WindowReader::Window* WindowReader::next(std::int64_t end, const KeepWaiting& keepWaiting)
{
    WindowSchedule& schedule = *m_schedule;
    int slot = 0;
    if (m_threaded) {
        slot = schedule.next(end, keepWaiting);
        if (slot < 0) {
            return nullptr;
        }
    } else {
        slot = schedule.defineInline(end);
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            m_fill->read(slot, i, m_members[i], schedule.buffer(slot), schedule.first(slot),
                         schedule.count(slot));
        }
    }
    m_window = Window{slot, schedule.buffer(slot), schedule.first(slot), schedule.count(slot)};
    return &m_window;
}

std::size_t windowBytesFor(std::size_t memberCount, int slots, bool remote)
{
    constexpr std::size_t PerMember = std::size_t{256} << 10;
    constexpr std::size_t MiB = std::size_t{1} << 20;
    // Read ahead, a window fits the processor's cache while it is written
    // out. In step on a single processor, every window costs a few switches
    // between threads, which a larger one spreads over more bytes.
    // A remote member's bytes come a depth at a time, a round trip apart,
    // and are in memory already: windows of 1 MiB only handed them to the
    // writer in more pieces, each a wake-up of threads, which on a busy
    // machine made a join into a file a third slower than with 8 MiB.
    const std::size_t least = remote ? 8 * MiB : slots > 1 ? MiB : 4 * MiB;
    return std::clamp(memberCount * PerMember, least, 12 * MiB);
}

} // namespace quill::join
