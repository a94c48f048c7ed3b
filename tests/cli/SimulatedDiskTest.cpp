// quillomere-join on members served as disks that fail or hang: each one an
// nbdkit server behind nbdfuse, as bench/simdisk.sh makes them, started by
// the test and stopped on every path out.

#include "tests/cli/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quill::cli::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string Program = QUILL_JOIN_PROGRAM;
constexpr auto Patience = 60s;

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeRandomFile(const fs::path& path, std::size_t size, unsigned seed)
{
    std::mt19937_64 engine(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(engine());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The full path of a program found in PATH; empty when there is none.
std::string findProgram(const std::string& name)
{
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string folder; std::getline(path, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Polls until `done` holds or Patience runs out.
template <typename Condition> bool eventually(Condition done)
{
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One member image served read-only by its own nbdkit `file` server with
// the given filters (options starting with "--" before the plugin, their
// parameters after it) and shown by nbdfuse as `file()`. Unmounting ends
// nbdfuse, and the server ends with it.
class SimulatedDisk {
public:
    SimulatedDisk(const fs::path& image, const fs::path& folder,
                  const std::vector<std::string>& filters)
        : m_folder(folder),
          m_log(::open((folder.string() + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600))
    {
        fs::create_directories(folder);
        const std::string pidFile = folder.string() + ".pid";
        std::vector<std::string> args{
            findProgram("nbdfuse"), "-r", "-P", pidFile, file(), "--command", "nbdkit", "-s",
            "--exit-with-parent",   "-r"};
        for (const std::string& word : filters)
            if (word.rfind("--", 0) == 0)
                args.push_back(word);
        args.push_back("file");
        args.push_back(image.string());
        for (const std::string& word : filters)
            if (word.rfind("--", 0) != 0)
                args.push_back(word);
        m_nbdfuse.emplace(args, m_log, m_log);
        if (!eventually([&] {
                return m_nbdfuse->hasExited() || (fs::exists(file()) && fs::file_size(pidFile) > 0);
            }) ||
            m_nbdfuse->hasExited()) {
            tearDown();
            throw std::runtime_error("nbdfuse did not start: " +
                                     readFile(folder.string() + ".log"));
        }
    }
    ~SimulatedDisk() { tearDown(); }
    SimulatedDisk(const SimulatedDisk&) = delete;
    SimulatedDisk& operator=(const SimulatedDisk&) = delete;

    std::string file() const { return (m_folder / "disk").string(); }

    // Ends the server (nbdfuse's child) now: a read it was holding fails.
    void stopServer()
    {
        if (m_nbdfuse->hasExited())
            return;
        const std::string pid = std::to_string(m_nbdfuse->pid());
        std::istringstream children(readFile("/proc/" + pid + "/task/" + pid + "/children"));
        for (pid_t child = 0; children >> child;)
            ::kill(child, SIGTERM);
    }

private:
    // Unmounting is what ends nbdfuse cleanly; a mount left behind would
    // outlive the test.
    void tearDown()
    {
        stopServer();
        Process unmount({findProgram("fusermount3"), "-u", "-q", m_folder.string()}, m_log, m_log);
        unmount.wait();
        m_nbdfuse->wait();
        ::close(m_log);
        std::error_code ignored;
        fs::remove(m_folder, ignored);
    }

    fs::path m_folder;
    int m_log;
    std::optional<Process> m_nbdfuse;
};

class SimulatedDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (findProgram("nbdfuse").empty() || findProgram("nbdkit").empty() ||
            findProgram("fusermount3").empty())
            GTEST_SKIP() << "nbdkit, nbdfuse (libnbd-bin) and fusermount3 (fuse3) are needed";
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "/dev/fuse cannot be opened here, so nothing can be mounted";
        std::string folder = QUILL_TEST_SCRATCH "/disks-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr)
            throw std::runtime_error("cannot create a scratch folder in " QUILL_TEST_SCRATCH);
        m_folder = folder;
        writeRandomFile(path("a.img"), MemberSize, 1);
        writeRandomFile(path("b.img"), MemberSize, 2);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    std::string path(const std::string& name) const { return (m_folder / name).string(); }
    int create(const std::string& name) const
    {
        return ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }

    static constexpr std::size_t MemberSize = 4 << 20;

private:
    fs::path m_folder;
};

struct FailingCase {
    const char* name;
    std::vector<std::string> filters;
    const char* map;     // a ddrescue map for the server, or null
    std::size_t failsAt; // the first byte of the member that cannot be read
    // 64 KiB stripes come through windows of many stripes; 1 MiB ones are
    // larger than a window and come a slice of every member at a time.
    std::size_t block = 64 << 10;
    friend void PrintTo(const FailingCase& c, std::ostream* os) { *os << c.name; }
};

// A member whose bytes 0x130000 to 0x130fff cannot be read.
constexpr const char* BadSectorsMap =
    "# Mapfile\n0x00000000 +\n0x00000000 0x00130000 +\n0x00130000 0x00001000 -\n"
    "0x00131000 0x002CF000 +\n";

class FailingMember : public SimulatedDiskTest,
                      public ::testing::WithParamInterface<FailingCase> {};

// The message names the failing member, the byte where its reads fail and
// the system's reason; the output keeps what a block-by-block copy would
// have written before it: the stripes before, then the first member's block.
TEST_P(FailingMember, NamesTheFileThePositionAndTheReasonAndExitsWithOne)
{
    const FailingCase& c = GetParam();
    std::vector<std::string> filters = c.filters;
    if (c.map != nullptr) {
        std::ofstream(path("b.map")) << c.map;
        filters.push_back("ddrescue-mapfile=" + path("b.map"));
    }
    const SimulatedDisk disk(path("b.img"), path("disk-b"), filters);
    int exitCode = 0;
    {
        const int out = create("stdout");
        const int err = create("stderr");
        exitCode = Process({Program, "-b", std::to_string(c.block), "-o", path("out"),
                            path("a.img"), disk.file()},
                           out, err)
                       .wait();
        ::close(out);
        ::close(err);
    }

    EXPECT_EQ(exitCode, 1);
    // The check of the layout meets the failing member first, and says so.
    EXPECT_EQ(readFile(path("stderr")),
              "quillomere-join: the layout could not be checked against the data (\"" +
                  disk.file() + "\": Input/output error); joining as given\n" +
                  "quillomere-join: \"" + disk.file() + "\": read error at byte " +
                  std::to_string(c.failsAt) + ": Input/output error\n");
    const std::string a = readFile(path("a.img"));
    const std::string b = readFile(path("b.img"));
    std::string expected;
    for (std::size_t offset = 0; offset < c.failsAt / c.block * c.block; offset += c.block)
        expected += a.substr(offset, c.block) + b.substr(offset, c.block);
    expected += a.substr(c.failsAt / c.block * c.block, c.block);
    EXPECT_TRUE(readFile(path("out")) == expected)
        << "the output holds " << fs::file_size(path("out")) << " bytes, not " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(
    Disks, FailingMember,
    ::testing::Values(
        FailingCase{"EveryReadFails", {"--filter=error", "error-pread-rate=100%"}, nullptr, 0},
        FailingCase{"BadSectorsInTheMiddle", {"--filter=ddrescue"}, BadSectorsMap, 0x130000},
        FailingCase{"EveryReadFailsLargeBlocks",
                    {"--filter=error", "error-pread-rate=100%"},
                    nullptr,
                    0,
                    1 << 20},
        FailingCase{"BadSectorsInTheMiddleLargeBlocks",
                    {"--filter=ddrescue"},
                    BadSectorsMap,
                    0x130000,
                    1 << 20}),
    [](const ::testing::TestParamInfo<FailingCase>& row) { return row.param.name; });

// A member whose reads hang (each would take ten minutes): Ctrl-C cancels
// while the join waits for it, with whole stripes in the output and its
// message out, instead of waiting for the read.
TEST_F(SimulatedDiskTest, CtrlCCancelsWhileAMemberHangsWithoutWaitingForTheRead)
{
    SimulatedDisk disk(path("b.img"), path("disk-b"), {"--filter=delay", "rdelay=600"});
    const int out = create("stdout");
    const int err = create("stderr");
    Process join({Program, "-b", "64K", "-o", path("out"), path("a.img"), disk.file()}, out, err);
    ::close(out);
    ::close(err);
    // Its handlers are set before the first read is issued.
    ASSERT_TRUE(eventually([&] { return join.catches(SIGINT) || join.hasExited(); }));
    ASSERT_TRUE(eventually([&] { return fs::exists(path("out")) || join.hasExited(); }));
    join.sendSignal(SIGINT);

    EXPECT_TRUE(eventually([&] {
        return readFile(path("stderr")).find("cancelled after") != std::string::npos ||
               join.hasExited();
    }));
    // The check of the layout gives up on the member first, and says so.
    EXPECT_EQ(readFile(path("stderr")),
              "quillomere-join: the layout could not be checked against the data (it did not "
              "finish within 5 s); joining as given\n"
              "quillomere-join: cancelling after the current stripe...\n"
              "quillomere-join: cancelled after 0 stripes, 0 bytes written\n");
    EXPECT_EQ(fs::file_size(path("out")), 0u);
    // A read already handed to nbdfuse keeps the process from ending until
    // it returns: stopping the server makes it fail now.
    disk.stopServer();
    EXPECT_EQ(join.wait(), 128 + SIGINT);
}

// Ctrl-C from the terminal while the layout is checked on a member that
// hangs: it reaches the check's process too. The check ends at once and says
// nothing; the cancel is said once, and the join stops before its first
// stripe.
TEST_F(SimulatedDiskTest, CtrlCWhileTheLayoutIsCheckedEndsTheCheckAndCancelsOnce)
{
    SimulatedDisk disk(path("b.img"), path("disk-b"), {"--filter=delay", "rdelay=600"});
    const int out = create("stdout");
    const int err = create("stderr");
    Process join({Program, "-b", "64K", "-o", path("out"), path("a.img"), disk.file()}, out, err);
    ::close(out);
    ::close(err);
    const std::string pid = std::to_string(join.pid());
    const std::string childrenFile = "/proc/" + pid + "/task/" + pid + "/children";
    pid_t check = 0;
    ASSERT_TRUE(eventually([&] {
        std::istringstream(readFile(childrenFile)) >> check;
        return (check > 0 && join.catches(SIGINT)) || join.hasExited();
    }));
    ASSERT_FALSE(join.hasExited()) << readFile(path("stderr"));
    // As the terminal sends it: to the check's process and to the join.
    ::kill(check, SIGINT);
    join.sendSignal(SIGINT);

    EXPECT_TRUE(eventually([&] {
        return readFile(path("stderr")).find("cancelled after") != std::string::npos ||
               join.hasExited();
    }));
    EXPECT_EQ(readFile(path("stderr")),
              "quillomere-join: cancelling after the current stripe...\n"
              "quillomere-join: cancelled after 0 stripes, 0 bytes written\n");
    disk.stopServer();
    EXPECT_EQ(join.wait(), 128 + SIGINT);
}

} // namespace
} // namespace quill::cli::test
