// What quillomere-join must never write: a member, or any file whose bytes
// a member reaches through another name, a file system, or the program's own
// mount; the output and the mapfile alike, and refused before either is
// created. Runs the real executables on real loop devices, kernel mounts and
// FUSE mounts, each undone on every path out.

#include "Programs.h"
#include "tests/join/LoopDevice.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quill::cli::test {
namespace {

namespace fs = std::filesystem;
using quill::test::TempFolder;
using view::test::Finished;
using view::test::fuseUnavailable;
using view::test::isMounted;
using view::test::missingProgram;
using view::test::run;
using view::test::Unmount;

// The paths of both executables are fixed at build time by macros, so a test runs the programs of
// its own build and not whatever the search path offers.
const std::string JoinProgram = QUILL_JOIN_PROGRAM;
const std::string MountProgram = QUILL_MOUNT_PROGRAM;
// 262144 bytes: four of the 64K blocks that each run here asks for with -b, and 512 whole sectors,
// so a loop device over a member has every byte of it.
constexpr std::size_t MemberBytes = 256 * 1024;
// The size of a file system image that is a member.
constexpr std::size_t BigBytes = 8 * 1024 * 1024;

// The same count and seed give the same bytes every time, since the standard fixes the engine's
// sequence. The tests rely on this: they call it again with the old seed to get the expected
// content instead of keeping a copy. Files that must differ need different seeds.
std::string randomBytes(std::size_t count, std::uint64_t seed)
{
    std::mt19937_64 engine(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
        // Keeps the low eight bits of each 64-bit number, so one engine step makes one byte.
        byte = static_cast<char>(engine());
    }
    return bytes;
}

// Replaces whatever the file held. A failure throws, which ends the test as failed, so a refusal
// is never judged against a half-made setup.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream buffers, so an error such as a full disk may first show when it is flushed. A
    // file that could not be opened ends up here too, because the stream has then failed already.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A file that cannot be opened reads as an empty string, not as an error. A comparison with
// expected bytes that are not empty therefore also fails when the file has gone.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The last line of `text`, its line end included: what follows any warnings
// about the members' sizes.
std::string lastLine(const std::string& text)
{
    // The search starts at the last but one character to step over the closing line end: in
    // "a\nb\n" it starts at index 2, finds the break at 1 and leaves "b\n". The size test keeps
    // size() - 2 from wrapping round on texts of less than two characters; a text of one line
    // comes back whole.
    const auto end = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    return end == std::string::npos ? text : text.substr(end + 1);
}

// Looks at the name itself and does not follow a link, so a symbolic link to nothing counts as
// there. Any failure of lstat counts as absent.
bool exists(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// `text` with every "@" made the folder's path and a slash, and every "LOOP"
// the loop device's path.
std::string expand(std::string text, const TempFolder& folder, const std::string& loop = {})
{
    for (std::size_t at = 0; (at = text.find('@', at)) != std::string::npos;) {
        text.replace(at, 1, folder.path() + "/");
        // Steps over the inserted path, so an "@" inside the folder's own name is not expanded
        // again, which would never end.
        at += folder.path().size() + 1;
    }
    // With no loop device the word is simply removed. The search still ends then, although `at`
    // does not move, because each round takes four characters out of the text.
    for (std::size_t at = 0; (at = text.find("LOOP", at)) != std::string::npos;) {
        text.replace(at, 4, loop);
        at += loop.size();
    }
    return text;
}

// Keeps the order and number of the texts, which matters because they become program arguments:
// the order of the members decides which of them a message names.
std::vector<std::string> expandAll(const std::vector<std::string>& texts, const TempFolder& folder,
                                   const std::string& loop = {})
{
    std::vector<std::string> expanded;
    for (const std::string& text : texts) {
        expanded.push_back(expand(text, folder, loop));
    }
    return expanded;
}

// Googletest appends this to the suite's name, so the names within one table must be unique and
// made of letters and digits, with no spaces or dashes.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// ---- the mapfile ----

struct MapfileCase {
    const char* name;
    // What is made before the run, besides m0 and m1: an earlier output, a second name "link" for
    // m1, a symbolic link "link" to the output that does not exist yet, or a loop device over m1.
    enum Setup { Nothing, OutputThere, HardLink, DanglingLink, LoopDeviceOverMember } setup;
    // Given after --mapfile once "@" and "LOOP" are expanded. "@./out" becomes the folder's path
    // followed by "/./out", another spelling of the output's path.
    const char* mapfile;
    const char* message; // all of standard error
    // Googletest finds this through the argument's type when it prints a parameter; without it a
    // failing case would be shown as the raw bytes of the struct.
    friend void PrintTo(const MapfileCase& c, std::ostream* os) { *os << c.name; }
};

// A clash with a member is reported under the member's name, even when the mapfile was given as a
// hard link to it; a clash with the output is reported under the mapfile's name as it was typed.
const MapfileCase MapfileCases[] = {
    {"AMember", MapfileCase::Nothing, "@m1", "quillomere-join: \"@m1\": is the mapfile\n"},
    {"TheOutputNotThereYet", MapfileCase::Nothing, "@out",
     "quillomere-join: \"@out\": is the output file\n"},
    {"TheOutputUnderAnotherName", MapfileCase::Nothing, "@./out",
     "quillomere-join: \"@./out\": is the output file\n"},
    {"TheOutputThatIsThere", MapfileCase::OutputThere, "@out",
     "quillomere-join: \"@out\": is the output file\n"},
    {"AHardLinkToAMember", MapfileCase::HardLink, "@link",
     "quillomere-join: \"@m1\": is the mapfile\n"},
    {"ALinkToNothingThatLeadsToTheOutput", MapfileCase::DanglingLink, "@link",
     "quillomere-join: \"@link\": is the output file\n"},
    // A mapfile is replaced whole while the join runs, so no device can be
    // one: the loop device is refused before its bytes are compared.
    {"ALoopDeviceOverAMember", MapfileCase::LoopDeviceOverMember, "LOOP",
     "quillomere-join: \"LOOP\": is not a regular file (a mapfile is replaced whole while the "
     "join runs)\n"},
};

// Holds no state; it ties the parameter type to a suite name of its own, as the other fixtures
// here do.
class Mapfile : public ::testing::TestWithParam<MapfileCase> {};

TEST_P(Mapfile, NamingAMemberOrTheOutputIsRefusedBeforeAnythingIsWritten)
{
    const MapfileCase& c = GetParam();
    TempFolder folder;
    const std::string m0 = folder.file("m0");
    const std::string m1 = folder.file("m1");
    const std::string output = folder.file("out");
    writeFile(m0, randomBytes(MemberBytes, 1));
    writeFile(m1, randomBytes(MemberBytes, 2));
    // Known content for the output that is already there, so that truncating it or writing into it
    // shows in the comparison at the end.
    const std::string previousOutput = "the image of an earlier run";
    if (c.setup == MapfileCase::OutputThere) {
        writeFile(output, previousOutput);
    } else if (c.setup == MapfileCase::HardLink) {
        fs::create_hard_link(m1, folder.file("link"));
    } else if (c.setup == MapfileCase::DanglingLink) {
        // The target is relative and so resolves in the link's own folder. Since "out" is not
        // there, comparing the two files by device and inode cannot work; yet writing through the
        // link would create the output.
        fs::create_symlink("out", folder.file("link"));
    }
    std::string why;
    const bool overLoop = c.setup == MapfileCase::LoopDeviceOverMember;
    // Declared after the folder and so destroyed before it: the device goes before the file under
    // it is removed.
    const auto loop = overLoop ? join::test::LoopDevice::attach(m1, "", why) : std::nullopt;
    // Loop devices need rights that a build machine may not grant. The case is then skipped with
    // the reason and not counted as a failure.
    if (overLoop && !loop) {
        GTEST_SKIP() << why;
    }
    const std::string loopPath = loop ? loop->path() : std::string();

    const Finished result = run({JoinProgram, "-q", "-b", "64K", "-o", output, "--fill-unreadable",
                                 "--mapfile", expand(c.mapfile, folder, loopPath), m0, m1});

    EXPECT_EQ(result.exitCode, 1);
    // The whole of standard error is compared, so an extra warning fails the case just as a wrong
    // message does.
    EXPECT_EQ(result.err, expand(c.message, folder, loopPath));
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both 256 KiB strings of
    // random bytes on a mismatch.
    EXPECT_TRUE(readFile(m0) == randomBytes(MemberBytes, 1)) << "m0 was changed";
    EXPECT_TRUE(readFile(m1) == randomBytes(MemberBytes, 2)) << "m1 was changed";
    if (c.setup == MapfileCase::OutputThere) {
        EXPECT_EQ(readFile(output), previousOutput);
    } else {
        // Covers the dangling link as well: a mapfile written through it would have appeared under
        // this name.
        EXPECT_FALSE(exists(output)) << "the output was created";
    }
}

INSTANTIATE_TEST_SUITE_P(Refused, Mapfile, ::testing::ValuesIn(MapfileCases),
                         caseName<MapfileCase>);

// One run that must be refused before it writes anything.
struct RefusalCase {
    const char* name;
    // Options and members together, in the order they are given. Some cases differ in nothing but
    // that order, and one of the two overlapping names is picked by it.
    std::vector<std::string> arguments; // after -q -b 64K, expanded
    const char* message;                // the last line of standard error
    // Empty where the output is a file that exists before the run; such cases rest on the message
    // and on the content checks their tests make afterwards.
    const char* notCreated;             // a file the run must not make, or empty
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

// Runs the join of `c` and checks that it was refused with its message and
// made nothing.
void expectRefused(const RefusalCase& c, const TempFolder& folder, const std::string& loop = {})
{
    // These come first, so a case's own arguments may end with its members.
    std::vector<std::string> args{JoinProgram, "-q", "-b", "64K"};
    for (const std::string& argument : expandAll(c.arguments, folder, loop)) {
        args.push_back(argument);
    }
    const Finished result = run(args);

    EXPECT_EQ(result.exitCode, 1);
    // Warnings may come before the refusal here, so just the last line is compared; the full text
    // is shown if that fails.
    EXPECT_EQ(lastLine(result.err), expand(c.message, folder, loop)) << result.err;
    // The loop device is not passed on for this name, so it may use "@" but not "LOOP".
    if (*c.notCreated != '\0') {
        EXPECT_FALSE(exists(expand(c.notCreated, folder))) << "a file was created";
    }
}

// ---- a member's mapfile ----

// Often the only record of which bytes of its image are fake: written over,
// the zeros of the image would pass for data. The join only reads it.
struct MemberMapfileCase {
    const char* name;
    // What leads to m1.map besides its own name: "link" as a hard link or a symbolic link, or a
    // loop device over the file.
    enum Setup { Nothing, HardLink, SymbolicLink, LoopDeviceOverIt } setup;
    std::vector<std::string> arguments; // before the members, expanded
    // Just the part after the file's name: the test puts the program's name and "@m1.map" before
    // it and a line end after it, unlike the tables that hold whole messages.
    const char* message;                // the reason given for the mapfile
    friend void PrintTo(const MemberMapfileCase& c, std::ostream* os) { *os << c.name; }
};

// Another spelling, a hard link or a symbolic link gives the same message as the file's own name,
// since all of them lead to one file. A loop device is a different file over the same bytes, so
// its message names the range they share instead.
const MemberMapfileCase MemberMapfileCases[] = {
    {"AsTheOutput",
     MemberMapfileCase::Nothing,
     {"-o", "@m1.map"},
     "is the mapfile of member \"@m1\", only read, not written as the output"},
    {"AsTheOutputUnderAnotherName",
     MemberMapfileCase::Nothing,
     {"-o", "@./m1.map"},
     "is the mapfile of member \"@m1\", only read, not written as the output"},
    {"AsTheOutputThroughAHardLink",
     MemberMapfileCase::HardLink,
     {"-o", "@link"},
     "is the mapfile of member \"@m1\", only read, not written as the output"},
    {"AsTheOutputThroughASymbolicLink",
     MemberMapfileCase::SymbolicLink,
     {"-o", "@link"},
     "is the mapfile of member \"@m1\", only read, not written as the output"},
    {"AsTheOutputThroughALoopDeviceOverIt",
     MemberMapfileCase::LoopDeviceOverIt,
     {"-o", "LOOP"},
     "is the mapfile of member \"@m1\", only read, and overlaps the output \"LOOP\" (the same "
     "bytes on @m1.map from 0 to the end)"},
    {"AsTheMapfile",
     MemberMapfileCase::Nothing,
     {"-o", "@out", "--fill-unreadable", "--mapfile", "@m1.map"},
     "is the mapfile of member \"@m1\", only read, not written as the mapfile"},
    {"AsTheMapfileThroughASymbolicLink",
     MemberMapfileCase::SymbolicLink,
     {"-o", "@out", "--fill-unreadable", "--mapfile", "@link"},
     "is the mapfile of member \"@m1\", only read, not written as the mapfile"},
};

class MemberMapfile : public ::testing::TestWithParam<MemberMapfileCase> {};

TEST_P(MemberMapfile, WrittenOverIsRefusedBeforeAnythingIsWritten)
{
    const MemberMapfileCase& c = GetParam();
    TempFolder folder;
    std::vector<std::string> members;
    for (int i = 0; i < 4; ++i) {
        members.push_back(folder.file("m" + std::to_string(i)));
        writeFile(members.back(), randomBytes(MemberBytes, 40 + i));
    }
    // Two whole sectors, so that a loop device over it has every byte.
    const std::string status = "0 + 1\n0 0x400000 +\n";
    // Pads the comment line with spaces until the file has exactly 1024 bytes. The 12 are the ten
    // characters of the first line, the "#" and the line end after the spaces; the status lines
    // take 19, which leaves 993 spaces. Without whole sectors the loop device would not show the
    // last bytes, and the range in the expected message would differ.
    const std::string map = "# Mapfile\n#" + std::string(1024 - 12 - status.size(), ' ') + "\n" + status;
    const std::string mapPath = folder.file("m1.map");
    writeFile(mapPath, map);
    if (c.setup == MemberMapfileCase::HardLink) {
        fs::create_hard_link(mapPath, folder.file("link"));
    } else if (c.setup == MemberMapfileCase::SymbolicLink) {
        fs::create_symlink("m1.map", folder.file("link"));
    }
    std::string why;
    const bool overLoop = c.setup == MemberMapfileCase::LoopDeviceOverIt;
    const auto loop = overLoop ? join::test::LoopDevice::attach(mapPath, "", why) : std::nullopt;
    if (overLoop && !loop) {
        GTEST_SKIP() << why;
    }
    const std::string loopPath = loop ? loop->path() : std::string();
    // The mapfile is tied to its member as "member=mapfile", with the member spelled just as in
    // the list that follows.
    std::vector<std::string> args{
        JoinProgram, "-q", "-l", "5", "-b", "64K", "--member-mapfile", members[1] + "=" + mapPath};
    for (const std::string& argument : expandAll(c.arguments, folder, loopPath)) {
        args.push_back(argument);
    }
    // The members go last, after the options of the case, which may end with an option's value.
    args.insert(args.end(), members.begin(), members.end());

    const Finished result = run(args);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, expand("quillomere-join: \"@m1.map\": " + std::string(c.message) + "\n",
                                 folder, loopPath));
    EXPECT_TRUE(readFile(mapPath) == map) << "the member mapfile was changed";
    // Matters for the cases where the mapfile is the clash: their output is an innocent new file,
    // and it must not have been made before the refusal.
    EXPECT_FALSE(exists(folder.file("out"))) << "the output was created";
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(readFile(members[static_cast<std::size_t>(i)]) ==
                    randomBytes(MemberBytes, 40 + i))
            << "m" << i << " was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Refused, MemberMapfile, ::testing::ValuesIn(MemberMapfileCases),
                         caseName<MemberMapfileCase>);

// ---- a file system that lives in a member ----

// A file system mounted by the kernel for the life of the object, unmounted
// on every path out.
class KernelMount {
public:
    // Tries the mount and, if the command fails, gives nothing and puts the reason in `why`, which
    // is left alone on success. The device must outlive the result, so callers declare their loop
    // device first.
    static std::optional<KernelMount> attach(const std::string& device, const std::string& point,
                                             std::string& why, const std::string& options = "rw")
    {
        const Finished mounted = run({"mount", "-o", options, device, point});
        if (mounted.exitCode != 0) {
            why = "mount is not permitted here: " + mounted.err;
            return std::nullopt;
        }
        return KernelMount(point);
    }
    // Empties the other object's point, so that one object alone unmounts. attach() depends on
    // this: its temporary is moved into the optional and then destroyed, which would otherwise
    // undo the mount at once.
    KernelMount(KernelMount&& other) noexcept : m_point(std::exchange(other.m_point, {})) {}
    // An assignment would first have to unmount what the object already holds, so it is ruled out.
    KernelMount& operator=(KernelMount&&) = delete;
    KernelMount(const KernelMount&) = delete;
    KernelMount& operator=(const KernelMount&) = delete;
    ~KernelMount()
    {
        // Tries up to 50 times with a tenth of a second between, so about five seconds of waiting
        // at most. A mount can be busy for a moment after its last use. The exit code of umount is
        // ignored; isMounted() decides whether to go on.
        for (int attempt = 0; !m_point.empty() && attempt < 50 && isMounted(m_point); ++attempt) {
            // The first 20 tries are ordinary unmounts. From then on -l detaches the mount from
            // the tree even if it is still in use, so that the folder can be cleared away.
            run({"umount", attempt < 20 ? "--no-canonicalize" : "-l", m_point});
            if (isMounted(m_point)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

private:
    // Private, so an object with a point comes from attach() alone, after its mount has succeeded.
    explicit KernelMount(std::string point) : m_point(std::move(point)) {}
    std::string m_point;
};

// `big` is an ext4 image holding a0 and a1, mounted read-write on mnt
// through the loop device LOOP; `small` lies beside it.
const RefusalCase InsideCases[] = {
    {"TheOutputOnAMembersFileSystem",
     {"-o", "@mnt/out.img", "@small", "@big"},
     "quillomere-join: \"@big\": holds the file system of the output \"@mnt/out.img\" (the "
     "same bytes on @big from 0 to the end)\n",
     "@mnt/out.img"},
    {"TheOutputThereWithTheMemberFirst",
     {"-o", "@mnt/out.img", "@big", "@small"},
     "quillomere-join: \"@big\": holds the file system of the output \"@mnt/out.img\" (the "
     "same bytes on @big from 0 to the end)\n",
     "@mnt/out.img"},
    {"TheOutputOnTheFileSystemOfAMemberThatIsALoopDevice",
     {"-o", "@mnt/out.img", "@small", "LOOP"},
     "quillomere-join: \"LOOP\": holds the file system of the output \"@mnt/out.img\" (the "
     "same bytes on @big from 0 to the end)\n",
     "@mnt/out.img"},
    {"TheMapfileOnAMembersFileSystem",
     {"-o", "@out", "--fill-unreadable", "--mapfile", "@mnt/map", "@small", "@big"},
     "quillomere-join: \"@big\": holds the file system of the mapfile \"@mnt/map\" (the same "
     "bytes on @big from 0 to the end)\n",
     "@out"},
    {"MembersOnAFileSystemInTheOutput",
     {"-o", "@big", "@mnt/a0", "@mnt/a1"},
     "quillomere-join: \"@mnt/a0\": lies on a file system inside the output \"@big\" (the same "
     "bytes on @big from 0 to the end)\n",
     ""},
};

class InsideAMember : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(InsideAMember, IsRefusedAndNothingIsWritten)
{
    const RefusalCase& c = GetParam();
    // Checked before anything is made, so a machine without these tools skips the test instead of
    // failing in the setup.
    if (const auto why = missingProgram({"mke2fs", "mount", "umount"})) {
        GTEST_SKIP() << *why;
    }
    TempFolder folder;
    fs::create_directories(folder.file("content"));
    writeFile(folder.file("content/a0"), randomBytes(MemberBytes, 3));
    writeFile(folder.file("content/a1"), randomBytes(MemberBytes, 4));
    writeFile(folder.file("small"), randomBytes(BigBytes, 5));
    const std::string big = folder.file("big");
    // With -d the content folder is copied in while the image is made, so a0 and a1 need no mount
    // to get there. The size is given in KiB: 8388608 / 1024 makes "8192K". -F lets mke2fs work on
    // a regular file without asking.
    const Finished made = run({"mke2fs", "-q", "-F", "-t", "ext4", "-d", folder.file("content"),
                               big, std::to_string(BigBytes / 1024) + "K"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fs::create_directories(folder.file("mnt"));

    std::string why;
    // Must come before the mount and be destroyed after it, which the order of these declarations
    // ensures.
    const auto loop = join::test::LoopDevice::attach(big, "", why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    const auto mounted = KernelMount::attach(loop->path(), folder.file("mnt"), why);
    if (!mounted) {
        GTEST_SKIP() << why;
    }
    // Just the size of this member is compared: a file system mounted for writing may change its
    // own bookkeeping in the image, so the bytes can differ without the join having written.
    const auto sizeOfBig = fs::file_size(big);

    expectRefused(c, folder, loop->path());

    EXPECT_EQ(fs::file_size(big), sizeOfBig) << "the member was truncated or grown";
    // Read through the mounted file system, so this also shows that the volume in the image still
    // works after the refusal.
    EXPECT_TRUE(readFile(folder.file("mnt/a0")) == randomBytes(MemberBytes, 3));
    EXPECT_TRUE(readFile(folder.file("small")) == randomBytes(BigBytes, 5));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, InsideAMember, ::testing::ValuesIn(InsideCases),
                         caseName<RefusalCase>);

// A member that is a whole disk image: the file system the output would go
// to lives on its partition, through a loop device and that partition.
TEST(InsideAPartition, OfAMemberDiskIsRefusedWithTheBytesItShares)
{
    if (const auto why = missingProgram({"mke2fs", "mount", "umount", "sfdisk", "partx"})) {
        GTEST_SKIP() << *why;
    }
    TempFolder folder;
    const std::string disk = folder.file("disk.img");
    writeFile(disk, std::string(BigBytes, '\0'));
    writeFile(folder.file("small"), randomBytes(BigBytes, 6));
    // One partition from 1 MiB to 7 MiB.
    const Finished partitioned =
        run({"sh", "-c", "echo 'start=2048, size=12288, type=83' | sfdisk -q '" + disk + "'"});
    // Without its partition table the disk could not test anything, so a failure here ends the
    // test.
    ASSERT_EQ(partitioned.exitCode, 0) << partitioned.err;
    std::string why;
    const auto loop = join::test::LoopDevice::attach(disk, "-P", why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    // The kernel puts "p" and the partition's number after a device name that ends in a digit:
    // /dev/loop3 has /dev/loop3p1.
    const std::string partition = loop->path() + "p1";
    if (!exists(partition)) {
        // Where no partition scan ran by itself, ask for one.
        run({"partx", "-a", loop->path()});
    }
    // The result of partx is not looked at; what counts is whether the partition's device has
    // appeared.
    if (!exists(partition)) {
        GTEST_SKIP() << "the kernel made no partition device for " << loop->path();
    }
    // Made on the partition's device and not on the image, so the file system fills just its share
    // of the disk and the table before it stays.
    const Finished made = run({"mke2fs", "-q", "-F", "-t", "ext4", partition});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fs::create_directories(folder.file("mnt"));
    const auto mounted = KernelMount::attach(partition, folder.file("mnt"), why);
    if (!mounted) {
        GTEST_SKIP() << why;
    }

    // The range follows from the partition table in sectors of 512 bytes: 2048 * 512 = 1048576 is
    // the first byte, and (2048 + 12288) * 512 - 1 = 7340031 the last. The case needs no name as
    // it is no test parameter, and no loop path as none of its texts holds "LOOP".
    expectRefused({"",
                   {"-o", "@mnt/out.img", "@small", "@disk.img"},
                   "quillomere-join: \"@disk.img\": holds the file system of the output "
                   "\"@mnt/out.img\" (the same bytes on @disk.img from 1048576 to 7340031)\n",
                   "@mnt/out.img"},
                  folder);
}

// ---- members behind this program's own mount ----

// `mnt` holds a0 to a3 joined by the program's mount, `mnt2` that image and
// y joined by another.
const RefusalCase BehindCases[] = {
    {"TheOutputIsAMemberOfTheMountedImage",
     {"-o", "@a0", "@mnt/joined.img", "@x"},
     "quillomere-join: \"@mnt/joined.img\": overlaps the output \"@a0\" (the same bytes on @a0 "
     "from 0 to the end)\n",
     ""},
    {"AnotherImageIsAMemberOfTheMountedImage",
     {"-o", "@a0", "@mnt/joined.img", "@a1"},
     "quillomere-join: \"@a1\": overlaps \"@mnt/joined.img\" (the same bytes on @a1 from 0 to "
     "the end)\n",
     ""},
    // The name comes from the mount, which ran in another working folder.
    {"TheMountedImageAfterOneOfItsMembers",
     {"-o", "@out", "@a2", "@mnt/joined.img"},
     "quillomere-join: \"@mnt/joined.img\": overlaps \"@a2\" (the same bytes on @a2 from 0 to "
     "the end)\n",
     "@out"},
    {"TheMapfileIsAMemberOfTheMountedImage",
     {"-o", "@out", "--fill-unreadable", "--mapfile", "@a3", "@mnt/joined.img", "@x"},
     "quillomere-join: \"@mnt/joined.img\": overlaps the mapfile \"@a3\" (the same bytes on @a3 "
     "from 0 to the end)\n",
     "@out"},
    {"TheOutputIsAMemberOfAMountOfTheMountedImage",
     {"-o", "@a0", "@mnt2/joined.img", "@x"},
     "quillomere-join: \"@mnt2/joined.img\": overlaps the output \"@a0\" (the same bytes on @a0 "
     "from 0 to the end)\n",
     ""},
    // LOOP reads mnt/joined.img.
    {"TheOutputIsAMemberOfTheImageALoopDeviceReads",
     {"-o", "@a0", "LOOP", "@x"},
     "quillomere-join: \"LOOP\": overlaps the output \"@a0\" (the same bytes on @a0 from 0 to the "
     "end)\n",
     ""},
};

// Takes the same kind of case as InsideAMember but a different setup, so it needs a type of its
// own.
class BehindTheMount : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BehindTheMount, IsRefusedAndNoMemberIsTouched)
{
    if (const auto why = fuseUnavailable()) {
        GTEST_SKIP() << "no FUSE mounts here: " << *why;
    }
    const RefusalCase& c = GetParam();
    TempFolder folder;
    for (int i = 0; i < 4; ++i) {
        writeFile(folder.file("a" + std::to_string(i)), randomBytes(MemberBytes, 10 + i));
    }
    // x and y are 1 MiB each, as much as the four members of the first mount together.
    writeFile(folder.file("x"), randomBytes(4 * MemberBytes, 20));
    writeFile(folder.file("y"), randomBytes(4 * MemberBytes, 21));
    fs::create_directories(folder.file("mnt"));
    fs::create_directories(folder.file("mnt2"));
    // The members named from the folder they lie in, as a user would.
    const Unmount unmount(folder.file("mnt"));
    {
        // The bare names resolve in the folder given as the last argument, while the join is run
        // without it. The messages are still expected to give full paths, so a name passed on as
        // it was typed would fail the cases.
        Process mount({MountProgram, "-b", "64K", "a0", "a1", "a2", "a3", "mnt"}, STDERR_FILENO,
                      STDERR_FILENO, folder.path());
        // The started process has to end with 0 while the mount stays: the next check comes after
        // this wait and needs it there.
        ASSERT_EQ(mount.wait(), 0);
    }
    ASSERT_TRUE(isMounted(folder.file("mnt")));
    // A mount of that image with another file, for the members two mounts down.
    const Unmount unmount2(folder.file("mnt2"));
    // Its first member is a file on the first mount, so this mount has to come second and be
    // undone first; the order of the two guards sees to that.
    const Finished mounted2 = run({MountProgram, "-b", "64K", folder.file("mnt/joined.img"),
                                   folder.file("y"), folder.file("mnt2")});
    ASSERT_EQ(mounted2.exitCode, 0) << mounted2.err;
    // Detached before the mounts are undone.
    std::string why;
    // A device is attached just for a case that names it as a whole argument, so the other cases
    // also run where loop devices are not allowed.
    const bool overLoop =
        std::any_of(c.arguments.begin(), c.arguments.end(),
                    [](const std::string& argument) { return argument == "LOOP"; });
    const auto loop = overLoop
                          ? join::test::LoopDevice::attach(folder.file("mnt/joined.img"), "-r", why)
                          : std::nullopt;
    if (overLoop && !loop) {
        GTEST_SKIP() << why;
    }

    expectRefused(c, folder, loop ? loop->path() : std::string());

    // Compared while the mounts are still up, in every case, since each a-file is behind the
    // mounted image whichever of them the case names.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(readFile(folder.file("a" + std::to_string(i))) ==
                    randomBytes(MemberBytes, 10 + i))
            << "a" << i << " was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Mounts, BehindTheMount, ::testing::ValuesIn(BehindCases),
                         caseName<RefusalCase>);

// The volume in the mounted image is mounted itself, read-only, as an
// examiner would: its files lie in the mount's members.
TEST(InsideTheMountedImage, AFileSystemThereLiesInTheMembers)
{
    if (const auto why = fuseUnavailable()) {
        GTEST_SKIP() << "no FUSE mounts here: " << *why;
    }
    if (const auto why = missingProgram({"mke2fs", "mount", "umount"})) {
        GTEST_SKIP() << *why;
    }
    TempFolder folder;
    fs::create_directories(folder.file("content"));
    writeFile(folder.file("content/inner"), randomBytes(MemberBytes, 40));
    writeFile(folder.file("content/inner2"), randomBytes(MemberBytes, 41));
    const std::string volume = folder.file("volume.img");
    // 4 * 262144 * 4 / 1024 makes "4096K", a volume of 4 MiB, or 64 blocks of 64 KiB.
    const Finished made = run({"mke2fs", "-q", "-F", "-t", "ext4", "-d", folder.file("content"),
                               volume, std::to_string(4 * MemberBytes * 4 / 1024) + "K"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Dealt out to four members in blocks of 64 KiB.
    const std::string whole = readFile(volume);
    std::vector<std::string> members(4);
    // Block n goes to member n % 4, so block 5 is the second block of b1, and each member gets 16
    // blocks, 1 MiB. This has to match the -b 64K and the order of the members given to the mount,
    // or joined.img would not be the volume again and could not be mounted.
    for (std::size_t at = 0, block = 0; at < whole.size(); at += 65536, ++block) {
        members[block % 4] += whole.substr(at, 65536);
    }
    std::vector<std::string> args{MountProgram, "-b", "64K"};
    for (std::size_t i = 0; i < members.size(); ++i) {
        writeFile(folder.file("b" + std::to_string(i)), members[i]);
        args.push_back(folder.file("b" + std::to_string(i)));
    }
    fs::create_directories(folder.file("mnt"));
    fs::create_directories(folder.file("fsmnt"));
    args.push_back(folder.file("mnt"));
    const Unmount unmount(folder.file("mnt"));
    const Finished mounted = run(args);
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    std::string why;
    // Read-only, as is the file system on it, so looking at the volume writes nothing back into
    // the members.
    const auto loop = join::test::LoopDevice::attach(folder.file("mnt/joined.img"), "-r", why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    // Four layers now stand on each other: files, program mount, loop device, file system. They
    // are declared in that order and so come down from the top.
    const auto inner = KernelMount::attach(loop->path(), folder.file("fsmnt"), why, "ro");
    if (!inner) {
        GTEST_SKIP() << why;
    }

    // The output b0 holds every fourth block of the volume, so writing it would change the file
    // system that both members are read from. It exists beforehand, hence the empty last field.
    expectRefused({"",
                   {"-o", "@b0", "@fsmnt/inner", "@fsmnt/inner2"},
                   "quillomere-join: \"@fsmnt/inner\": lies on a file system inside the output "
                   "\"@b0\" (the same bytes on @b0 from 0 to the end)\n",
                   ""},
                  folder);
    // Compared with the blocks still in memory, as this content comes from mke2fs and cannot be
    // made again from a seed.
    EXPECT_TRUE(readFile(folder.file("b0")) == members[0]) << "b0 was changed";
}

// The mount takes its members through the same rules: a member that is
// already behind the mounted image is the same bytes twice.
TEST(MountOfTheMountedImage, WithOneOfItsMembersIsRefusedBeforeMounting)
{
    if (const auto why = fuseUnavailable()) {
        GTEST_SKIP() << "no FUSE mounts here: " << *why;
    }
    TempFolder folder;
    for (int i = 0; i < 2; ++i) {
        writeFile(folder.file("a" + std::to_string(i)), randomBytes(MemberBytes, 30 + i));
    }
    fs::create_directories(folder.file("mnt"));
    fs::create_directories(folder.file("mnt2"));
    const Unmount unmount(folder.file("mnt"));
    const Finished mounted =
        run({MountProgram, "-b", "64K", folder.file("a0"), folder.file("a1"), folder.file("mnt")});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;

    // Guards a mount that should never come about: if the refusal fails, the test must not leave
    // it behind.
    const Unmount unmount2(folder.file("mnt2"));
    const Finished result = run({MountProgram, "-b", "64K", folder.file("mnt/joined.img"),
                                 folder.file("a1"), folder.file("mnt2")});

    EXPECT_EQ(result.exitCode, 1);
    // The later of the two overlapping members is the one refused, here a1, which follows the
    // image.
    EXPECT_EQ(result.err, expand("quillomere-mount: Unable to open file \"@a1\": overlaps "
                                 "\"@mnt/joined.img\" (the same bytes on @a1 from 0 to the end)\n",
                                 folder));
    // The exit code alone would not show a mount that was made and then reported as failed.
    EXPECT_FALSE(isMounted(folder.file("mnt2")));
}

} // namespace
} // namespace quill::cli::test
