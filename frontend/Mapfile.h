#pragma once

#include "frontend/Unreadable.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quill::cli {

// Refuses, before the join touches anything, a mapfile that could not be
// kept where it is named: a folder that is missing, read-only or closed to
// us, or a name that is a folder or a device. Throws quill::Error naming the
// mapfile, with the system's reason and errno.
void checkMapfilePath(const std::string& path);

// The mapfile of a join, kept current while it runs: rewritten now and then
// and once more at its end, so that a run that fails, is cancelled or is
// killed still leaves a record of which zeros in the output are fake.
// Every rewrite goes to a new file beside it, which is flushed to the disk
// and then renamed over the old one: the name always holds a whole mapfile.
class MapfileRecord {
public:
    MapfileRecord(std::string path, std::string version);

    // Writes the mapfile of `log` with `written` of `size` output bytes done.
    // Throws quill::Error naming the mapfile, with the reason and errno.
    void write(const UnreadableLog& log, std::int64_t written, std::int64_t size);
    // Whether the last write is long enough ago for another.
    bool due() const;
    // As write(), while the join runs. A failure here does not end the
    // join: the write at its end is the one that counts, and says why when
    // it fails too.
    void writeMeanwhile(const UnreadableLog& log, std::int64_t written, std::int64_t size);

    const std::string& path() const { return m_path; }

private:
    using Clock = std::chrono::steady_clock;

    std::string m_path;
    std::string m_version;
    mode_t m_mode;
    std::optional<Clock::time_point> m_lastWrite;
    Clock::duration m_lastDuration{}; // of the last rewrite in time
};

} // namespace quill::cli
