/*
 * Runs nbdkit with the plugin as a child process and checks what NBD clients read from its export.
 * A test writes member images into a temporary folder, builds a command line on top of nbdkit(),
 * and passes it to run(), mostly through serve(). The bytes that nbdcopy leaves behind are then
 * compared with a volume or join held in memory, so the images must be on disk before the run and
 * the copy is read only after it. Refusals, warnings and read errors are judged by the exit code
 * and by text in the captured standard error.
 */
#include "BadSectors.h"
#include "Programs.h"
#include "Reference.h"

#include "../join/JoinTestSupport.h"
#include "tests/support/ReferenceParity.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quill::view::test {
namespace {

using join::test::TempDir;
namespace fs = std::filesystem;

const std::string Plugin = QUILL_NBDKIT_PLUGIN;
const std::string JoinProgram = QUILL_JOIN_PROGRAM;

// nbdkit with what it needs to load the plugin as it was built.
std::vector<std::string> nbdkit()
{
#ifdef QUILL_NBDKIT_PRELOAD
    // env sets the variables for the server alone, not for the test process, though the --run
    // client inherits them. Leak detection is off because the preloaded runtime would otherwise
    // also report what nbdkit and the clients leave allocated at exit, and turn that into a failed
    // exit code.
    return {"env", std::string("LD_PRELOAD=") + QUILL_NBDKIT_PRELOAD, "ASAN_OPTIONS=detect_leaks=0",
            "nbdkit"};
#else
    return {"nbdkit"};
#endif
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body: in a
// helper it would leave only the helper, and the test would run on.
#define SKIP_WITHOUT(...)                                                                          \
    if (const auto why = missingProgram({__VA_ARGS__})) {                                          \
        GTEST_SKIP() << *why;                                                                      \
    }

// nbdkit serving the plugin on a private socket for the time of `client`, a
// shell command that finds the export at "$uri". The socket is the test's
// own: nbdkit's "-U -" leaves its folder behind when the plugin refuses to
// start.
Finished serve(const std::vector<std::string>& images, const std::string& block,
               std::int64_t offset, const std::string& client,
               const std::vector<std::string>& parameters = {})
{
    // Declared first so that the folder outlives run(): the socket inside it is in use until
    // nbdkit has ended.
    const TempDir socketFolder;
    std::vector<std::string> args = nbdkit();
    args.insert(args.end(), {"-U", socketFolder.file("nbd.sock"), Plugin});
    // The order of the images is the order of the members, so a caller swaps a member by replacing
    // its entry and not by moving others.
    args.insert(args.end(), images.begin(), images.end());
    args.insert(args.end(), parameters.begin(), parameters.end());
    // Always added here, so the parameters must not carry a block= of their own: the plugin
    // refuses one given twice.
    args.push_back("block=" + block);
    // Zero is left out, which makes these runs cover the plugin's default offset.
    if (offset != 0) {
        args.push_back("offset=" + std::to_string(offset));
    }
    // nbdkit hands the command to a shell, stops serving when it ends and exits with its status.
    // The exit code therefore speaks for the server's start and for the client together.
    args.insert(args.end(), {"--run", client});
    return run(args);
}

class PluginLayout : public testing::TestWithParam<LayoutCase> {};

// Three results have to agree: the join computed in memory, the copy read over NBD, and the output
// file of the join program.
TEST_P(PluginLayout, NbdcopyGetsTheJoinByteForByteAndNbdinfoItsSize)
{
    SKIP_WITHOUT("nbdkit", "nbdcopy", "nbdinfo");
    const LayoutCase& layout = GetParam();
    TempDir folder;
    const std::vector<Bytes> members = makeMembers(layout.sizes);
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    const Joined expected = referenceJoin(members, static_cast<std::size_t>(layout.blockSize),
                                          static_cast<std::size_t>(layout.offset));
    const std::string copy = folder.file("copy.img");

    // The size is asked for first, and the && keeps a failed query from being hidden by a copy
    // that works. Only nbdinfo is expected to print to standard output, so that output can be
    // compared whole below.
    const Finished served = serve(paths, std::to_string(layout.blockSize), layout.offset,
                                  "nbdinfo --size \"$uri\" && nbdcopy \"$uri\" " + copy);
    // Where the join has nothing to join, a 0-byte export is refused as well.
    if (expected.bytes.empty()) {
        EXPECT_NE(served.exitCode, 0);
        EXPECT_NE(served.err.find(": there is nothing to join"), std::string::npos) << served.err;
        // The plugin refuses before the client is started, so nbdcopy never got to create its
        // file.
        EXPECT_FALSE(fs::exists(copy));
        return;
    }
    // Fatal, since the comparisons below would otherwise read a copy that may not be there and
    // bury the server's message.
    ASSERT_EQ(served.exitCode, 0) << served.err;
    EXPECT_EQ(served.out, std::to_string(expected.bytes.size()) + "\n");
    EXPECT_EQ(join::test::readFile(copy), expected.bytes);

    // The same bytes as quillomere-join writes.
    const std::string output = folder.file("joined-by-join.img");
    const Finished joined = runJoin(JoinProgram, paths, layout.blockSize, layout.offset, output);
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_EQ(join::test::readFile(copy), join::test::readFile(output));
}

// offset= takes the units of block=, as --offset does in the other front ends.
TEST(Plugin, TakesTheOffsetWithTheUnitsOfBlock)
{
    SKIP_WITHOUT("nbdkit", "nbdcopy");
    TempDir folder;
    const std::vector<Bytes> members = makeMembers({64 * 1024, 64 * 1024});
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    const std::string copy = folder.file("copy.img");
    std::vector<std::string> args = nbdkit();
    // Written out by hand because serve() takes the offset as a number and would pass 2048 without
    // a unit. With the units honoured, 4K and 2K are the 4096 and 2048 given to the reference
    // below; an offset read as 2 bytes would shift the data and fail the comparison.
    args.insert(args.end(), {"-U", folder.file("nbd.sock"), Plugin, paths[0], paths[1], "block=4K",
                             "offset=2K", "--run", "nbdcopy \"$uri\" " + copy});

    const Finished served = run(args);

    ASSERT_EQ(served.exitCode, 0) << served.err;
    EXPECT_EQ(join::test::readFile(copy), referenceJoin(members, 4096, 2048).bytes);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PluginLayout, testing::ValuesIn(layoutCases()),
                         [](const testing::TestParamInfo<LayoutCase>& row) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names and needs them distinct, hence the conversion of the free
                             // text.
                             return join::test::caseName(row.param.what);
                         });

TEST(Plugin, AnUnreadableMemberAreaReachesTheClientAsEio)
{
    SKIP_WITHOUT("nbdkit", "nbdcopy", "nbdfuse");
    if (const auto why = fuseUnavailable()) {
        GTEST_SKIP() << "no FUSE mounts here for nbdfuse: " << *why;
    }
#ifdef QUILL_NBDKIT_PRELOAD
    GTEST_SKIP() << "nbdkit, built without the sanitizers, hangs in its own exit handlers "
                    "(libp11-kit's freelocale) after a failed read once their runtime is "
                    "preloaded; the view's own tests and the mount's cover the read error here";
#endif
    TempDir folder;
    const std::vector<std::string> paths =
        writeMembers(folder.path(), makeMembers({256 * 1024, 256 * 1024}));
    // Member 1 behind nbdkit's error filter, which fails every read of it.
    const FailingMember failing(folder.path(), paths[1], "member1.img");

    // With 64K blocks the two 256K members give eight blocks, half of them on member 1, so a full
    // copy cannot avoid the failing image. No level= is given, so there is no parity to rebuild it
    // from.
    const Finished served =
        serve({paths[0], failing.path()}, "64K", 0, "nbdcopy \"$uri\" " + folder.file("copy.img"));
    EXPECT_NE(served.exitCode, 0);
    // nbdcopy's message for the NBD error, and the plugin's log of its cause.
    EXPECT_NE(served.err.find("Input/output error"), std::string::npos) << served.err;
    // The log has to name the image at fault, as the NBD error itself carries no more than an
    // error number.
    EXPECT_NE(served.err.find("member1.img"), std::string::npos) << served.err;
}

// Parity arrays of random bytes, the last row padded with zeros.
class PluginParity : public testing::TestWithParam<ParityCase> {};

// Serves the same array once whole and once for each member left out; the copy must be the same
// volume each time.
TEST_P(PluginParity, NbdcopyGetsTheVolumeWithEveryMemberAndWithEachOneMissing)
{
    SKIP_WITHOUT("nbdkit", "nbdcopy");
    const ParityCase& c = GetParam();
    TempDir folder;
    // One entry supplies both the name for layout= and the rotation used to build the images, so
    // the two cannot drift apart.
    const auto& [rotationName, rotation] = quill::test::parityRotations()[c.rotation];
    // One block of each row is parity: five members with 4096-byte blocks hold 4 * 4096 = 16384
    // bytes of data in a row.
    const std::size_t rowBytes = (c.members - 1) * c.blockSize;
    // As many full rows as members lets the parity block go round all of them, and the half row
    // and one byte more end the data inside a block. For five members of 4096-byte blocks that is
    // 5 * 16384 + 8192 + 1 = 90113 bytes.
    Bytes volume = memberBytes(c.members * rowBytes + rowBytes / 2 + 1, 29);
    const std::vector<std::string> paths = writeMembers(
        folder.path(), quill::test::stripeWithParity(volume, c.members, c.blockSize, rotation,
                                                     static_cast<std::size_t>(c.offset)));
    // Done only after the striping, which gets the unpadded volume. The export ends on a whole
    // row, so the expected bytes grow to members + 1 rows, from 90113 to 98304 in the example
    // above.
    volume.resize((c.members + 1) * rowBytes, 0);
    // The bound is inclusive on purpose: the last pass, with lost equal to the member count,
    // leaves every image in place.
    for (std::size_t lost = 0; lost <= c.members; ++lost) {
        SCOPED_TRACE(lost < c.members ? "member " + std::to_string(lost) + " missing"
                                      : "every member");
        std::vector<std::string> images = paths;
        if (lost < c.members) {
            // The word takes the lost member's position, because dropping the entry would renumber
            // the members after it.
            images[lost] = "missing";
        }
        // A name for each pass, so that no pass can be judged by the copy of an earlier one.
        const std::string copy = folder.file("copy" + std::to_string(lost) + ".img");
        const Finished served =
            serve(images, std::to_string(c.blockSize), c.offset, "nbdcopy \"$uri\" " + copy,
                  {"level=5", "layout=" + rotationName});
        ASSERT_EQ(served.exitCode, 0) << served.err;
        EXPECT_EQ(join::test::readFile(copy), volume);
    }
}

// Each of the four rotations appears once, with its own member count and block size. The offset of
// 3000 is no multiple of 512, so members that start off a sector boundary are covered too.
INSTANTIATE_TEST_SUITE_P(Rotations, PluginParity,
                         testing::Values(ParityCase{0, 5, 4096, 0}, ParityCase{1, 3, 65536, 512},
                                         ParityCase{2, 4, 512, 0}, ParityCase{3, 7, 16384, 3000}),
                         [](const testing::TestParamInfo<ParityCase>& row) {
                             return join::test::caseName(describe(row.param));
                         });

// The image holds zeros where ddrescue could not read; mapfile= says so, and
// those bytes are rebuilt from the other members rather than served.
TEST(Plugin, RebuildsTheAreasAMemberMapfileLeavesUnfinished)
{
    SKIP_WITHOUT("nbdkit", "nbdcopy");
    TempDir folder;
    const std::size_t blockSize = 32 * 1024;
    const Bytes volume = memberBytes(10 * 3 * blockSize, 31);
    // No layout= is passed to the server below, so this entry has to be the rotation the plugin
    // assumes by default; another one would make the copy differ.
    std::vector<Bytes> members = quill::test::stripeWithParity(
        volume, 4, blockSize, quill::test::parityRotations()[2].second);
    // Offsets within the member image, with the end excluded. The first range lies inside one
    // block; the second runs from 65636 to 163847, starting 100 bytes into the third block and
    // ending 7 bytes into the sixth, so it covers partial and whole blocks.
    const std::vector<ByteRange> unfinished{{4096, 8192}, {2 * 32768 + 100, 5 * 32768 + 7}};
    for (const ByteRange& range : unfinished) {
        // Zeroed after the parity was computed, so the other members still hold what is needed to
        // get the old bytes back. Serving these zeros would show up as a difference from the
        // volume.
        std::fill(members[3].begin() + range.begin, members[3].begin() + range.end, 0);
    }
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    // Made for the member's real size, as a map that ends elsewhere is the subject of the warning
    // tested below.
    const std::string map = mapfileFor(static_cast<std::int64_t>(members[3].size()), unfinished);
    join::test::writeFile(folder.file("member3.map"), Bytes(map.begin(), map.end()));
    const std::string copy = folder.file("copy.img");

    const Finished served =
        serve(paths, "32K", 0, "nbdcopy \"$uri\" " + copy,
              {"level=5", "mapfile=" + paths[3] + "=" + folder.file("member3.map")});

    ASSERT_EQ(served.exitCode, 0) << served.err;
    EXPECT_EQ(join::test::readFile(copy), volume);
}

// A mapfile made for an image of another size is most often another
// image's: the plugin warns of it as it starts.
TEST(Plugin, WarnsOfAMemberMapfileOfAnotherSize)
{
    SKIP_WITHOUT("nbdkit");
    TempDir folder;
    const std::vector<std::string> paths = writeMembers(folder.path(), makeMembers({8192, 8192}));
    const std::string map = mapfileFor(4096, {});
    join::test::writeFile(folder.file("other.map"), Bytes(map.begin(), map.end()));

    // The client does nothing, since the warning is due at the start and no byte has to be read.
    const Finished served = serve(paths, "512", 0, "true",
                                  {"mapfile=" + paths[0] + "=" + folder.file("other.map")});

    // A mismatch is only warned of: the server must still start and let the client succeed.
    EXPECT_EQ(served.exitCode, 0) << served.err;
    EXPECT_NE(served.err.find("nbdkit: quillomere: warning: the mapfile \"" +
                              folder.file("other.map") + "\" of \"" + paths[0] +
                              "\" ends at byte 4096, before the image's end at 8192"),
              std::string::npos)
        << served.err;
}

// A member behind nbdkit's error filter, which fails every read of it, is
// rebuilt from the others: the client never sees the failure.
TEST(Plugin, RebuildsAMemberThatFailsEveryRead)
{
    SKIP_WITHOUT("nbdkit", "nbdcopy", "nbdfuse");
    if (const auto why = fuseUnavailable()) {
        GTEST_SKIP() << "no FUSE mounts here for nbdfuse: " << *why;
    }
    TempDir folder;
    const std::size_t blockSize = 64 * 1024;
    // Twelve rows over four members take the parity round three times, so the failing member holds
    // data in some rows and parity in others.
    const Bytes volume = memberBytes(12 * 3 * blockSize, 37);
    const std::vector<std::string> paths = writeMembers(
        folder.path(), quill::test::stripeWithParity(volume, 4, blockSize,
                                                     quill::test::parityRotations()[0].second));
    const FailingMember failing(folder.path(), paths[2], "member2.img");
    const std::string copy = folder.file("copy.img");

    // The failing image keeps position 2, and layout=la has to name the same rotation as the entry
    // the images were built with.
    const Finished served = serve({paths[0], paths[1], failing.path(), paths[3]}, "64K", 0,
                                  "nbdcopy \"$uri\" " + copy, {"level=5", "layout=la"});

    // nbdcopy fails on a read error, so a zero exit code shows that none reached it.
    ASSERT_EQ(served.exitCode, 0) << served.err;
    EXPECT_EQ(join::test::readFile(copy), volume);
}

// nbdkit hands the plugin a plain name as file=, so "missing" and
// "file=missing" both name the lost member; a file of that name is
// ./missing, as the join takes it, in either form.
TEST(Plugin, TakesMissingAloneOrAsFileForTheLostMemberAndDotSlashMissingForAFile)
{
    SKIP_WITHOUT("nbdkit", "nbdcopy");
    TempDir folder;
    const std::size_t blockSize = 4096;
    const Bytes volume = memberBytes(6 * 2 * blockSize, 41);
    const auto& rotation = quill::test::parityRotations()[0];
    const std::vector<Bytes> members =
        quill::test::stripeWithParity(volume, 3, blockSize, rotation.second);
    const std::string layout = "layout=" + rotation.first;
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    // Other bytes than member 1's, so that whether it was read shows.
    Bytes other = members[1];
    for (unsigned char& byte : other) {
        // An exclusive or with a nonzero value changes every byte, so no block of this file can
        // pass for one of member 1.
        byte ^= 0x5a;
    }
    join::test::writeFile(folder.file("missing"), other);
    // The export with `second` as member 1, served from the folder.
    const auto served = [&](const std::string& second, const std::string& name) {
        // The server starts inside the folder, where the relative ./missing finds the file just
        // written. The command after it may itself begin with env, when a runtime is preloaded.
        std::vector<std::string> args{"env", "-C", folder.path()};
        const std::vector<std::string> server = nbdkit();
        args.insert(args.end(), server.begin(), server.end());
        const std::string copy = folder.file(name + ".img");
        args.insert(args.end(),
                    {"-U", folder.file(name + ".sock"), Plugin, paths[0], second, paths[2],
                     "block=4K", "level=5", layout, "--run", "nbdcopy \"$uri\" " + copy});
        const Finished finished = run(args);
        // Not an ASSERT, which returns without a value and so does not compile in a lambda that
        // returns bytes.
        EXPECT_EQ(finished.exitCode, 0) << finished.err;
        return join::test::readFile(copy);
    };
    // By its full path, which is no word.
    const Bytes withTheFile = served(folder.file("missing"), "by-path");
    // Without this difference the cases below could not tell a rebuilt member from one read out of
    // the file.
    ASSERT_NE(withTheFile, volume);

    const struct {
        std::string spelling;
        const Bytes& expected;
    } cases[] = {
        {"missing", volume},
        {"file=missing", volume},
        {"./missing", withTheFile},
        {"file=./missing", withTheFile},
    };
    // The index gives each run its own socket and copy; the spellings themselves hold slashes and
    // equals signs.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].spelling);
        EXPECT_EQ(served(cases[i].spelling, "copy" + std::to_string(i)), cases[i].expected);
    }
}

// One command line the plugin must refuse: what becomes the test's name, parameters follow the
// plugin in the order given, and message is a part of the expected error text.
struct Refusal {
    std::string what;
    std::vector<std::string> parameters;
    std::string message;
};

class PluginRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(PluginRefusal, StopsTheServerAtStartWithAMessage)
{
    SKIP_WITHOUT("nbdkit");
    TempDir folder;
    // Only member0.img and member1.img are written, so a row naming member9.img asks for a file
    // that does not exist. Their 4096 bytes are also why offset=4K leaves nothing to join.
    const std::vector<std::string> paths = writeMembers(folder.path(), makeMembers({4096, 4096}));
    // Built without serve(), which would add a block= to the rows that test its absence or its
    // repetition.
    std::vector<std::string> args = nbdkit();
    args.insert(args.end(), {"-U", folder.file("nbd.sock"), Plugin});
    for (const std::string& parameter : GetParam().parameters) {
        // Only parameters that begin with "member" become paths in the folder; the word missing
        // and the key=value ones, mapfile= included, are passed as they stand.
        args.push_back(parameter.rfind("member", 0) == 0 ? folder.file(parameter) : parameter);
    }
    args.insert(args.end(), {"--run", "true"});
    const Finished finished = run(args);
    // The client is true, which cannot fail, so a nonzero code comes from the server's refusal.
    EXPECT_NE(finished.exitCode, 0);
    EXPECT_NE(finished.err.find(GetParam().message), std::string::npos) << finished.err;
}

// A new row needs a description that stays distinct once it is turned into a test name. Keep the
// message specific enough that another refusal would not match it, as it is searched for anywhere
// in the error output.
const std::vector<Refusal> refusals{
    {"no block size", {"member0.img", "member1.img"}, "the block size is needed"},
    {"block size not a size", {"member0.img", "member1.img", "block=64Q"}, "is not a size"},
    {"one image", {"member0.img", "block=512"}, "at least two images"},
    {"image missing", {"member0.img", "member9.img", "block=512"}, "Unable to open file"},
    {"negative offset", {"member0.img", "member1.img", "block=512", "offset=-1"}, "offset"},
    {"unknown parameter", {"member0.img", "member1.img", "block=512", "write=1"}, "unknown"},
    {"offset past the members' end",
     {"member0.img", "member1.img", "block=512", "offset=4K"},
     "has nothing after the offset of 4096 bytes: there is nothing to join"},
    // Names and values reach the log as escapes, never as terminal controls.
    {"control characters in a value",
     {"member0.img", "member1.img", "block=\x1b]0;x\x07"},
     "block size \"\\x1b]0;x\\x07\" is not a size"},
    {"control characters in an image name",
     {"member0.img", "member\x1b]0;x\x07.img", "block=512"},
     "member\\x1b]0;x\\x07.img"},
    {"timeout empty",
     {"member0.img", "member1.img", "block=512", "timeout="},
     "timeout \"\" is not a number of seconds"},
    {"offset not a byte count",
     {"member0.img", "member1.img", "block=512", "offset=1Q"},
     "offset \"1Q\" is not a byte count"},
    {"level unknown",
     {"member0.img", "member1.img", "block=512", "level=3"},
     "not a level this program joins: 3 (0, 1, 4, 5, 6 or 10)"},
    {"level not joined yet",
     {"member0.img", "member1.img", "block=512", "level=linear"},
     "level linear is linear (the members one after another), which this program does not join "
     "yet"},
    {"parity layout unknown",
     {"member0.img", "member1.img", "missing", "block=512", "level=5", "layout=zigzag"},
     "not a parity layout: zigzag"},
    {"parity layout without level 5",
     {"member0.img", "member1.img", "block=512", "layout=la"},
     "layout= goes with level=5"},
    {"level 5 with two members",
     {"member0.img", "member1.img", "block=512", "level=5"},
     "a RAID-5 array has at least three members; 2 given"},
    {"two members missing",
     {"member0.img", "missing", "missing", "block=512", "level=5"},
     "only one member can be missing"},
    // Given again, the later would win and a layout not meant would be served.
    {"level given twice",
     {"member0.img", "member1.img", "missing", "block=512", "level=5", "level=0"},
     "level= is given twice"},
    {"layout given twice",
     {"member0.img", "member1.img", "missing", "block=512", "level=5", "layout=ls", "layout=ra"},
     "layout= is given twice"},
    {"block size given twice",
     {"member0.img", "member1.img", "block=512", "block=64K"},
     "block= is given twice"},
    {"member mapfile for no member",
     {"member0.img", "member1.img", "block=512", "mapfile=other.img=other.map"},
     "which is none of the members"},
    {"member mapfile without its image",
     {"member0.img", "member1.img", "block=512", "mapfile=other.map"},
     "a member mapfile is given as IMAGE=MAPFILE"},
};

INSTANTIATE_TEST_SUITE_P(Causes, PluginRefusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal>& row) {
                             return join::test::caseName(row.param.what);
                         });

} // namespace
} // namespace quill::view::test
