// Members on other machines: every member an nbdkit server on a Unix socket
// of the test's own, named by its NBD address. A join, a mount, the plugin
// and a detection of such members must give what the same run gives on the
// local files; their failures must be reported as a local member's are.

#include "NbdServer.h"
#include "Programs.h"
#include "Reference.h"

#include "../detect/TestVolumes.h"
#include "../join/JoinTestSupport.h"
#include "join/NbdMember.h"
#include "tests/support/ReferenceParity.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quill::view::test {
namespace {

using join::test::TempDir;
namespace fs = std::filesystem;

const std::string JoinProgram = QUILL_JOIN_PROGRAM;
const std::string MountProgram = QUILL_MOUNT_PROGRAM;
const std::string Plugin = QUILL_NBDKIT_PLUGIN;

#define SKIP_WITHOUT(...)                                                                          \
    if (const auto why = missingProgram({__VA_ARGS__})) {                                          \
        GTEST_SKIP() << *why;                                                                      \
    }

std::string readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A server for every member; their addresses in the same order.
struct Servers {
    std::vector<std::unique_ptr<NbdServer>> servers;
    std::vector<std::string> uris;

    Servers(const std::vector<std::string>& paths, const std::string& folder,
            const std::vector<std::string>& settings = {})
    {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            servers.push_back(std::make_unique<NbdServer>(paths[i], folder,
                                                          "member" + std::to_string(i), settings));
            uris.push_back(servers.back()->uri());
        }
    }
    // The text a run on the local files printed, as the run on the servers
    // must print it: every path replaced by its address.
    std::string asRemote(std::string text, const std::vector<std::string>& paths) const
    {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            text = replaced(text, paths[i], uris[i]);
        }
        return text;
    }
};

std::vector<LayoutCase> remoteLayouts()
{
    std::vector<LayoutCase> cases = layoutCases();
    // Members many requests long, read window after window, where the
    // requests sent ahead of the reader are what it reads.
    cases.push_back({"64K three members of many requests",
                     64 * 1024,
                     {9 * 1024 * 1024 + 4097, 9 * 1024 * 1024 + 4097, 9 * 1024 * 1024 + 4097}});
    cases.push_back({"4M blocks two members offset",
                     4 * 1024 * 1024,
                     {13 * 1024 * 1024 + 5, 13 * 1024 * 1024 + 5},
                     3 * 512});
    return cases;
}

class RemoteJoin : public testing::TestWithParam<LayoutCase> {};

TEST_P(RemoteJoin, GivesWhatTheJoinOfTheLocalFilesGives)
{
    SKIP_WITHOUT("nbdkit");
    const LayoutCase& layout = GetParam();
    TempDir folder;
    const std::vector<Bytes> members = makeMembers(layout.sizes);
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    const Servers served(paths, folder.path());

    const Finished local =
        runJoin(JoinProgram, paths, layout.blockSize, layout.offset, folder.file("local.img"));
    const Finished remote = runJoin(JoinProgram, served.uris, layout.blockSize, layout.offset,
                                    folder.file("remote.img"));

    EXPECT_EQ(remote.exitCode, local.exitCode) << remote.err;
    EXPECT_EQ(remote.err, served.asRemote(local.err, paths));
    EXPECT_EQ(fs::exists(folder.file("remote.img")), fs::exists(folder.file("local.img")));
    if (local.exitCode == 0) {
        const Joined expected = referenceJoin(members, static_cast<std::size_t>(layout.blockSize),
                                              static_cast<std::size_t>(layout.offset));
        EXPECT_TRUE(join::test::readFile(folder.file("remote.img")) == expected.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RemoteJoin, testing::ValuesIn(remoteLayouts()),
                         [](const testing::TestParamInfo<LayoutCase>& row) {
                             return join::test::caseName(row.param.what);
                         });

// Servers that read only whole 4 KiB blocks and take requests of at most
// 64 KiB, and refuse any other: joins at places and of lengths that are no
// such blocks still give the join of the local files.
class RemoteJoinWithBlockLimits : public testing::TestWithParam<LayoutCase> {};

TEST_P(RemoteJoinWithBlockLimits, GivesWhatTheJoinOfTheLocalFilesGives)
{
    SKIP_WITHOUT("nbdkit");
    const LayoutCase& layout = GetParam();
    TempDir folder;
    const std::vector<std::string> paths = writeMembers(folder.path(), makeMembers(layout.sizes));
    const Servers served(paths, folder.path(),
                         {"--filter=blocksize-policy", "blocksize-minimum=4096",
                          "blocksize-maximum=65536", "blocksize-error-policy=error"});

    const Finished local =
        runJoin(JoinProgram, paths, layout.blockSize, layout.offset, folder.file("local.img"));
    const Finished remote = runJoin(JoinProgram, served.uris, layout.blockSize, layout.offset,
                                    folder.file("remote.img"));

    ASSERT_EQ(local.exitCode, 0) << local.err;
    EXPECT_EQ(remote.exitCode, 0) << remote.err;
    EXPECT_TRUE(join::test::readFile(folder.file("remote.img")) ==
                join::test::readFile(folder.file("local.img")));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RemoteJoinWithBlockLimits,
    testing::Values(LayoutCase{"512 offset 1536", 512, {32 * 1024, 32 * 1024, 32 * 1024}, 1536},
                    LayoutCase{"64K offset 12345", 64 * 1024, {300 * 1024, 300 * 1024}, 12345},
                    LayoutCase{"1M three members of many requests",
                               1024 * 1024,
                               {9 * 1024 * 1024, 9 * 1024 * 1024, 9 * 1024 * 1024}}),
    [](const testing::TestParamInfo<LayoutCase>& row) {
        return join::test::caseName(row.param.what);
    });

// What is refused before anything is written, and why.
struct RefusalCase {
    std::string what;
    // The join's arguments after -q -b 4K; {A} and {B} stand for the two
    // servers' addresses, {A2} for the first one's socket by another path,
    // {F} for a local member, {O} for a local output.
    std::vector<std::string> args;
    std::string message; // the same placeholders
};

class RemoteRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(RemoteRefusal, IsRefusedWithItsReasonAndNothingWritten)
{
    SKIP_WITHOUT("nbdkit");
    const RefusalCase& c = GetParam();
    TempDir folder;
    const std::vector<std::string> paths =
        writeMembers(folder.path(), makeMembers({64 * 1024, 64 * 1024}));
    const Servers served(paths, folder.path());
    const std::string& first = served.uris[0];
    const std::string firstAgain =
        first.substr(0, first.rfind('/')) + "/." + first.substr(first.rfind('/'));
    const auto fill = [&](std::string text) {
        text = replaced(text, "{A2}", firstAgain);
        text = replaced(text, "{A}", served.uris[0]);
        text = replaced(text, "{B}", served.uris[1]);
        text = replaced(text, "{F}", paths[0]);
        return replaced(text, "{O}", folder.file("out.img"));
    };
    std::vector<std::string> args{JoinProgram, "-q", "-b", "4K"};
    for (const std::string& arg : c.args) {
        args.push_back(fill(arg));
    }

    const Finished joined = run(args);

    EXPECT_EQ(joined.exitCode, 1);
    EXPECT_EQ(joined.err, "quillomere-join: " + fill(c.message) + "\n");
    EXPECT_FALSE(fs::exists(folder.file("out.img")));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RemoteRefusal,
    testing::Values(
        RefusalCase{"the same address twice",
                    {"-o", "{O}", "{A}", "{B}", "{A}"},
                    "\"{A}\": is listed twice (also as \"{A}\")"},
        // One server, so one export, whatever path reaches its socket.
        RefusalCase{"the same socket by another path",
                    {"-o", "{O}", "{A}", "{B}", "{A2}"},
                    "\"{A2}\": is listed twice (also as \"{A}\")"},
        RefusalCase{"an address as the output",
                    {"-o", "{B}", "{F}", "{A}"},
                    "\"{B}\": is an NBD address; only the images may be on another machine"},
        RefusalCase{"an address as the mapfile",
                    {"--fill-unreadable", "--mapfile", "{B}", "-o", "{O}", "{F}", "{A}"},
                    "\"{B}\": is an NBD address; only the images may be on another machine"},
        RefusalCase{"no server at the address",
                    {"-o", "{O}", "{A}", "nbd+unix:///?socket={F}.sock"},
                    "\"nbd+unix:///?socket={F}.sock\": nbd_aio_connect_uri: connect: No such file "
                    "or directory"}),
    [](const testing::TestParamInfo<RefusalCase>& row) {
        return join::test::caseName(row.param.what);
    });

// A member whose server cannot read some of its bytes: nbdkit's error filter
// (every read fails) or its ddrescue filter (bad sectors in the middle).
struct FailingCase {
    std::string what;
    std::vector<std::string> settings;
    bool withMap = false;
    bool fillUnreadable = false;
};

// Bytes 0x130000 to 0x130fff of a 4 MiB member cannot be read.
constexpr const char* BadSectorsMap =
    "# Mapfile\n0x00000000 +\n0x00000000 0x00130000 +\n0x00130000 0x00001000 -\n"
    "0x00131000 0x002CF000 +\n";

class FailingRemoteMember : public testing::TestWithParam<FailingCase> {};

// The same server once behind nbdfuse, as a local file, and once by its
// address: the exit code, the message, the output and the mapfile agree.
TEST_P(FailingRemoteMember, FailsOrIsRescuedAsTheSameMemberAsALocalFile)
{
    SKIP_WITHOUT("nbdkit", "nbdfuse");
    if (const auto why = fuseUnavailable()) {
        GTEST_SKIP() << "no FUSE mounts here for nbdfuse: " << *why;
    }
    const FailingCase& c = GetParam();
    TempDir folder;
    const std::vector<std::string> paths =
        writeMembers(folder.path(), makeMembers({4 << 20, 4 << 20}));
    std::vector<std::string> settings = c.settings;
    if (c.withMap) {
        std::ofstream(folder.file("bad.map")) << BadSectorsMap;
        settings.push_back("ddrescue-mapfile=" + folder.file("bad.map"));
    }
    const NbdServer server(paths[1], folder.path(), "failing", settings);
    // The same server's twin, shown as a file.
    const std::string disk = folder.file("disk");
    fs::create_directory(disk);
    std::vector<std::string> nbdfuse{"nbdfuse", "-r", disk + "/member1.img", "--command",
                                     "nbdkit",  "-s", "--exit-with-parent",  "-r"};
    for (const std::string& word : settings) {
        if (word.rfind("--", 0) == 0) {
            nbdfuse.push_back(word);
        }
    }
    nbdfuse.insert(nbdfuse.end(), {"file", paths[1]});
    for (const std::string& word : settings) {
        if (word.rfind("--", 0) != 0) {
            nbdfuse.push_back(word);
        }
    }
    Background twin(nbdfuse, folder.file("nbdfuse.log"));
    Unmount unmountTwin(disk);
    ASSERT_TRUE(waitForMount(disk, &twin.process())) << readText(folder.file("nbdfuse.log"));
    const std::string localName = disk + "/member1.img";

    const auto joinWith = [&](const std::string& member, const std::string& name) {
        std::vector<std::string> args{JoinProgram, "-q", "-b",
                                      "64K",       "-o", folder.file(name + ".img")};
        if (c.fillUnreadable) {
            args.insert(args.end(), {"--fill-unreadable", "--mapfile", folder.file(name + ".map")});
        }
        args.insert(args.end(), {paths[0], member});
        return run(args);
    };
    const Finished local = joinWith(localName, "local");
    const Finished remote = joinWith(server.uri(), "remote");

    EXPECT_EQ(local.exitCode, c.fillUnreadable ? 4 : 1) << local.err;
    EXPECT_EQ(remote.exitCode, local.exitCode) << remote.err;
    EXPECT_EQ(remote.err, replaced(local.err, localName, server.uri()));
    EXPECT_TRUE(join::test::readFile(folder.file("remote.img")) ==
                join::test::readFile(folder.file("local.img")));
    if (c.fillUnreadable) {
        EXPECT_EQ(readText(folder.file("remote.map")), readText(folder.file("local.map")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FailingRemoteMember,
    testing::Values(
        FailingCase{"every read fails", {"--filter=error", "error-pread-rate=100%"}, false, false},
        FailingCase{
            "every read fails rescued", {"--filter=error", "error-pread-rate=100%"}, false, true},
        FailingCase{"bad sectors", {"--filter=ddrescue"}, true, false},
        FailingCase{"bad sectors rescued", {"--filter=ddrescue"}, true, true}),
    [](const testing::TestParamInfo<FailingCase>& row) {
        return join::test::caseName(row.param.what);
    });

// Runs the join of `args`, its messages into `errPath`, and sends `signal`
// to `server` once a read has reached it; the join's exit code.
int joinSignallingServer(const std::vector<std::string>& args, const std::string& errPath,
                         NbdServer& server, int signal)
{
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0) {
        throw std::runtime_error("cannot create " + errPath);
    }
    cli::test::Process join(args, err, err);
    ::close(err);
    while (!server.hasBeenRead() && !join.hasExited()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.signal(signal);
    return join.wait();
}

// A server that goes away or stops answering while the join waits for it.
struct LostCase {
    std::string what;
    int signal;
    std::string reason;
    bool fillUnreadable = false;
};

class LostServer : public testing::TestWithParam<LostCase> {};

// The read fails naming the member, where and why, and the join ends with 1,
// with --fill-unreadable too: a member out of reach has no sectors to rescue.
TEST_P(LostServer, FailsTheReadNamingTheMemberAndTheReason)
{
    SKIP_WITHOUT("nbdkit");
    const LostCase& c = GetParam();
    TempDir folder;
    const std::vector<std::string> paths =
        writeMembers(folder.path(), makeMembers({4 << 20, 4 << 20}));
    // Every request is answered only after a minute: none is when the
    // signal comes.
    NbdServer server(paths[1], folder.path(), "slow", {"--filter=delay", "rdelay=60"});
    std::vector<std::string> args{JoinProgram, "-q", "-b", "64K",
                                  "--timeout", "1",  "-o", folder.file("out.img")};
    if (c.fillUnreadable) {
        args.push_back("--fill-unreadable");
    }
    args.insert(args.end(), {paths[0], server.uri()});

    EXPECT_EQ(joinSignallingServer(args, folder.file("err"), server, c.signal), 1);
    // The check of the layout, which reads the member first, says it could not.
    EXPECT_EQ(readText(folder.file("err")),
              "quillomere-join: the layout could not be checked against the data (\"" +
                  server.uri() + "\": " + c.reason + "); joining as given\n" +
                  "quillomere-join: \"" + server.uri() + "\": read error at byte 0: " + c.reason +
                  "\n");
    // What a block-by-block copy writes before it: the first member's block.
    const Bytes first = join::test::readFile(paths[0]);
    EXPECT_TRUE(join::test::readFile(folder.file("out.img")) ==
                Bytes(first.begin(), first.begin() + 64 * 1024));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LostServer,
    testing::Values(LostCase{"killed", SIGKILL, "Connection reset by peer"},
                    LostCase{"killed rescuing", SIGKILL, "Connection reset by peer", true},
                    LostCase{"frozen", SIGSTOP, "Connection timed out"},
                    LostCase{"frozen rescuing", SIGSTOP, "Connection timed out", true}),
    [](const testing::TestParamInfo<LostCase>& row) {
        return join::test::caseName(row.param.what);
    });

// A parity member whose server goes away or stops answering during the
// join: the rest of its blocks are rebuilt from the others, as a missing
// member's, and the join says from which byte. A bad sector is not this:
// that is rebuilt where it is (FailingRemoteMember).
class LostParityServer : public testing::TestWithParam<LostCase> {};

TEST_P(LostParityServer, BecomesMissingFromWhereItWasLostAndTheJoinGoesOn)
{
    SKIP_WITHOUT("nbdkit");
    const LostCase& c = GetParam();
    TempDir folder;
    const Bytes volume = memberBytes(2 * 64 * 64 * 1024, 7);
    const std::vector<Bytes> members =
        quill::test::stripeWithParity(volume, 3, 64 * 1024, quill::test::ParityRotation{});
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    // One request at a time, each answered after a tenth of a second: the
    // join is still reading the member when the signal comes.
    NbdServer server(paths[1], folder.path(), "slow",
                     {"--filter=noparallel", "--filter=delay", "serialize=all-requests",
                      "rdelay=100ms"});
    // As given: the layout check would read the member first and meet the
    // signal there, before the join.
    std::vector<std::string> args{JoinProgram, "-q",        "-l", "5", "-b", "64K", "--timeout",
                                  "1",         "--as-given", "-o", folder.file("out.img")};
    if (c.fillUnreadable) {
        args.push_back("--fill-unreadable");
    }
    args.insert(args.end(), {paths[0], server.uri(), paths[2]});

    EXPECT_EQ(joinSignallingServer(args, folder.file("err"), server, c.signal), 0)
        << readText(folder.file("err"));
    EXPECT_TRUE(join::test::readFile(folder.file("out.img")) == volume);
    const std::string said = readText(folder.file("err"));
    const std::string before = "quillomere-join: \"" + server.uri() + "\" was lost at byte ";
    const std::string after = " (" + c.reason +
                              "): its bytes from there on were rebuilt from parity, as a missing "
                              "member's\n";
    ASSERT_EQ(said.rfind(before, 0), 0u) << said;
    ASSERT_GT(said.size(), before.size() + after.size()) << said;
    EXPECT_EQ(said.substr(said.size() - after.size()), after) << said;
    const std::string byte = said.substr(before.size(), said.size() - before.size() - after.size());
    ASSERT_TRUE(!byte.empty() && std::all_of(byte.begin(), byte.end(), ::isdigit)) << said;
    EXPECT_LT(std::stoll(byte), static_cast<long long>(members[1].size()));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LostParityServer,
    testing::Values(LostCase{"killed", SIGKILL, "Connection reset by peer"},
                    LostCase{"killed rescuing", SIGKILL, "Connection reset by peer", true},
                    LostCase{"frozen", SIGSTOP, "Connection timed out"}),
    [](const testing::TestParamInfo<LostCase>& row) {
        return join::test::caseName(row.param.what);
    });

// Ctrl-C while the join waits for a server that does not answer (each read
// would take a minute): the join is cancelled with whole stripes in the
// output, without waiting for the read or the timeout.
TEST(RemoteMemberHanging, CtrlCCancelsWithoutWaitingForTheServer)
{
    SKIP_WITHOUT("nbdkit");
    TempDir folder;
    const std::vector<std::string> paths =
        writeMembers(folder.path(), makeMembers({4 << 20, 4 << 20}));
    NbdServer server(paths[1], folder.path(), "slow", {"--filter=delay", "rdelay=60"});
    const int err = ::open(folder.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    cli::test::Process join(
        {JoinProgram, "-b", "64K", "-o", folder.file("out.img"), paths[0], server.uri()}, err, err);
    ::close(err);
    while (!server.hasBeenRead() && !join.hasExited()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    join.sendSignal(SIGINT);

    EXPECT_EQ(join.wait(), 128 + SIGINT);
    EXPECT_EQ(readText(folder.file("err")),
              "quillomere-join: cancelling after the current stripe...\n"
              "quillomere-join: cancelled after 0 stripes, 0 bytes written\n");
    EXPECT_EQ(fs::file_size(folder.file("out.img")), 0u);
}

// The layouts the mount and the plugin are checked on: short members, and
// members of many requests.
std::vector<LayoutCase> servedLayouts()
{
    const std::vector<LayoutCase> all = remoteLayouts();
    std::vector<LayoutCase> some;
    for (const LayoutCase& layout : all) {
        if (layout.what == "64K four members" || layout.what == "second member shorter" ||
            layout.what == "64K offset not a block multiple" ||
            layout.what == "64K three members of many requests") {
            some.push_back(layout);
        }
    }
    return some;
}

class RemoteMount : public testing::TestWithParam<LayoutCase> {};

// joined.img of members given by address holds what the join of the local
// files writes, read whole and at odd places, by several readers at once.
TEST_P(RemoteMount, JoinedImgIsTheJoinOfTheLocalFiles)
{
    SKIP_WITHOUT("nbdkit");
    if (const auto why = fuseUnavailable()) {
        GTEST_SKIP() << "no FUSE mounts here: " << *why;
    }
    const LayoutCase& layout = GetParam();
    TempDir folder;
    const std::vector<Bytes> members = makeMembers(layout.sizes);
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    const Servers served(paths, folder.path());
    const Finished joined =
        runJoin(JoinProgram, paths, layout.blockSize, layout.offset, folder.file("local.img"));
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    const Bytes expected = join::test::readFile(folder.file("local.img"));
    const std::string mountPoint = folder.file("mnt");
    fs::create_directory(mountPoint);

    Unmount unmount(mountPoint);
    std::vector<std::string> args{MountProgram, "-b", std::to_string(layout.blockSize), "--offset",
                                  std::to_string(layout.offset)};
    args.insert(args.end(), served.uris.begin(), served.uris.end());
    args.push_back(mountPoint);
    const Finished mounted = run(args);
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    const std::string image = mountPoint + "/joined.img";

    EXPECT_TRUE(join::test::readFile(image) == expected);
    // Readers of different places at once share each member's connection.
    std::vector<std::thread> readers;
    std::vector<int> wrong(4, 0);
    for (std::size_t reader = 0; reader < wrong.size(); ++reader) {
        readers.emplace_back([&, reader] {
            const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
            const auto size = static_cast<std::int64_t>(expected.size());
            std::vector<unsigned char> buffer;
            for (std::int64_t at = size * static_cast<std::int64_t>(reader) / 4, step = 0;
                 step < 64; ++step, at = (at + 7 * layout.blockSize / 3 + 511) % size) {
                const std::int64_t length =
                    std::min<std::int64_t>(layout.blockSize + 4097, size - at);
                buffer.resize(static_cast<std::size_t>(length));
                const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
                if (got != length ||
                    !std::equal(buffer.begin(), buffer.end(), expected.begin() + at)) {
                    ++wrong[reader];
                }
            }
            ::close(fd);
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0)) << "reads that differ, by reader";
}

INSTANTIATE_TEST_SUITE_P(Layouts, RemoteMount, testing::ValuesIn(servedLayouts()),
                         [](const testing::TestParamInfo<LayoutCase>& row) {
                             return join::test::caseName(row.param.what);
                         });

// A member's server killed while mounted: a read that needs that member
// fails with EIO, the mount stays, and the other member's blocks still read.
TEST(RemoteMountLosingAServer, FailsOnlyTheReadsThatNeedItWithEio)
{
    SKIP_WITHOUT("nbdkit");
    if (const auto why = fuseUnavailable()) {
        GTEST_SKIP() << "no FUSE mounts here: " << *why;
    }
    TempDir folder;
    constexpr std::int64_t Block = 64 * 1024;
    const std::vector<Bytes> members = makeMembers({4 * Block, 4 * Block});
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    Servers served(paths, folder.path());
    const std::string mountPoint = folder.file("mnt");
    fs::create_directory(mountPoint);
    Unmount unmount(mountPoint);
    const Finished mounted = run(
        {MountProgram, "-b", "64K", "--timeout", "5", served.uris[0], served.uris[1], mountPoint});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    served.servers[1]->signal(SIGKILL);

    const int fd = ::open((mountPoint + "/joined.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> buffer(static_cast<std::size_t>(Block));
    for (int stripe = 0; stripe < 4; ++stripe) {
        // The first member's block of the stripe, then the second's.
        errno = 0;
        EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 2 * stripe * Block), Block);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), members[0].begin() + stripe * Block))
            << "stripe " << stripe;
        errno = 0;
        EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), (2 * stripe + 1) * Block), -1);
        EXPECT_EQ(errno, EIO) << "stripe " << stripe;
    }
    ::close(fd);
    EXPECT_TRUE(isMounted(mountPoint));
}

class RemotePlugin : public testing::TestWithParam<LayoutCase> {};

TEST_P(RemotePlugin, ServesTheJoinOfTheLocalFiles)
{
    SKIP_WITHOUT("nbdkit", "nbdcopy");
#ifdef QUILL_SANITIZED
    GTEST_SKIP() << "nbdkit loads the plugin built with the sanitizers only with their runtime "
                    "preloaded; the plugin's own tests do that";
#endif
    const LayoutCase& layout = GetParam();
    TempDir folder;
    const std::vector<std::string> paths = writeMembers(folder.path(), makeMembers(layout.sizes));
    const Servers served(paths, folder.path());
    const Finished joined =
        runJoin(JoinProgram, paths, layout.blockSize, layout.offset, folder.file("local.img"));
    ASSERT_EQ(joined.exitCode, 0) << joined.err;

    std::vector<std::string> args{"nbdkit", "-U", "-", Plugin};
    args.insert(args.end(), served.uris.begin(), served.uris.end());
    args.insert(args.end(), {"block=" + std::to_string(layout.blockSize),
                             "offset=" + std::to_string(layout.offset), "timeout=10", "--run",
                             "nbdcopy \"$uri\" " + folder.file("copy.img")});
    const Finished copied = run(args);

    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_TRUE(join::test::readFile(folder.file("copy.img")) ==
                join::test::readFile(folder.file("local.img")));
}

INSTANTIATE_TEST_SUITE_P(Layouts, RemotePlugin, testing::ValuesIn(servedLayouts()),
                         [](const testing::TestParamInfo<LayoutCase>& row) {
                             return join::test::caseName(row.param.what);
                         });

// Stops the server whose PID file is `pidFile`, if it started, when the test
// ends on any path: a server in the background is no child of the test.
class StopDaemon {
public:
    explicit StopDaemon(std::string pidFile) : m_pidFile(std::move(pidFile)) {}
    ~StopDaemon()
    {
        std::ifstream file(m_pidFile);
        pid_t pid = 0;
        if (!(file >> pid) || pid <= 0) {
            return;
        }
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    StopDaemon(const StopDaemon&) = delete;
    StopDaemon& operator=(const StopDaemon&) = delete;

private:
    std::string m_pidFile;
};

// nbdkit going to the background after the plugin connected to the members'
// servers: the export still gives the join, every time it is read.
TEST(RemotePluginInTheBackground, ServesTheJoinOfTheLocalFiles)
{
    SKIP_WITHOUT("nbdkit", "nbdcopy");
#ifdef QUILL_SANITIZED
    GTEST_SKIP() << "nbdkit loads the plugin built with the sanitizers only with their runtime "
                    "preloaded; the plugin's own tests do that";
#endif
    TempDir folder;
    const std::vector<std::string> paths =
        writeMembers(folder.path(), makeMembers({1024 * 1024 + 512, 1024 * 1024 + 512}));
    const Servers served(paths, folder.path());
    const Finished joined = runJoin(JoinProgram, paths, 65536, 0, folder.file("local.img"));
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    const std::string socket = folder.file("joined.sock");
    const StopDaemon stop(folder.file("joined.pid"));
    std::vector<std::string> args{"nbdkit", "-r", "-U", socket, "-P", folder.file("joined.pid"),
                                  Plugin};
    args.insert(args.end(), served.uris.begin(), served.uris.end());
    args.push_back("block=64K");
    // nbdkit returns once the server in the background takes connections.
    const Finished started = run(args);
    ASSERT_EQ(started.exitCode, 0) << started.err;

    for (const std::string copy : {"copy1.img", "copy2.img"}) {
        const Finished copied =
            run({"nbdcopy", "nbd+unix:///?socket=" + socket, folder.file(copy)});
        ASSERT_EQ(copied.exitCode, 0) << copied.err;
        EXPECT_TRUE(join::test::readFile(folder.file(copy)) ==
                    join::test::readFile(folder.file("local.img")))
            << copy;
    }
}

// The members of a real ext4 volume, out of order behind a metadata area:
// the detection finds from the servers what it finds from the files, and
// -b auto joins the same image.
TEST(RemoteDetection, FindsWhatItFindsOnTheLocalFilesAndJoinsTheSame)
{
    SKIP_WITHOUT("nbdkit");
    if (!detect::test::canMake("ext4")) {
        GTEST_SKIP() << "mke2fs is missing";
    }
    TempDir folder;
    const auto volume = detect::test::makeVolume("ext4", 48, folder.path());
    const std::vector<std::string> shuffled = detect::test::writeMembersInOrder(
        *volume, {2, 0, 3, 1}, 64 * 1024, 1024 * 1024, folder.path());
    const Servers served(shuffled, folder.path());
    const auto detectOn = [&](const std::vector<std::string>& members) {
        std::vector<std::string> args{JoinProgram, "--detect", "--json"};
        args.insert(args.end(), members.begin(), members.end());
        return run(args);
    };
    const auto joinOn = [&](const std::vector<std::string>& members, const std::string& output) {
        std::vector<std::string> args{JoinProgram, "-q", "-b", "auto", "-o", output};
        args.insert(args.end(), members.begin(), members.end());
        return run(args);
    };

    const Finished local = detectOn(shuffled);
    const Finished remote = detectOn(served.uris);
    ASSERT_EQ(local.exitCode, 0) << local.err;
    EXPECT_EQ(remote.exitCode, 0) << remote.err;
    // The command it prints quotes the addresses for the shell; the paths
    // needed no quotes.
    std::string unquoted = remote.out;
    for (const std::string& uri : served.uris) {
        unquoted = replaced(unquoted, "'" + uri + "'", uri);
    }
    EXPECT_NE(unquoted, remote.out);
    EXPECT_EQ(unquoted, served.asRemote(local.out, shuffled));

    const Finished localJoin = joinOn(shuffled, folder.file("local.img"));
    const Finished remoteJoin = joinOn(served.uris, folder.file("remote.img"));
    ASSERT_EQ(localJoin.exitCode, 0) << localJoin.err;
    EXPECT_EQ(remoteJoin.exitCode, 0) << remoteJoin.err;
    EXPECT_TRUE(join::test::readFile(folder.file("remote.img")) ==
                join::test::readFile(folder.file("local.img")));
}

// The most read requests a server logging them (nbdkit's log filter, in
// front of the delay filter) had taken and not yet answered at once.
int mostReadsAtOnce(const std::string& logPath)
{
    std::istringstream log(readText(logPath));
    int atOnce = 0;
    int most = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("...Read id=") != std::string::npos) {
            --atOnce;
        } else if (line.find(" Read id=") != std::string::npos) {
            most = std::max(most, ++atOnce);
        }
    }
    return most;
}

// Runs `args` with its standard output a pipe read here: what it wrote
// there, and the bytes the pipe held once it had ended.
Finished runIntoPipe(const std::vector<std::string>& args, const std::string& errPath,
                     int& pipeBytes)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Finished finished;
    {
        cli::test::Process process(args, ends[1], err);
        ::close(ends[1]);
        ::close(err);
        char buffer[1 << 16];
        for (ssize_t got = 0; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno != EINTR) {
                break;
            }
            finished.out.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
        pipeBytes = ::fcntl(ends[0], F_GETPIPE_SZ);
        ::close(ends[0]);
        finished.exitCode = process.wait();
    }
    finished.err = readText(errPath);
    return finished;
}

// Members a request away each (10 ms, as across a network), joined into a
// file and into a pipe (an output that cannot be rewound, written a row at a
// time), striped and with parity with a member missing.
struct DepthCase {
    std::string what;
    bool parity = false;
    bool intoPipe = false;
};

class RemoteMembersAtDepth : public testing::TestWithParam<DepthCase> {};

// The output is the volume's bytes exactly, and every server had several of
// the join's requests at once: a member read in order has the bytes after
// the reader asked for before it gets to them, whatever the output.
TEST_P(RemoteMembersAtDepth, GiveTheVolumeWithRequestsKeptAhead)
{
    SKIP_WITHOUT("nbdkit");
    const DepthCase& c = GetParam();
    TempDir folder;
    constexpr std::size_t Block = 64 * 1024;
    constexpr std::size_t MemberSize = 64 * Block;
    Bytes expected;
    std::vector<Bytes> members;
    if (c.parity) {
        expected = memberBytes(3 * MemberSize, 11);
        members = quill::test::stripeWithParity(expected, 4, Block, quill::test::ParityRotation{});
    } else {
        members = makeMembers({MemberSize, MemberSize, MemberSize, MemberSize});
        expected = referenceJoin(members, Block, 0).bytes;
    }
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    std::vector<std::unique_ptr<NbdServer>> servers;
    std::vector<std::string> args{JoinProgram, "-q", "--as-given", "-b", "64K"};
    if (c.parity) {
        args.insert(args.end(), {"-l", "5"});
    }
    args.insert(args.end(), {"-o", c.intoPipe ? "/dev/stdout" : folder.file("out.img")});
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string name = "member" + std::to_string(i);
        if (c.parity && i == 1) {
            args.push_back("missing");
            continue;
        }
        servers.push_back(std::make_unique<NbdServer>(
            paths[i], folder.path(), name,
            std::vector<std::string>{"--filter=log", "--filter=delay", "rdelay=10ms",
                                     "logfile=" + folder.file(name + ".requests")}));
        args.push_back(servers.back()->uri());
    }

    int pipeBytes = 0;
    const Finished joined =
        c.intoPipe ? runIntoPipe(args, folder.file("err"), pipeBytes) : run(args);

    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_EQ(joined.err, "");
    const Bytes output = c.intoPipe ? Bytes(joined.out.begin(), joined.out.end())
                                    : join::test::readFile(folder.file("out.img"));
    EXPECT_TRUE(output == expected) << output.size() << " bytes of " << expected.size();
    // A pipe of 64 KiB made every stripe written wait for the reader.
    if (c.intoPipe) {
        EXPECT_GE(pipeBytes, 1 << 20);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!(c.parity && i == 1)) {
            const std::string log = folder.file("member" + std::to_string(i) + ".requests");
            EXPECT_GT(mostReadsAtOnce(log), 1) << "member " << i << ": " << readText(log);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, RemoteMembersAtDepth,
                         testing::Values(DepthCase{"striped into a file", false, false},
                                         DepthCase{"striped into a pipe", false, true},
                                         DepthCase{"parity missing into a file", true, false},
                                         DepthCase{"parity missing into a pipe", true, true}),
                         [](const testing::TestParamInfo<DepthCase>& row) {
                             return join::test::caseName(row.param.what);
                         });

// Reads of a member in order, each less than a request and the first not
// known as one of them: from the second on, the bytes after it are asked
// for up to the depth (and hardly more), or the member's end, and each read
// gives the bytes.
struct InOrderCase {
    std::string what;
    std::vector<std::string> settings;
    std::int64_t readBytes = 0;
};

class RemoteMemberReadInOrder : public testing::TestWithParam<InOrderCase> {};

TEST_P(RemoteMemberReadInOrder, HasTheBytesAfterEachReadAskedFor)
{
    SKIP_WITHOUT("nbdkit");
    const InOrderCase& c = GetParam();
    TempDir folder;
    const std::vector<Bytes> members = makeMembers({24 * 1024 * 1024 + 4096});
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    const NbdServer server(paths[0], folder.path(), "member", c.settings);
    const std::shared_ptr<join::NbdMember> member = join::NbdMember::connect(server.uri());
    const auto size = static_cast<std::int64_t>(members[0].size());
    ASSERT_EQ(member->size(), size);

    Bytes buffer(static_cast<std::size_t>(c.readBytes));
    std::vector<std::string> wrong;
    for (std::int64_t at = 0, reads = 0; at < size; ++reads) {
        iovec part{buffer.data(), buffer.size()};
        const ssize_t got = member->readVectorAt(&part, 1, at);
        const std::int64_t expectedCount = std::min(c.readBytes, size - at);
        ASSERT_EQ(got, expectedCount) << "at " << at;
        if (!std::equal(buffer.begin(), buffer.begin() + got, members[0].begin() + at)) {
            wrong.push_back(std::to_string(at));
        }
        at += got;
        // Requests end on whole requests, so the last one asked may reach
        // a little beyond the depth.
        if (reads > 0) {
            const std::int64_t depth = member->readDepth();
            const std::int64_t asked = member->askedAhead();
            ASSERT_GE(asked, std::min(depth, size - at)) << "after the read that ended at " << at;
            ASSERT_LE(asked, std::min(2 * depth, size - at))
                << "after the read that ended at " << at;
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{}) << "reads that gave other bytes, by offset";
}

INSTANTIATE_TEST_SUITE_P(
    Reads, RemoteMemberReadInOrder,
    testing::Values(InOrderCase{"rows of 64K", {"--filter=delay", "rdelay=5ms"}, 64 * 1024},
                    InOrderCase{"sectors", {}, 512},
                    InOrderCase{"4K reads from a server of small requests",
                                {"--filter=blocksize-policy", "blocksize-minimum=4096",
                                 "blocksize-maximum=65536", "blocksize-error-policy=error"},
                                4096}),
    [](const testing::TestParamInfo<InOrderCase>& row) {
        return join::test::caseName(row.param.what);
    });

// The largest read a join made of any member.
class LargestRead : public join::test::FaultyFiles {
public:
    ssize_t readVectorAt(int fd, const iovec* parts, int partCount, off_t offset) override
    {
        std::int64_t bytes = 0;
        for (int i = 0; i < partCount; ++i) {
            bytes += static_cast<std::int64_t>(parts[i].iov_len);
        }
        {
            const std::lock_guard lock(m_mutex);
            m_largest = std::max(m_largest, bytes);
        }
        return FaultyFiles::readVectorAt(fd, parts, partCount, offset);
    }
    std::int64_t largest()
    {
        const std::lock_guard lock(m_mutex);
        return m_largest;
    }

private:
    std::mutex m_mutex;
    std::int64_t m_largest = 0;
};

// Remote members are read in windows of 8 MiB, 2 MiB of each of four: their
// bytes are in memory by then, and smaller windows only hand them to the
// writer in more pieces. Local members keep windows that fit the processor's
// cache while written (256 KiB of each).
TEST(RemoteJoinWindows, AreLargeForRemoteMembersOnly)
{
    SKIP_WITHOUT("nbdkit");
    TempDir folder;
    constexpr std::size_t MemberSize = 8 * 1024 * 1024;
    const std::vector<Bytes> members =
        makeMembers({MemberSize, MemberSize, MemberSize, MemberSize});
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    const Servers served(paths, folder.path());
    const Bytes expected = referenceJoin(members, 65536, 0).bytes;

    for (const bool remote : {true, false}) {
        SCOPED_TRACE(remote ? "remote" : "local");
        const auto files = std::make_shared<LargestRead>();
        std::int64_t stripesLeft = 0;
        join::test::RecordingObserver observer(stripesLeft);
        const std::string output = folder.file(remote ? "remote.img" : "local.img");
        join::runJoin(join::JoinRequest{remote ? served.uris : paths, output, 65536}, stripesLeft,
                      observer, join::RunOptions{join::CopyLoop::Batched, files});

        EXPECT_TRUE(join::test::readFile(output) == expected);
        if (remote) {
            EXPECT_EQ(files->largest(), 2 * 1024 * 1024);
        } else {
            EXPECT_LE(files->largest(), 256 * 1024);
        }
    }
}

// How deep a member asks ahead after an interval of reading in order.
struct DepthRuleCase {
    std::string what;
    join::DepthInterval interval;
    std::int64_t bound = 0;
    std::int64_t depth = 0;
};

class NextDepth : public testing::TestWithParam<DepthRuleCase> {};

TEST_P(NextDepth, GrowsTowardsWhatTheLinkHolds)
{
    const DepthRuleCase& c = GetParam();
    EXPECT_EQ(join::nextDepth(c.interval, c.bound), c.depth);
}

using std::chrono::milliseconds;
constexpr std::int64_t MiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Intervals, NextDepth,
    testing::Values(
        // 4 MiB a round trip: the depth, not the link, set the rate.
        DepthRuleCase{"depth bound doubles",
                      {4 * MiB, 4 * MiB, milliseconds(5), milliseconds(5), true},
                      256 * MiB,
                      8 * MiB},
        // 4 MiB in 10 ms at 5 ms a round trip: the link is full at 2 MiB.
        DepthRuleCase{"link full stays",
                      {4 * MiB, 4 * MiB, milliseconds(10), milliseconds(5), true},
                      256 * MiB,
                      4 * MiB},
        // 12 MiB in 8 ms at 4 ms: the link holds 6 MiB, twice that is 12.
        DepthRuleCase{"towards twice the link",
                      {8 * MiB, 12 * MiB, milliseconds(8), milliseconds(4), true},
                      256 * MiB,
                      12 * MiB},
        DepthRuleCase{"reader never waited",
                      {4 * MiB, 4 * MiB, milliseconds(5), milliseconds(5), false},
                      256 * MiB,
                      4 * MiB},
        DepthRuleCase{"no round trip yet",
                      {4 * MiB, 4 * MiB, milliseconds(5), milliseconds(0), true},
                      256 * MiB,
                      4 * MiB},
        DepthRuleCase{"within the bound",
                      {48 * MiB, 48 * MiB, milliseconds(5), milliseconds(5), true},
                      64 * MiB,
                      64 * MiB},
        DepthRuleCase{"a bound that fell with more members",
                      {8 * MiB, 4 * MiB, milliseconds(5), milliseconds(5), false},
                      2 * MiB,
                      2 * MiB}),
    [](const testing::TestParamInfo<DepthRuleCase>& row) {
        return join::test::caseName(row.param.what);
    });

} // namespace
} // namespace quill::view::test
