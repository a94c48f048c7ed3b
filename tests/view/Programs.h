#pragma once

#include "tests/cli/Process.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Running the real programs a test needs (the mount, nbdkit, the Sleuth Kit)
// and undoing every mount they make, on every path.
namespace quill::view::test {

// The full path of a program found on PATH, or empty.
std::string findProgram(const std::string& name);

struct Finished {
    int exitCode = -1; // or 1000 plus the signal that ended the program
    std::string out;
    std::string err;
};

// Runs `args` (args[0] a path or a name on PATH) to its end.
Finished run(std::vector<std::string> args);

// Runs quillomere-join (`program`) on `images`, `offset` bytes into each,
// into `output`; its result.
Finished runJoin(const std::string& program, const std::vector<std::string>& images,
                 std::int64_t blockSize, std::int64_t offset, const std::string& output);

// Why FUSE mounts cannot be made here, or nothing when they can.
std::optional<std::string> fuseUnavailable();
// The same for the named programs: the first that is not on PATH.
std::optional<std::string> missingProgram(const std::vector<std::string>& names);

// Whether a file system is mounted on `path` now.
bool isMounted(const std::string& path);

// Unmounts `path`, if something is mounted there, when it goes out of scope.
// Made before the mount is attempted, so that a mount that happened in spite
// of a failed check is undone too.
class Unmount {
public:
    explicit Unmount(std::string path) : m_path(std::move(path)) {}
    ~Unmount();
    Unmount(const Unmount&) = delete;
    Unmount& operator=(const Unmount&) = delete;

private:
    std::string m_path;
};

// Waits until `path` is mounted; false after about 10 seconds or when
// `process` (if given) has ended before.
bool waitForMount(const std::string& path, cli::test::Process* process = nullptr);

// A program that keeps running while the test goes on (nbdfuse serving a
// file), its output going to `log`. Ended and waited for at the end.
class Background {
public:
    Background(std::vector<std::string> args, const std::string& log);
    cli::test::Process& process() { return *m_process; }

private:
    std::unique_ptr<cli::test::Process> m_process;
};

} // namespace quill::view::test
