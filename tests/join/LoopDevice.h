#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace quill::join::test {

// One loop device attached with losetup for the life of the object and
// detached on every path out, a failed assertion included.
class LoopDevice {
public:
    // Attaches `file` with losetup's `options` ("-r", "-o 4096 --sizelimit
    // 8192" ...). Empty, with losetup's words in `why`, where that is not
    // permitted (no root, no loop devices in this container).
    static std::optional<LoopDevice> attach(const std::string& file, const std::string& options,
                                            std::string& why)
    {
        std::string output;
        const int status = run("losetup -f --show " + options + " '" + file + "' 2>&1", output);
        while (!output.empty() && output.back() == '\n') {
            output.pop_back();
        }
        if (status != 0 || output.rfind("/dev/", 0) != 0) {
            why = "losetup is not permitted here: " + output;
            return std::nullopt;
        }
        return LoopDevice(output);
    }

    LoopDevice(LoopDevice&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    LoopDevice& operator=(LoopDevice&&) = delete;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice()
    {
        if (m_path.empty())
            return;
        // A device still being probed (udev, blkid) refuses to be detached
        // for a moment; given up at once, it would stay attached after the
        // test.
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::string ignored;
            if (run("losetup -d '" + m_path + "' 2>&1", ignored) == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const std::string& path() const { return m_path; }

private:
    explicit LoopDevice(std::string path) : m_path(std::move(path)) {}

    static int run(const std::string& command, std::string& output)
    {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            output = "cannot run losetup";
            return -1;
        }
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_path;
};

} // namespace quill::join::test
