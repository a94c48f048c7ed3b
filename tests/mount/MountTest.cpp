/*
 * Runs the mount program as a process of its own over member images made in a temporary folder,
 * and compares joined.img, read through the kernel, with bytes had another way: the reference
 * join, the join program or the volume that was striped. Most tests write the members, build the
 * arguments with mountCommand, run them, check the mount and then read with readAt or dd. Failing
 * and slow members are served by nbdkit behind nbdfuse. Tests that look at statistics keep the
 * mount in the foreground and read its log after unmounting. Refusals and signals are checked for
 * leaving no mount behind.
 */
#include "BadSectors.h"
#include "Programs.h"
#include "Reference.h"

#include "../detect/TestVolumes.h"
#include "../join/JoinTestSupport.h"
#include "tests/support/ReferenceParity.h"
#include "tests/support/SeededTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace quill::view::test {
namespace {

using join::test::TempDir;
namespace fs = std::filesystem;

const std::string MountProgram = QUILL_MOUNT_PROGRAM;
const std::string JoinProgram = QUILL_JOIN_PROGRAM;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would run on. The tests put it first, before they
// make folders or start programs.
#define SKIP_WITHOUT_FUSE()                                                                        \
    if (const auto why = fuseUnavailable()) {                                                      \
        GTEST_SKIP() << "no FUSE mounts here: " << *why;                                           \
    }

// The order matters to callers: the program comes first, so a test can put "-f" right behind it,
// and the mount point comes last, after the images. An offset of 0 is not passed, so those tests
// also run the program with its own default.
std::vector<std::string> mountCommand(const std::string& block, std::int64_t offset,
                                      const std::vector<std::string>& images,
                                      const std::string& mountPoint,
                                      const std::vector<std::string>& options = {})
{
    std::vector<std::string> args{MountProgram, "-b", block};
    args.insert(args.end(), options.begin(), options.end());
    if (offset != 0) {
        args.insert(args.end(), {"--offset", std::to_string(offset)});
    }
    args.insert(args.end(), images.begin(), images.end());
    args.push_back(mountPoint);
    return args;
}

// What one pread of the mounted file gave: the bytes, or the errno.
struct Got {
    Bytes bytes;
    int error = 0;
};

// Repeats pread until `length` bytes are there or the file ends, since one call may give fewer. An
// error on a later call drops the bytes already read, so a result holds either an errno and no
// bytes, or error 0 and the bytes. A read of 64 KiB whose second half fails therefore counts as
// failed as a whole.
Got readAt(int fd, std::int64_t position, std::size_t length)
{
    Got got;
    got.bytes.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, got.bytes.data() + done, length - done,
                                  static_cast<off_t>(position) + static_cast<off_t>(done));
        if (n < 0) {
            got.error = errno;
            got.bytes.clear();
            return got;
        }
        // The end of the file is no error: a read that begins at or past it gives no bytes and
        // error 0, and one that crosses it gives the bytes before it.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    got.bytes.resize(done);
    return got;
}

class MountLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(MountLayout, JoinedImgIsTheJoinByteForByteAndReadsRightAtOddPlaces)
{
    SKIP_WITHOUT_FUSE();
    const LayoutCase& layout = GetParam();
    TempDir folder;
    const std::vector<Bytes> members = makeMembers(layout.sizes);
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    const Joined expected = referenceJoin(members, static_cast<std::size_t>(layout.blockSize),
                                          static_cast<std::size_t>(layout.offset));
    const std::string mountPoint = folder.file("mnt");
    fs::create_directory(mountPoint);

    // Declared after `folder` and before the program runs, so it is in scope at every return below
    // and is destroyed before the temporary folder is.
    Unmount unmount(mountPoint);
    const Finished mounted =
        run(mountCommand(std::to_string(layout.blockSize), layout.offset, paths, mountPoint));
    // Where the join has nothing to join, an empty joined.img is refused too.
    if (expected.bytes.empty()) {
        EXPECT_EQ(mounted.exitCode, 1);
        EXPECT_NE(mounted.err.find(": there is nothing to join"), std::string::npos)
            << mounted.err;
        EXPECT_FALSE(isMounted(mountPoint));
        return;
    }
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    ASSERT_TRUE(isMounted(mountPoint));

    const std::string image = mountPoint + "/joined.img";
    EXPECT_EQ(fs::file_size(image), expected.bytes.size());
    EXPECT_EQ(join::test::readFile(image), expected.bytes);

    // The same bytes as quillomere-join writes.
    const std::string output = folder.file("joined-by-join.img");
    const Finished joined = runJoin(JoinProgram, paths, layout.blockSize, layout.offset, output);
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    // The image is read a second time here, after the join program has read the same member files,
    // so the mount is also checked against the program's output and not just against the
    // reference.
    EXPECT_EQ(join::test::readFile(image), join::test::readFile(output));

    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The seed comes from the layout, so a failing position comes back on the next run while
    // layouts that differ read at other places. A block size of 512 with three members gives 512 *
    // 31 + 3 = 15875.
    std::mt19937_64 random(static_cast<std::uint64_t>(layout.blockSize) * 31 + layout.sizes.size());
    const auto size = static_cast<std::int64_t>(expected.bytes.size());
    // Positions go up to ten bytes past the end, which covers reads that start at the end or
    // behind it and must give nothing without an error.
    std::uniform_int_distribution<std::int64_t> position(0, size + 10);
    // The longest read is two blocks and 4097 bytes, so even small blocks get reads longer than a
    // page: 5121 bytes for blocks of 512, which touches ten blocks or more.
    std::uniform_int_distribution<std::int64_t> length(1, 2 * layout.blockSize + 4097);
    for (int i = 0; i < 100; ++i) {
        const std::int64_t at = position(random);
        const auto count = static_cast<std::size_t>(length(random));
        const Got got = readAt(fd, at, count);
        EXPECT_EQ(got.error, 0) << "read at " << at;
        EXPECT_EQ(got.bytes, slice(expected.bytes, at, static_cast<std::int64_t>(count)))
            << "read of " << count << " bytes at " << at;
    }
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MountLayout, testing::ValuesIn(layoutCases()),
                         [](const testing::TestParamInfo<LayoutCase>& row) {
                             return join::test::caseName(row.param.what);
                         });

// The member images of a file system image striped as a RAID-0 would hold
// it, each behind `offset` bytes of other data.
std::vector<Bytes> stripe(const Bytes& volume, std::size_t memberCount, std::size_t blockSize,
                          std::size_t offset)
{
    // Each member starts out as `offset` filler bytes, and the blocks are then appended behind
    // them, so block b of the volume lands at offset + (b / memberCount) * blockSize of member b %
    // memberCount.
    std::vector<Bytes> members(memberCount, Bytes(offset, 0xA5));
    for (std::size_t at = 0, block = 0; at < volume.size(); at += blockSize, ++block) {
        Bytes& member = members[block % memberCount];
        // The last block may be short and is not padded. A volume of 40000 bytes in blocks of
        // 16384 over three members gives members 0 and 1 a whole block and member 2 the remaining
        // 7232 bytes.
        const std::size_t length = std::min(blockSize, volume.size() - at);
        member.insert(member.end(), volume.begin() + static_cast<std::ptrdiff_t>(at),
                      volume.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    return members;
}

// An ext4 volume of files drawn from the tests' seed, in a few levels, with
// a file that crosses many blocks of every member; its path in `folder`.
std::string makeVolume(const TempDir& folder)
{
    // The test looks for the source files under this same name in the folder, to compare them with
    // what is read through the mount, so the name has to change in both places.
    const std::string content = folder.file("content");
    quill::test::writeSeededTree(quill::test::testSeed(), 2, content + "/tree");
    // Of a size that does not depend on how this machine built anything.
    fs::create_directories(content + "/data");
    // The 1000 bytes over 3 MiB leave the last of the file's 1024-byte blocks partly filled, so
    // reading it back right depends on the file size in its inode too, not just on its blocks.
    join::test::writeFile(content + "/data/large.bin", memberBytes(3 * 1024 * 1024 + 1000, 7));
    const std::string volume = folder.file("volume.img");
    const Finished made =
        run({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-d", content, volume, "32M"});
    // ASSERT_EQ cannot be used in a function that returns a value, so a failure is just noted
    // here. The test checks HasFailure() after the call and stops there.
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return volume;
}

// The deepest of the files in `content`/tree (the first by name of those
// as deep), as a path in the volume.
std::string deepestFile(const std::string& content)
{
    // Names start with "tree/", so they have at least one slash and the first non-empty file
    // replaces this empty start. It stays empty if there is no such file, which
    // expectTheSleuthKitFindsTheFiles asserts against.
    std::string deepest;
    auto depth = [](const std::string& name) { return std::count(name.begin(), name.end(), '/'); };
    for (const auto& entry : fs::recursive_directory_iterator(content + "/tree")) {
        const std::string name = fs::relative(entry.path(), content).string();
        // Directory iteration has no fixed order, so files of equal depth are settled by name to
        // make the choice repeatable. Empty files are passed over because comparing their content
        // would prove nothing.
        if (entry.is_regular_file() && entry.file_size() > 0 &&
            (depth(name) > depth(deepest) || (depth(name) == depth(deepest) && name < deepest)))
            deepest = name;
    }
    return deepest;
}

// The Sleuth Kit's listing of the file system in the mounted `image` is
// `wanted`, the volume's own, and two files read by its own inode lookup
// are the files in `content` they were made from.
void expectTheSleuthKitFindsTheFiles(const std::string& image, const std::string& wanted,
                                     const std::string& content)
{
    // `wanted` was made by the same command on the volume itself, so the two listings can be
    // compared as plain text, whatever the tool's format is.
    const Finished listed = run({"fls", "-r", "-p", image});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, wanted);
    for (const std::string& name : {deepestFile(content), std::string("data/large.bin")}) {
        ASSERT_FALSE(name.empty());
        const Finished found = run({"ifind", "-n", name, image});
        ASSERT_EQ(found.exitCode, 0) << name << ": " << found.err;
        // The first line of the output is taken as the inode. Without a newline, find gives npos
        // and substr keeps the whole text.
        const std::string inode = found.out.substr(0, found.out.find('\n'));
        const Finished file = run({"icat", image, inode});
        const Bytes expected = join::test::readFile(content + "/" + name);
        // The exit code of icat is not looked at. Both files hold data, so a run that wrote
        // nothing shows up as a difference here.
        EXPECT_EQ(file.out, std::string(expected.begin(), expected.end())) << name;
    }
}

// How the volume is split: its members, the block size and offset, and the
// options and member list the mount is given.
struct Split {
    std::string what;
    // A row carries the way to split and not the members, because the volume is made only while
    // the test runs. Lambdas without captures convert to this plain pointer.
    std::vector<Bytes> (*members)(const Bytes& volume);
    std::string block;
    std::int64_t offset;
    std::vector<std::string> options;
    // Index of the member whose file is deleted and which is given to the mount as the word
    // "missing"; without a value, the whole set is given.
    std::optional<std::size_t> missing;
};

class SleuthKitThroughTheMount : public testing::TestWithParam<Split> {};

TEST_P(SleuthKitThroughTheMount, ListsAndReadsTheFilesOfTheVolume)
{
    SKIP_WITHOUT_FUSE();
    if (const auto why = missingProgram({"mke2fs", "fls"})) {
        GTEST_SKIP() << *why;
    }
    const Split& split = GetParam();
    TempDir folder;
    const std::string volume = makeVolume(folder);
    ASSERT_FALSE(testing::Test::HasFailure());
    const Finished wanted = run({"fls", "-r", "-p", volume});
    ASSERT_EQ(wanted.exitCode, 0) << wanted.err;
    // Guards the comparison further down: if the listing of the volume itself lacked the files, an
    // equally poor listing through the mount would match it and the test would pass for nothing.
    ASSERT_NE(wanted.out.find(deepestFile(folder.file("content"))), std::string::npos)
        << wanted.out;

    std::vector<std::string> paths =
        writeMembers(folder.path(), split.members(join::test::readFile(volume)));
    if (split.missing) {
        // Gone for good: nothing can read it behind the mount's back.
        fs::remove(paths[*split.missing]);
        paths[*split.missing] = "missing";
    }
    const std::string mountPoint = folder.file("mnt");
    fs::create_directory(mountPoint);
    Unmount unmount(mountPoint);
    const Finished mounted =
        run(mountCommand(split.block, split.offset, paths, mountPoint, split.options));
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;

    expectTheSleuthKitFindsTheFiles(mountPoint + "/joined.img", wanted.out,
                                    folder.file("content"));
}

// Each row states its layout twice, once in the lambda that splits the volume and once in the
// block, offset and options for the mount, and the two must be kept in step: 16384 goes with
// "16K", 65536 with "64K". The 32 MiB volume is 2048 blocks of 16384, so the striped members get
// 683, 683 and 682 blocks. The second row names no --layout, so its rotation must be the one the
// mount takes by default for level 5.
INSTANTIATE_TEST_SUITE_P(
    Splits, SleuthKitThroughTheMount,
    testing::Values(Split{"striped",
                          [](const Bytes& volume) { return stripe(volume, 3, 16384, 8192); },
                          "16K",
                          8192,
                          {},
                          std::nullopt},
                    Split{"parity with a member missing",
                          [](const Bytes& volume) {
                              return quill::test::stripeWithParity(
                                  volume, 4, 65536, quill::test::parityRotations()[2].second, 8192,
                                  static_cast<char>(0xA5));
                          },
                          "64K",
                          8192,
                          {"-l", "5"},
                          2},
                    Split{"right-asymmetric parity with the first member missing",
                          [](const Bytes& volume) {
                              return quill::test::stripeWithParity(
                                  volume, 5, 16384, quill::test::parityRotations()[1].second);
                          },
                          "16K",
                          0,
                          {"--level", "5", "--layout", "ra"},
                          0}),
    [](const testing::TestParamInfo<Split>& row) { return join::test::caseName(row.param.what); });

// Parity arrays of random bytes, the last row padded with zeros.
class MountParity : public testing::TestWithParam<ParityCase> {};

// Mounts the same array once for each missing member and once complete, and expects the same
// volume from every round. The members are written once; the rounds differ in the list of images,
// in the mount point and in the seed.
TEST_P(MountParity, JoinedImgIsTheVolumeWithEveryMemberAndWithEachOneMissing)
{
    SKIP_WITHOUT_FUSE();
    const ParityCase& c = GetParam();
    TempDir folder;
    const auto& [rotationName, rotation] = quill::test::parityRotations()[c.rotation];
    // The volume's bytes in one row: one block of the row is parity. Three members with blocks of
    // 64 KiB give 131072.
    const std::size_t rowBytes = (c.members - 1) * c.blockSize;
    // One whole row for each member lets the parity block visit every member once, and a third of
    // a row more leaves the last row incomplete. With three members and 64 KiB blocks that is 3 *
    // 131072 + 43690 = 436906 bytes.
    Bytes volume = memberBytes(c.members * rowBytes + rowBytes / 3, 17);
    const std::vector<std::string> paths = writeMembers(
        folder.path(), quill::test::stripeWithParity(volume, c.members, c.blockSize, rotation,
                                                     static_cast<std::size_t>(c.offset)));
    // Must come after the striping, which is given the volume with its incomplete last row. The
    // mount shows whole rows, so the expected bytes grow with zeros to members + 1 rows, 524288
    // bytes in the example above.
    volume.resize((c.members + 1) * rowBytes, 0);

    // The bound is included on purpose: the last round, with `lost` equal to the number of
    // members, replaces no image and reads the complete array.
    for (std::size_t lost = 0; lost <= c.members; ++lost) {
        std::vector<std::string> images = paths;
        if (lost < c.members) {
            images[lost] = "missing";
        }
        SCOPED_TRACE(lost < c.members ? "member " + std::to_string(lost) + " missing"
                                      : "every member");
        const std::string mountPoint = folder.file("mnt" + std::to_string(lost));
        fs::create_directory(mountPoint);
        Unmount unmount(mountPoint);
        const Finished mounted =
            run(mountCommand(std::to_string(c.blockSize), c.offset, images, mountPoint,
                             {"-l", "5", "--layout", rotationName}));
        ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
        const std::string image = mountPoint + "/joined.img";
        EXPECT_EQ(join::test::readFile(image), volume);

        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::mt19937_64 random(c.blockSize + lost);
        const auto size = static_cast<std::int64_t>(volume.size());
        std::uniform_int_distribution<std::int64_t> position(0, size + 10);
        // Up to two rows of data, so single reads run over blocks that are read directly and
        // blocks that have to be rebuilt, and over the ends of rows.
        std::uniform_int_distribution<std::int64_t> length(1,
                                                           2 * static_cast<std::int64_t>(rowBytes));
        for (int i = 0; i < 40; ++i) {
            const std::int64_t at = position(random);
            const auto count = static_cast<std::size_t>(length(random));
            const Got got = readAt(fd, at, count);
            EXPECT_EQ(got.error, 0) << "read at " << at;
            EXPECT_EQ(got.bytes, slice(volume, at, static_cast<std::int64_t>(count)))
                << "read of " << count << " bytes at " << at;
        }
        ::close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Rotations, MountParity,
                         testing::Values(ParityCase{0, 3, 64 * 1024, 4096},
                                         ParityCase{1, 4, 512, 0}, ParityCase{2, 5, 4096, 1000},
                                         ParityCase{3, 6, 256 * 1024, 0}),
                         [](const testing::TestParamInfo<ParityCase>& row) {
                             return join::test::caseName(describe(row.param));
                         });

// A member that fails every read (nbdkit's error filter behind nbdfuse) is
// rebuilt from the others; a member mapfile's unfinished area of another
// member, where its image holds zeros, is no data: where both meet nothing
// can rebuild the bytes and a read of them fails with EIO.
TEST(MountedFileSystem, ParityRebuildsAnUnreadableMemberAndFailsWhereASecondOneLacksBytes)
{
    SKIP_WITHOUT_FUSE();
    if (const auto why = missingProgram({"nbdfuse", "nbdkit"})) {
        GTEST_SKIP() << *why;
    }
    TempDir folder;
    const std::size_t blockSize = 64 * 1024;
    const std::size_t rows = 8;
    // Eight rows with two data blocks of 64 KiB each: 1 MiB in whole rows, so the image needs no
    // padding and can be compared with the volume as it is.
    const Bytes volume = memberBytes(rows * 2 * blockSize, 23);
    const std::vector<Bytes> members = quill::test::stripeWithParity(
        volume, 3, blockSize, quill::test::parityRotations()[2].second);
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    // Member 2 as ddrescue left it: zeros where its mapfile says it could
    // not read, over the end of row 3 and the start of row 4.
    const ByteRange unfinished{3 * 65536 + 40960, 4 * 65536 + 12288};
    Bytes imaged = members[2];
    // The end is exclusive: member bytes 237568 up to 274432 become zeros, 36864 in all. Read as
    // data they would give wrong bytes without an error, so the mapfile alone tells the mount that
    // they are no data.
    std::fill(imaged.begin() + unfinished.begin, imaged.begin() + unfinished.end, 0);
    const std::string imagedPath = folder.file("member2-imaged.img");
    join::test::writeFile(imagedPath, imaged);
    const std::string mapfile = folder.file("member2.map");
    const std::string map = mapfileFor(static_cast<std::int64_t>(imaged.size()), {unfinished});
    join::test::writeFile(mapfile, Bytes(map.begin(), map.end()));

    const std::string trigger = folder.file("fail-now");
    const FailingMember failing(folder.path(), paths[1], "member1.img", trigger);

    // Where a byte of the volume cannot be had with member 2 imaged: its
    // member is 1 or 2, and the other of them lacks the same member bytes.
    std::vector<bool> lost(volume.size(), false);
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t index = 0; index < 2; ++index) {
            const std::size_t holder = holderOf(members, volume, blockSize, 0, row, index);
            for (std::size_t i = 0; i < blockSize; ++i) {
                const auto at = static_cast<std::int64_t>(row * blockSize + i);
                // `at` is a position in the member, while the index into `lost` is a position in
                // the volume, where a row takes two blocks. Member 0 can be read directly, so its
                // blocks are not lost. The first byte of the area, 237568, is byte 40960 of row 3,
                // which for index 0 is volume byte 393216 + 40960 = 434176.
                lost[row * 2 * blockSize + index * blockSize + i] =
                    holder != 0 && at >= unfinished.begin && at < unfinished.end;
            }
        }
    }

    for (const bool imagedWithHoles : {false, true}) {
        SCOPED_TRACE(imagedWithHoles ? "member 2 with its mapfile" : "member 2 whole");
        const std::string mountPoint = folder.file(imagedWithHoles ? "mnt-imaged" : "mnt");
        fs::create_directory(mountPoint);
        Unmount unmount(mountPoint);
        std::vector<std::string> options{"--level", "5"};
        std::vector<std::string> images{paths[0], failing.path(), paths[2]};
        if (imagedWithHoles) {
            images[2] = imagedPath;
            // The part before '=' is the path exactly as it stands in the list of images, since a
            // mapfile for a name that is none of the members is refused.
            options.insert(options.end(), {"--member-mapfile", imagedPath + "=" + mapfile});
        }
        // Written again in each round, because the round before removed it at its end, and before
        // the mount starts, so mounting has to succeed with member 1 already failing.
        join::test::writeFile(trigger, {});
        const Finished mounted = run(mountCommand("64K", 0, images, mountPoint, options));
        ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
        const int fd = ::open((mountPoint + "/joined.img").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);

        int failures = 0;
        for (std::int64_t at = 0; at < static_cast<std::int64_t>(volume.size()); at += 16384) {
            const Got got = readAt(fd, at, 16384);
            // Reads are a quarter of a block long, and one lost byte is enough to fail a read. In
            // row 3 the area starts at byte 40960 of the block, so the read at 32768 must fail
            // although its first half could be had, and so must the one at 49152. In row 4 the
            // read at 0 fails.
            if (imagedWithHoles && std::any_of(lost.begin() + at, lost.begin() + at + 16384,
                                               [](bool gone) { return gone; })) {
                EXPECT_EQ(got.error, EIO) << "read at " << at;
                ++failures;
            } else {
                EXPECT_EQ(got.error, 0) << "read at " << at;
                EXPECT_EQ(got.bytes, slice(volume, at, 16384)) << "read at " << at;
            }
        }
        // Keeps the loop honest both ways: with the mapfile some reads must have met the lost
        // area, and with member 2 whole none may have.
        EXPECT_EQ(failures > 0, imagedWithHoles);

        // Once member 1 reads again, member 2's unfinished area is rebuilt
        // from it: nothing was kept as failed.
        fs::remove(trigger);
        const Got all = readAt(fd, 0, volume.size());
        EXPECT_EQ(all.error, 0);
        EXPECT_EQ(all.bytes, volume);
        ::close(fd);
    }
}

// The layout left to the detection: members of an ext4 volume given out of
// order, behind a metadata area of their own.
TEST(MountedFileSystem, BlockSizeAutoFindsTheLayoutAndMountsTheVolumeAsItWas)
{
    SKIP_WITHOUT_FUSE();
    if (!detect::test::canMake("ext4")) {
        GTEST_SKIP() << "mke2fs is missing";
    }
    TempDir folder;
    const auto volume = detect::test::makeVolume("ext4", 48, folder.path());
    // The four members are handed over in the order 2, 0, 3, 1 with 1 MiB in front of their data.
    // The command below names neither the order nor the offset, so the detection has to find both
    // as well as the block size.
    const std::vector<std::string> shuffled = detect::test::writeMembersInOrder(
        *volume, {2, 0, 3, 1}, 64 * 1024, 1024 * 1024, folder.path());
    const std::string mountPoint = folder.file("mnt");
    fs::create_directory(mountPoint);
    Unmount unmount(mountPoint);
    std::vector<std::string> args{MountProgram, "-b", "auto"};
    args.insert(args.end(), shuffled.begin(), shuffled.end());
    args.push_back(mountPoint);
    const Finished mounted = run(args);
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    EXPECT_NE(mounted.err.find("Layout found"), std::string::npos) << mounted.err;
    // The joined image is the volume, up to the zeros that fill its last
    // stripe where the volume ends inside it.
    const Bytes joined = join::test::readFile(mountPoint + "/joined.img");
    // Has to stop the test when it fails: the std::equal below is given no end for `joined` and
    // reads as many bytes from it as the volume has.
    ASSERT_GE(joined.size(), static_cast<std::size_t>(volume->size()));
    EXPECT_TRUE(std::equal(volume->data(), volume->data() + volume->size(), joined.begin()))
        << "the mounted image differs from the volume";
    EXPECT_TRUE(std::all_of(joined.begin() + volume->size(), joined.end(),
                            [](unsigned char byte) { return byte == 0; }));
}

// Members of an ext4 volume given out of order with their block size: the
// structures show the order, so nothing is mounted; --as-given mounts them
// as given.
TEST(MountedFileSystem, ALayoutTheStructuresContradictIsMountedOnlyAsGiven)
{
    SKIP_WITHOUT_FUSE();
#ifdef QUILL_SANITIZED
    GTEST_SKIP() << "the check has a few seconds to read the members, which a sanitized build "
                    "does not keep to; the plain build runs this";
#endif
    if (!detect::test::canMake("ext4")) {
        GTEST_SKIP() << "mke2fs is missing";
    }
    TempDir folder;
    const auto volume = detect::test::makeVolume("ext4", 48, folder.path());
    // Position j in the list given to the mount holds member order[j] of the volume. The expected
    // bytes below are built from this same list.
    const std::vector<std::size_t> order{2, 0, 3, 1};
    const std::int64_t block = 64 * 1024;
    const std::vector<std::string> shuffled =
        detect::test::writeMembersInOrder(*volume, order, block, 0, folder.path());
    const std::string mountPoint = folder.file("mnt");
    fs::create_directory(mountPoint);
    Unmount unmount(mountPoint);

    // The block size and offset given here are right and just the order is wrong, so the refusal
    // with code 3 rests on the order of the members.
    const Finished refused = run(mountCommand("64K", 0, shuffled, mountPoint));
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    EXPECT_FALSE(isMounted(mountPoint));
    EXPECT_NE(refused.err.find("quillomere-mount: the data show another layout than the one "
                               "given (confidence "),
              std::string::npos)
        << refused.err;
    // The proposed command has to list the files by their place in the volume, member0 to member3,
    // and not in the order given, and to end with the mount point and a newline, so that it can be
    // run as printed.
    EXPECT_NE(refused.err.find("With the layout found:\n  quillomere-mount -b 64K " +
                               folder.file("member0.img") + " " + folder.file("member1.img") +
                               " " + folder.file("member2.img") + " " +
                               folder.file("member3.img") + " " + mountPoint + "\n"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("give --as-given to mount as given"), std::string::npos)
        << refused.err;

    // Uses the same mount point again, which works because the refused run left nothing mounted
    // there.
    const Finished mounted = run(mountCommand("64K", 0, shuffled, mountPoint, {"--as-given"}));
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    // Stripe k holds, in the order given, block k of each member: block
    // 4k + order[j] of the volume.
    Bytes expected;
    // Counts whole stripes of 4 * 64 KiB = 262144 bytes; a rest of the volume behind them would
    // not be part of the expected bytes.
    const std::int64_t stripes = volume->size() / (block * 4);
    for (std::int64_t k = 0; k < stripes; ++k) {
        for (const std::size_t member : order) {
            // For k = 1 and the first member given, 2, this is block 4 + 2 = 6 of the volume,
            // 393216 bytes in.
            const std::uint8_t* from =
                volume->data() + (k * 4 + static_cast<std::int64_t>(member)) * block;
            expected.insert(expected.end(), from, from + block);
        }
    }
    // Compared inside EXPECT_TRUE so that a difference is reported as one line and not as a print
    // of both images.
    EXPECT_TRUE(join::test::readFile(mountPoint + "/joined.img") == expected)
        << "not mounted as given";
}

TEST(MountedFileSystem, AreasOfAnUnreadableMemberFailWithEioAndEverythingElseReadsRight)
{
    SKIP_WITHOUT_FUSE();
    if (const auto why = missingProgram({"nbdfuse", "nbdkit"})) {
        GTEST_SKIP() << *why;
    }
    TempDir folder;
    // Blocks of whole pages, so that what a page of the member behind
    // nbdfuse holds belongs to one block of the joined image.
    const std::size_t blockSize = 64 * 1024;
    // Member 1 has six whole blocks and 4096 bytes, the others ten blocks, so it ends inside a
    // block. Which member a joined byte comes from is therefore taken from expected.origins below
    // and not worked out from block numbers.
    const std::vector<Bytes> members = makeMembers({640 * 1024, 384 * 1024 + 4096, 640 * 1024});
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    const Joined expected = referenceJoin(members, blockSize, 0);

    // Member 1 reaches the mount through nbdkit's error filter, which fails
    // every read of it with EIO while the trigger file exists.
    const std::string trigger = folder.file("fail-now");
    // The member fails from the start, so the mount must come up without being able to read it.
    join::test::writeFile(trigger, {});
    const FailingMember failing(folder.path(), paths[1], "member1.img", trigger);

    const std::string mountPoint = folder.file("mnt");
    fs::create_directory(mountPoint);
    Unmount unmount(mountPoint);
    const Finished mounted =
        run(mountCommand("64K", 0, {paths[0], failing.path(), paths[2]}, mountPoint));
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    const int fd = ::open((mountPoint + "/joined.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);

    // Block by block, then reads that straddle two blocks: those needing a
    // byte of member 1 fail, the others give the join's bytes.
    const auto size = static_cast<std::int64_t>(expected.bytes.size());
    const auto step = static_cast<std::int64_t>(blockSize);
    int failures = 0;
    // Half a block at a time: even steps read one block and odd ones the halves of two neighbours.
    // The read at 32768 takes its first half from member 0 and its second from member 1, and has
    // to fail as a whole.
    for (std::int64_t at = 0; at < size; at += step / 2) {
        const std::int64_t end = std::min(size, at + step);
        const bool needsMember1 =
            std::any_of(expected.origins.begin() + at, expected.origins.begin() + end,
                        [](const Origin& o) { return o.member == 1; });
        const Got got = readAt(fd, at, blockSize);
        if (needsMember1) {
            EXPECT_EQ(got.error, EIO) << "read at " << at;
            ++failures;
        } else {
            EXPECT_EQ(got.error, 0) << "read at " << at;
            EXPECT_EQ(got.bytes, slice(expected.bytes, at, step)) << "read at " << at;
        }
    }
    // A loose lower bound, there to show that the failing branch was taken. Three reads touch each
    // whole block of member 1, so its six whole blocks alone give 18.
    EXPECT_GT(failures, 5);

    // Once the member reads again, so do its areas: nothing was cached as
    // failed, nothing stands in for it.
    fs::remove(trigger);
    const Got all = readAt(fd, 0, expected.bytes.size());
    EXPECT_EQ(all.error, 0);
    EXPECT_EQ(all.bytes, expected.bytes);
    ::close(fd);
}

// How the mount said, once unmounted, that it answered the reads
// (--statistics).
struct ReadCounts {
    // The counts start at -1, which no mount reports, so a log without the statistics line, or
    // with one that matches just in part, fails the checks for exact counts instead of passing as
    // zeros.
    long long spliced = -1;
    long long copied = -1;
    // Part of `copied`, not beside it: the line gives it in brackets after that count.
    long long copiedAfterSplice = -1;
    long long failed = -1;
    long long splicedBytes = -1;
    long long madeBytes = -1;
};

ReadCounts countsIn(const std::string& log)
{
    ReadCounts counts;
    const std::size_t at = log.find("quillomere-mount: reads: ");
    if (at != std::string::npos) {
        // The text has to match the mount's line word for word. sscanf stops at the first
        // difference and leaves the counts after it at -1.
        std::sscanf(log.c_str() + at,
                    "quillomere-mount: reads: %lld spliced, %lld copied (%lld after a failed "
                    "splice), %lld failed; bytes spliced: %lld, made in memory beside them: %lld",
                    &counts.spliced, &counts.copied, &counts.copiedAfterSplice, &counts.failed,
                    &counts.splicedBytes, &counts.madeBytes);
    }
    return counts;
}

// The mount in the foreground, counting how it answers reads, with its log.
class CountingMount {
public:
    // The folder is made inside the initializer list, through makeFolder, so that it exists before
    // m_unmount is built from it. The mount itself starts in the body, once the members it relies
    // on are there.
    CountingMount(const TempDir& folder, const std::string& block,
                  const std::vector<std::string>& images, const std::vector<std::string>& options)
        : m_mountPoint(folder.file("mnt")), m_log(folder.file("mount.log")),
          m_unmount(makeFolder(m_mountPoint))
    {
        // "-f" keeps the serving process as the direct child, so that its exit code and its log
        // can be had. "--as-given" keeps the check of the layout from refusing the members.
        std::vector<std::string> all{"-f", "--statistics", "--as-given"};
        all.insert(all.end(), options.begin(), options.end());
        m_mount = std::make_unique<Background>(mountCommand(block, 0, images, m_mountPoint, all),
                                               m_log);
    }

    bool mounted() { return waitForMount(m_mountPoint, &m_mount->process()); }
    std::string image() const { return m_mountPoint + "/joined.img"; }
    // Unmounts; the mount's exit code, and its log in `log`.
    int unmount(std::string& log)
    {
        // The order matters: unmounting makes the foreground process end, the statistics are
        // written at that end, and so the log is read only after wait() has returned.
        run({"fusermount3", "-u", m_mountPoint});
        const int exitCode = m_mount->process().wait();
        const Bytes bytes = join::test::readFile(m_log);
        log.assign(bytes.begin(), bytes.end());
        return exitCode;
    }

private:
    static const std::string& makeFolder(const std::string& path)
    {
        fs::create_directory(path);
        return path;
    }

    // The order of these members is part of the design: m_mountPoint has to be built before
    // m_unmount, which is made from it, and on destruction m_mount goes first and m_unmount after
    // it.
    std::string m_mountPoint;
    std::string m_log;
    Unmount m_unmount;
    std::unique_ptr<Background> m_mount;
};

// What `dd` reads of `image`: `length` bytes from `position` on.
Bytes readWithDd(const std::string& image, std::int64_t position, std::int64_t length)
{
    // Reads of up to 1 MiB go out as a single dd block and longer ones in blocks of 1 MiB; 2 MiB +
    // 12345 bytes take two blocks and a short third. The flags below make skip and count mean
    // bytes, not blocks, and have dd fill a block from several short reads.
    const std::int64_t block = std::min<std::int64_t>(length, 1024 * 1024);
    const Finished read = run({"dd", "if=" + image, "bs=" + std::to_string(block),
                               "skip=" + std::to_string(position),
                               "count=" + std::to_string(length),
                               "iflag=skip_bytes,count_bytes,fullblock", "status=none"});
    // Empty bytes stand for a failed dd. The callers' reads start before the end of the image, so
    // the expected bytes are not empty and the failure shows as a difference.
    if (read.exitCode != 0) {
        return {};
    }
    return Bytes(read.out.begin(), read.out.end());
}

struct ReaderCase {
    std::string what;
    std::vector<std::string> options;
    std::string block;
    // The members' bytes, and the joined image they make.
    std::vector<Bytes> (*members)();
    std::optional<std::size_t> missing;
    bool spliced; // whether reads are answered from the members' files
    bool made;    // whether bytes are made in memory beside them
    // GoogleTest finds this through the type's namespace and prints the name of the row instead of
    // the raw bytes of the struct.
    friend void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.what; }
};

class ConcurrentReaders : public testing::TestWithParam<ReaderCase> {};

// dd reads at odd places, of a few bytes up to several blocks across their
// ends, by one reader and by four at once, give the join's bytes; the
// mount says which way it answered them.
TEST_P(ConcurrentReaders, GetTheJoinsBytesAndTheMountSaysHowItAnswered)
{
    SKIP_WITHOUT_FUSE();
    const ReaderCase& c = GetParam();
    TempDir folder;
    std::vector<std::string> images = writeMembers(folder.path(), c.members());
    if (c.missing) {
        fs::remove(images[*c.missing]);
        images[*c.missing] = "missing";
    }
    // The expected bytes come from the join program with the same options and images as the mount,
    // so a row with a missing member or with parity needs no reference of its own.
    std::vector<std::string> join{JoinProgram, "-q", "--as-given", "-b", c.block, "-o",
                                  folder.file("joined-by-join.img")};
    join.insert(join.end(), c.options.begin(), c.options.end());
    join.insert(join.end(), images.begin(), images.end());
    const Finished joined = run(join);
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    const Bytes expected = join::test::readFile(folder.file("joined-by-join.img"));
    const auto size = static_cast<std::int64_t>(expected.size());

    CountingMount mount(folder, c.block, images, c.options);
    ASSERT_TRUE(mount.mounted());
    // From a single byte over a little more than a page, one block, and one block and a page, up
    // to several MiB. The short ones are answered as copies; the long ones cover whole blocks that
    // can be spliced.
    const std::vector<std::int64_t> lengths{1,      5000,    65536,  65536 + 4096,
                                            300000, 1 << 20, 3 << 20, (2 << 20) + 12345};
    for (const int readers : {1, 4}) {
        std::vector<std::thread> threads;
        // One string for each reader, sized before the threads start, so that they note their
        // mismatches without a lock. The main thread looks at them after joining the readers.
        std::vector<std::string> wrong(static_cast<std::size_t>(readers));
        for (int r = 0; r < readers; ++r) {
            threads.emplace_back([&, r] {
                std::mt19937_64 random(static_cast<std::uint64_t>(readers * 10 + r));
                std::uniform_int_distribution<std::int64_t> position(0, size - 1);
                // Goes through the eight lengths twice. Starting at `r` makes readers that run
                // together ask for different lengths: reader 0 begins with 1 byte, reader 3 with
                // 69632.
                for (std::size_t i = 0; i < 2 * lengths.size(); ++i) {
                    const std::int64_t at = position(random);
                    const std::int64_t length = lengths[(i + static_cast<std::size_t>(r)) %
                                                        lengths.size()];
                    if (readWithDd(mount.image(), at, length) != slice(expected, at, length)) {
                        wrong[static_cast<std::size_t>(r)] +=
                            std::to_string(length) + " at " + std::to_string(at) + "; ";
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(wrong, std::vector<std::string>(static_cast<std::size_t>(readers)))
            << readers << " readers";
    }
    EXPECT_EQ(join::test::readFile(mount.image()), expected);

    std::string log;
    EXPECT_EQ(mount.unmount(log), 0) << log;
    const ReadCounts counts = countsIn(log);
    // The counts start at -1, so this also fails when the log has no statistics line. That matters
    // for the checks below, where -1 > 0 is false and would suit a row that expects no splices.
    EXPECT_EQ(counts.failed, 0) << log;
    EXPECT_EQ(counts.copiedAfterSplice, 0) << log;
    // Reads of a page or less are copied whatever the layout.
    EXPECT_GT(counts.copied, 0) << log;
    // Checked both ways: a row that expects splices must show some, and one that does not, such as
    // blocks of 512, must show none. Right bytes alone would not tell a splice from a copy.
    EXPECT_EQ(counts.spliced > 0, c.spliced) << log;
    EXPECT_EQ(counts.splicedBytes > 0, c.spliced) << log;
    EXPECT_EQ(counts.madeBytes > 0, c.made) << log;
}

// Twenty-four rows of three data blocks, 4.5 MiB of volume over four members. The rows that use it
// name no --layout, and this rotation need not be the default one: the expected bytes come from
// the join program under the same options, not from the volume.
std::vector<Bytes> parityMembers()
{
    return quill::test::stripeWithParity(memberBytes(24 * 3 * 65536, 41), 4, 65536,
                                         quill::test::parityRotations()[0].second);
}

// The last two values of a row tell how reads are answered. Equal members of 64 KiB blocks are
// spliced with nothing made in memory. A member that ends at 2 MiB + 4097, one byte past a page,
// or one that is missing, adds bytes that no file can supply. Blocks of 512 are not spliced.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ConcurrentReaders,
    testing::Values(
        ReaderCase{"striped 64K",
                   {},
                   "64K",
                   [] { return makeMembers({3 << 20, 3 << 20, 3 << 20}); },
                   std::nullopt,
                   true,
                   false},
        ReaderCase{"striped 64K a member shorter",
                   {},
                   "64K",
                   [] { return makeMembers({3 << 20, (2 << 20) + 4097, 3 << 20}); },
                   std::nullopt,
                   true,
                   true},
        ReaderCase{"striped 512",
                   {},
                   "512",
                   [] { return makeMembers({2 << 20, 2 << 20, 2 << 20}); },
                   std::nullopt,
                   false,
                   false},
        ReaderCase{"parity 64K", {"-l", "5"}, "64K", parityMembers, std::nullopt, true, false},
        ReaderCase{"parity 64K a member missing", {"-l", "5"}, "64K", parityMembers, 2, true,
                   true}),
    [](const testing::TestParamInfo<ReaderCase>& row) {
        return join::test::caseName(row.param.what);
    });

struct FailingCase {
    std::string what;
    std::vector<std::string> options;
    std::vector<Bytes> (*members)();
    // The joined image, from the members.
    Bytes (*joined)(const std::vector<Bytes>& members);
    // Decides the outcome: true means that no read may fail, false that at least one must.
    bool rebuilt; // whether parity stands in for the failing member
    friend void PrintTo(const FailingCase& c, std::ostream* os) { *os << c.what; }
};

class MemberFailingUnderASplice : public testing::TestWithParam<FailingCase> {};

// A member whose reads fail (nbdkit's error filter behind nbdfuse) fails the
// splice of a read before anything of it is sent: the read is then answered
// as a copy, which fails it with EIO and logs it as always, or with parity
// rebuilds the member's bytes from the rest of their rows.
TEST_P(MemberFailingUnderASplice, FailsTheReadWithEioAndItsLogOrRebuildsIt)
{
    SKIP_WITHOUT_FUSE();
    if (const auto why = missingProgram({"nbdfuse", "nbdkit"})) {
        GTEST_SKIP() << *why;
    }
    const FailingCase& c = GetParam();
    TempDir folder;
    const std::vector<Bytes> members = c.members();
    const Bytes expected = c.joined(members);
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    const std::string trigger = folder.file("fail-now");
    join::test::writeFile(trigger, {});
    const FailingMember failing(folder.path(), paths[1], "member1.img", trigger);
    std::vector<std::string> images = paths;
    images[1] = failing.path();
    CountingMount mount(folder, "64K", images, c.options);
    ASSERT_TRUE(mount.mounted());

    const int fd = ::open(mount.image().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Whole blocks, each one piece of one member.
    const std::int64_t block = 65536;
    std::vector<std::int64_t> failedAt;
    // Block by block, so a read needs one member and either succeeds or fails for it. In the
    // striped row the image has 30 blocks, and the ten of member 1 are those at 1, 4, 7 and so on
    // up to 28.
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(expected.size()); at += block) {
        const Got got = readAt(fd, at, block);
        if (got.error != 0) {
            EXPECT_EQ(got.error, EIO) << "read at " << at;
            failedAt.push_back(at);
        } else {
            EXPECT_EQ(got.bytes, slice(expected, at, block)) << "read at " << at;
        }
    }
    ::close(fd);
    EXPECT_EQ(failedAt.empty(), c.rebuilt);

    std::string log;
    EXPECT_EQ(mount.unmount(log), 0) << log;
    const ReadCounts counts = countsIn(log);
    // The healthy members must still be spliced: the failing one may not turn splicing off for the
    // whole mount.
    EXPECT_GT(counts.spliced, 0) << log;
    EXPECT_GT(counts.copiedAfterSplice, 0) << log;
    // Holds because a pread of one block reaches the mount as one read, and readAt stops at the
    // first error instead of asking again. Reading in other sizes could change how the two counts
    // relate.
    EXPECT_EQ(counts.failed, static_cast<long long>(failedAt.size())) << log;
    for (const std::int64_t at : failedAt) {
        EXPECT_NE(log.find("quillomere-mount: read of 65536 bytes at " + std::to_string(at) +
                           " failed: "),
                  std::string::npos)
            << log;
    }
}

// The `joined` function of the parity row ignores the members and makes the volume again, so both
// of its calls of memberBytes have to keep the same arguments. Its 8 * 2 * 65536 bytes are eight
// whole rows, which need no padding.
INSTANTIATE_TEST_SUITE_P(
    Levels, MemberFailingUnderASplice,
    testing::Values(
        FailingCase{"striped",
                    {},
                    [] { return makeMembers({640 * 1024, 640 * 1024, 640 * 1024}); },
                    [](const std::vector<Bytes>& members) {
                        return referenceJoin(members, 65536, 0).bytes;
                    },
                    false},
        FailingCase{"parity",
                    {"-l", "5"},
                    [] {
                        return quill::test::stripeWithParity(
                            memberBytes(8 * 2 * 65536, 29), 3, 65536,
                            quill::test::parityRotations()[2].second);
                    },
                    [](const std::vector<Bytes>&) { return memberBytes(8 * 2 * 65536, 29); },
                    true}),
    [](const testing::TestParamInfo<FailingCase>& row) {
        return join::test::caseName(row.param.what);
    });

TEST(MountCommand, InTheForegroundCtrlCUnmountsAndEnds)
{
    SKIP_WITHOUT_FUSE();
    TempDir folder;
    const std::vector<Bytes> members = makeMembers({8192, 8192});
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    const std::string mountPoint = folder.file("mnt");
    fs::create_directory(mountPoint);
    Unmount unmount(mountPoint);
    std::vector<std::string> args = mountCommand("512", 0, paths, mountPoint);
    // Right behind the program's name, so that it stands before the images and the mount point.
    args.insert(args.begin() + 1, "-f");
    Background mount(args, folder.file("mount.log"));
    // The signal has to wait until the mount is up; one that comes earlier is what
    // SignalWhileMounting covers.
    ASSERT_TRUE(waitForMount(mountPoint, &mount.process()));
    EXPECT_EQ(join::test::readFile(mountPoint + "/joined.img"),
              referenceJoin(members, 512, 0).bytes);

    mount.process().sendSignal(SIGINT);
    // An interrupt is an ordinary way to end the mount, so the exit code is 0. Waiting first makes
    // sure the process is gone before the mount point is looked at.
    EXPECT_EQ(mount.process().wait(), 0);
    EXPECT_FALSE(isMounted(mountPoint));
}

struct EarlySignal {
    std::string what;
    int signal;
    bool foreground;
    friend void PrintTo(const EarlySignal& early, std::ostream* os) { *os << early.what; }
};

class SignalWhileMounting : public testing::TestWithParam<EarlySignal> {};

// A signal that lands once the file system is mounted but before it is
// served ends the program as one while it serves does: the mount is undone
// rather than left behind with no one to answer it.
TEST_P(SignalWhileMounting, UndoesTheMountInsteadOfLeavingItStale)
{
    SKIP_WITHOUT_FUSE();
    const EarlySignal& early = GetParam();
    TempDir folder;
    const std::vector<std::string> paths = writeMembers(folder.path(), makeMembers({8192, 8192}));
    const std::string mountPoint = folder.file("mnt");
    fs::create_directory(mountPoint);
    Unmount unmount(mountPoint);
    // `env` sets these variables for the mount alone and then becomes that program, so the test
    // process is not touched by the preloaded library and the exit code is the mount's own.
    std::vector<std::string> args{"env", "LD_PRELOAD=" QUILL_SIGNAL_WHILE_MOUNTING,
                                  // A sanitized build wants its runtime loaded first.
                                  "ASAN_OPTIONS=verify_asan_link_order=0",
                                  "QUILL_TEST_SIGNAL_AT_DAEMONIZE=" +
                                      std::to_string(early.signal)};
    const std::vector<std::string> mount = mountCommand("512", 0, paths, mountPoint);
    args.insert(args.end(), mount.begin(), mount.end());
    if (early.foreground) {
        // Counts back from the end because the words for `env` stand in front. There are four of
        // them and six for the mount, so the position is 10 - 6 + 1 = 5, right behind the
        // program's name at 4.
        args.insert(args.end() - static_cast<std::ptrdiff_t>(mount.size()) + 1, "-f");
    }

    const Finished finished = run(args);

    EXPECT_EQ(finished.exitCode, 0) << finished.err;
    // In the background the served process undoes the mount after its
    // parent has ended.
    for (int i = 0; i < 1000 && isMounted(mountPoint); ++i) {
        // Polls for up to 1000 * 10 ms, ten seconds, and leaves the loop as soon as the mount is
        // gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(isMounted(mountPoint));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileMounting,
                         testing::Values(EarlySignal{"interrupt", SIGINT, true},
                                         EarlySignal{"terminate", SIGTERM, true},
                                         EarlySignal{"hang up", SIGHUP, true},
                                         EarlySignal{"terminate in the background", SIGTERM,
                                                     false}),
                         [](const testing::TestParamInfo<EarlySignal>& row) {
                             return join::test::caseName(row.param.what);
                         });

// The detection's progress line, shown on a terminal once the work takes a
// second, names the program that runs it. The members read slowly (nbdkit's
// delay filter behind nbdfuse), so that it takes that second.
TEST(MountCommand, TheDetectionProgressLineNamesTheMount)
{
    SKIP_WITHOUT_FUSE();
    if (const auto why = missingProgram({"nbdkit", "nbdfuse"})) {
        GTEST_SKIP() << *why;
    }
    TempDir folder;
    const std::vector<std::string> paths =
        writeMembers(folder.path(), makeMembers({1 << 20, 1 << 20}));
    // These vectors are declared before `unmount` further down, so the joined mount is let go
    // before the disks it reads from. Between the two, the servers are destroyed before the
    // unmounts.
    std::vector<std::unique_ptr<Unmount>> unmounts;
    std::vector<std::unique_ptr<Background>> servers;
    std::vector<std::string> slow;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string disk = folder.file("slow" + std::to_string(i));
        fs::create_directory(disk);
        unmounts.push_back(std::make_unique<Unmount>(disk));
        // Each member gets a server and a folder of its own, where it appears as "disk". The delay
        // filter holds back reads by 300 ms, so a handful of reads one after another is enough to
        // pass the second.
        servers.push_back(std::make_unique<Background>(
            std::vector<std::string>{"nbdfuse", "-r", disk + "/disk", "--command", "nbdkit", "-s",
                                     "--filter=delay", "file", paths[i], "rdelay=300ms"},
            folder.file("nbdfuse" + std::to_string(i) + ".log")));
        ASSERT_TRUE(waitForMount(disk, &servers.back()->process()));
        slow.push_back(disk + "/disk");
    }
    const std::string mountPoint = folder.file("mnt");
    fs::create_directory(mountPoint);
    Unmount unmount(mountPoint);

    int master = -1;
    int terminal = -1;
    // A pseudo-terminal is needed because the progress line is shown just on a terminal; with a
    // pipe or a file in its place there would be nothing to check.
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    std::string said;
    int exitCode = -1;
    {
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        cli::test::Process mount(mountCommand("auto", 0, slow, mountPoint), out, terminal);
        ::close(out);
        ::close(terminal);
        // Read while it runs, so that a full terminal cannot stall it; the
        // read fails once the program has closed its end.
        char buffer[4096];
        ssize_t count = 0;
        // On Linux, reading the master side fails once no process holds the other side open. The
        // test has closed its own copy of `terminal` above for that reason; with it open, this
        // loop would not end after the mount has.
        while ((count = ::read(master, buffer, sizeof buffer)) > 0) {
            said.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(master);
        exitCode = mount.wait();
    }

    // The members hold no layout that can be decided, so the run ends with code 3 and mounts
    // nothing. The progress line has been shown by then.
    EXPECT_EQ(exitCode, 3) << said;
    // A carriage return and the sequence that clears to the end of the line come before the name,
    // which tells the progress line from ordinary messages.
    EXPECT_NE(said.find("\r\033[Kquillomere-mount: "), std::string::npos) << said;
    EXPECT_EQ(said.find("quillomere-join:"), std::string::npos) << said;
}

struct Refusal {
    std::string what;
    std::vector<std::string> options; // before the images
    int images;                       // how many of the two good ones
    std::string extraImage;           // "missing" for a name that does not exist
    std::string mountPoint;           // "empty", "full", "file", "missing"
    int exitCode;
    std::string message;
    // Placed after the images and before the mount point. The word "missing" here stands for a
    // lost member, while extraImage "missing" adds the path of a file that does not exist. The
    // default lets rows leave this out.
    std::vector<std::string> words = {}; // members given as they are, after the images
};

class MountRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(MountRefusal, ExitsWithItsCodeAndAMessageAndMountsNothing)
{
    SKIP_WITHOUT_FUSE();
    const Refusal& refusal = GetParam();
    TempDir folder;
    const std::vector<std::string> good = writeMembers(folder.path(), makeMembers({4096, 4096}));
    std::vector<std::string> args{MountProgram};
    args.insert(args.end(), refusal.options.begin(), refusal.options.end());
    // Takes the first `images` of the two good members, so a row with 1 leaves the command one
    // image short.
    args.insert(args.end(), good.begin(), good.begin() + refusal.images);
    if (refusal.extraImage == "missing") {
        args.push_back(folder.file("missing.img"));
    }
    args.insert(args.end(), refusal.words.begin(), refusal.words.end());
    const std::string mountPoint = folder.file("mnt");
    // A row with "missing" gets nothing made at this path, neither here nor below. "full" needs
    // the folder first and then a file inside it, while "file" puts a file in the folder's place.
    if (refusal.mountPoint == "empty" || refusal.mountPoint == "full") {
        fs::create_directory(mountPoint);
    }
    if (refusal.mountPoint == "full") {
        join::test::writeFile(mountPoint + "/kept.txt", {'k'});
    }
    if (refusal.mountPoint == "file") {
        join::test::writeFile(mountPoint, {'f'});
    }
    args.push_back(mountPoint);

    Unmount unmount(mountPoint);
    const Finished finished = run(args);
    EXPECT_EQ(finished.exitCode, refusal.exitCode) << finished.err;
    EXPECT_NE(finished.err.find(refusal.message), std::string::npos) << finished.err;
    EXPECT_FALSE(isMounted(mountPoint));
    // A refused mount must also leave what was in the folder untouched.
    if (refusal.mountPoint == "full") {
        EXPECT_TRUE(fs::exists(mountPoint + "/kept.txt"));
    }
}

// Code 2 is for a command line that cannot be right, 1 for members or mount points that turn out
// unusable, and 3 for a detection that decides nothing. The good members are 4096 bytes long, so
// an offset of 4K leaves nothing to join. Rows about parity add "missing" where they need a third
// member, so that the refusal is about the cause named and not about too few members.
const std::vector<Refusal> refusals{
    {"block size not a size", {"-b", "3X"}, 2, "", "empty", 2, "block size \"3X\" is not a size"},
    {"block size missing", {}, 2, "", "empty", 2, "--block is required"},
    {"block size auto on data that decides nothing", {"-b", "auto"}, 2, "", "empty", 3,
     "quillomere-mount: no layout decided, nothing mounted"},
    {"negative offset", {"-b", "512", "--offset", "-5"}, 2, "", "empty", 2, "offset \"-5\""},
    {"timeout empty", {"-b", "512", "--timeout", ""}, 2, "", "empty", 2,
     "timeout \"\" is not a number of seconds"},
    {"unknown option", {"-b", "512", "--write"}, 2, "", "empty", 2, "--write"},
    {"one image", {"-b", "512"}, 1, "", "empty", 2, "at least two images and a mount point"},
    {"image missing", {"-b", "512"}, 2, "missing", "empty", 1, "Unable to open file \""},
    {"mount point not empty", {"-b", "512"}, 2, "", "full", 1, "is not empty"},
    {"mount point a file", {"-b", "512"}, 2, "", "file", 1, "is not a folder"},
    {"mount point missing", {"-b", "512"}, 2, "", "missing", 1, "No such file or directory"},
    {"offset past the members' end", {"-b", "512", "--offset", "4K"}, 2, "", "empty", 1,
     "has nothing after the offset of 4096 bytes: there is nothing to join"},
    {"level unknown", {"-b", "512", "-l", "7"}, 2, "", "empty", 2,
     "not a level this program joins: 7 (0, 1, 4, 5, 6 or 10)"},
    {"level not joined yet", {"-b", "512", "-l", "linear"}, 2, "", "empty", 2,
     "level linear is linear (the members one after another), which this program does not join "
     "yet"},
    {"parity layout unknown", {"-b", "512", "-l", "5", "--layout", "diagonal"}, 2, "", "empty", 2,
     "not a parity layout: diagonal", {"missing"}},
    {"parity layout without level 5", {"-b", "512", "--layout", "ls"}, 2, "", "empty", 2,
     "--layout goes with --level 5"},
    {"level 5 with two members", {"-b", "512", "--level", "5"}, 2, "", "empty", 2,
     "a RAID-5 array has at least three members; 2 given"},
    {"two members missing", {"-b", "512", "-l", "5"}, 2, "", "empty", 2,
     "only one member can be missing", {"missing", "missing"}},
    {"member mapfile for no member", {"-b", "512", "--member-mapfile", "other.img=other.map"}, 2,
     "", "empty", 2, "which is none of the members"},
    {"member mapfile without its image", {"-b", "512", "--member-mapfile", "other.map"}, 2, "",
     "empty", 2, "a member mapfile is given as IMAGE=MAPFILE"},
    {"member mapfile for the missing member",
     {"-b", "512", "-l", "5", "--member-mapfile", "missing=other.map"}, 2, "", "empty", 2,
     "which is none of the members", {"missing"}},
    {"level with block size auto", {"-b", "auto", "-l", "5"}, 2, "", "empty", 2,
     "-b auto finds the level and the layout too"},
};

INSTANTIATE_TEST_SUITE_P(Causes, MountRefusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal>& row) {
                             return join::test::caseName(row.param.what);
                         });

} // namespace
} // namespace quill::view::test
