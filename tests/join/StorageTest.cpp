// Where an image's bytes really live, and the joins refused because the
// output or two images reach the same bytes through different names. The
// loop devices are real: attached with losetup for each case and detached
// on every path out.
#include "JoinTestSupport.h"
#include "LoopDevice.h"

#include "common/Error.h"
#include "join/Storage.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>

namespace quill::join {
namespace {

using test::Bytes;
using test::LoopDevice;
using test::TempDir;

// ---- which ranges share bytes, without any device ----

Extent fileExtent(std::uint64_t inode, std::int64_t start, std::int64_t end)
{
    // Device and name are the same for every file extent here, so inode and range decide. Inodes
    // 12 and 13 share no byte although both are called /data/m1.
    return Extent{Extent::Kind::File, 2049, inode, start, end, "/data/m1"};
}

Extent diskExtent(std::uint64_t device, std::int64_t start, std::int64_t end)
{
    return Extent{Extent::Kind::Disk, device, 0, start, end, "/dev/sdb"};
}

// The expected text is also the flag for the outcome: an empty one means that sharedBytes() has to
// find nothing in either order.
struct OverlapCase {
    const char* what;
    Extent a;
    Extent b;
    const char* shared; // describe() of the shared bytes; empty when none
    // GoogleTest finds this through the argument's type and prints the row's words instead of its
    // raw bytes when a case fails.
    friend void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.what; }
};

// The shared range runs from the larger start to the smaller end, with ends exclusive. Ranges 0 to
// 150 and 100 to 200 share 100 to 150, described as 100 to 149; 0 to 101 and 100 to 200 share the
// single byte 100. Where start and end meet, as for the empty range at 50 or two partitions side
// by side, nothing is shared.
const OverlapCase overlapCases[] = {
    {"one file under two names", fileExtent(12, 0, ToTheEnd), fileExtent(12, 0, ToTheEnd),
     "the same bytes on /data/m1 from 0 to the end"},
    {"two files of one file system", fileExtent(12, 0, ToTheEnd), fileExtent(13, 0, ToTheEnd), ""},
    {"a file and a disk with the same numbers", fileExtent(0, 0, ToTheEnd),
     Extent{Extent::Kind::Disk, 2049, 0, 0, ToTheEnd, "/dev/sda1"}, ""},
    {"a partition inside its disk", diskExtent(0x810, 0, 1 << 30),
     diskExtent(0x810, 1 << 20, 2 << 20), "the same bytes on /dev/sdb from 1048576 to 2097151"},
    {"two partitions of one disk side by side", diskExtent(0x810, 1 << 20, 2 << 20),
     diskExtent(0x810, 2 << 20, 3 << 20), ""},
    {"ranges that cross", diskExtent(0x810, 0, 150), diskExtent(0x810, 100, 200),
     "the same bytes on /dev/sdb from 100 to 149"},
    {"one shared byte", diskExtent(0x810, 0, 101), diskExtent(0x810, 100, 200),
     "the same bytes on /dev/sdb from 100 to 100"},
    {"two different disks", diskExtent(0x810, 0, ToTheEnd), diskExtent(0x820, 0, ToTheEnd), ""},
    {"an empty range inside another", diskExtent(0x810, 50, 50), diskExtent(0x810, 0, 100), ""},
    {"a loop device with an offset over its whole backing file", fileExtent(12, 4096, ToTheEnd),
     fileExtent(12, 0, ToTheEnd), "the same bytes on /data/m1 from 4096 to the end"},
    {"a size limit ending where the other begins", fileExtent(12, 0, 4096),
     fileExtent(12, 4096, ToTheEnd), ""},
};

class Overlap : public testing::TestWithParam<OverlapCase> {};

TEST_P(Overlap, IsFoundOnlyForTheSameBytesOfOneObjectWhicheverComesFirst)
{
    const OverlapCase& c = GetParam();
    const auto forward = sharedBytes(c.a, c.b);
    const auto backward = sharedBytes(c.b, c.a);
    if (*c.shared == '\0') {
        EXPECT_FALSE(forward.has_value());
        EXPECT_FALSE(backward.has_value());
        return;
    }
    // Both must hold a value before they are dereferenced below, so these are assertions that end
    // the test.
    ASSERT_TRUE(forward.has_value());
    ASSERT_TRUE(backward.has_value());
    EXPECT_EQ(describe(*forward), c.shared);
    EXPECT_EQ(forward->start, backward->start);
    EXPECT_EQ(forward->end, backward->end);
}

INSTANTIATE_TEST_SUITE_P(Ranges, Overlap, testing::ValuesIn(overlapCases),
                         [](const testing::TestParamInfo<OverlapCase>& row) {
                             return test::caseName(row.param.what);
                         });

// ---- real loop devices ----

constexpr std::size_t MemberBytes = 64 * 1024;

// Two members m1 and m2 of 64 KiB in a folder of their own, and the loop
// devices a case attaches, by name.
class LoopFixture : public testing::Test {
protected:
    // Runs before each test on a new fixture, so no case sees another's files or devices. The name
    // "out" stands for a path at which no file has been made yet.
    void SetUp() override
    {
        m_members = {test::patternBytes(MemberBytes, 1), test::patternBytes(MemberBytes, 2)};
        m_paths = test::writeImages(m_dir, m_members);
        m_names["m1"] = m_paths[0];
        m_names["m2"] = m_paths[1];
        m_names["out"] = m_dir.file("out.img");
    }

    // Attaches a loop device over the object called `over` and names it
    // `name`; false, with the reason in `m_why`, where that is not permitted.
    bool attach(const std::string& name, const std::string& over, const std::string& options)
    {
        // The lookup throws for a name not yet known, so a device that lies over another has to be
        // attached after it, as "outer" after "inner".
        std::optional<LoopDevice> loop = LoopDevice::attach(m_names.at(over), options, m_why);
        if (!loop) {
            return false;
        }
        // The path is read before the device is moved into m_loops, which keeps it attached for
        // the rest of the test.
        m_names[name] = loop->path();
        m_loops.push_back(std::move(*loop));
        return true;
    }

    // `text` with every {name} replaced by what that name stands for;
    // {canonical m1} by the path the kernel keeps for a backing file.
    std::string expand(std::string text) const
    {
        for (const auto& [name, path] : m_names) {
            for (const bool canonical : {false, true}) {
                // The closing brace is part of the key, so a name that begins another is not taken
                // for it, and {m1} does not match inside {canonical m1}.
                const std::string key = (canonical ? "{canonical " : "{") + name + "}";
                for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
                    // The canonical path is worked out only once its key is found: canonical()
                    // throws for a path that does not exist, such as the output before a join.
                    const std::string value =
                        canonical ? std::filesystem::canonical(path).string() : path;
                    text.replace(at, key.size(), value);
                    // The search goes on behind the inserted value, so a path that itself held the
                    // key could not keep the loop going for ever.
                    at += value.size();
                }
            }
        }
        return text;
    }

    // Reads both files under the paths they were made with, so it does not suit a test that
    // renames one of them.
    void expectMembersUnchanged() const
    {
        EXPECT_EQ(test::readFile(m_paths[0]), m_members[0]) << "m1 was changed";
        EXPECT_EQ(test::readFile(m_paths[1]), m_members[1]) << "m2 was changed";
    }

    TempDir m_dir;
    std::vector<Bytes> m_members;
    std::vector<std::string> m_paths;
    std::map<std::string, std::string> m_names;
    // Declared after m_dir and therefore destroyed before it: the devices are let go while their
    // backing files' folder still exists.
    std::vector<LoopDevice> m_loops;
    std::string m_why;
};

struct LoopCase {
    const char* what;
    // Attached in order: name, what it lies over, losetup's options.
    std::vector<std::array<const char*, 3>> loops;
    // Images and output are keys of m_names rather than paths, because the path of a loop device
    // is known only once it is attached.
    std::vector<const char*> images;
    const char* output;
    // The refusal: the image it names, the window's text and the reason.
    const char* file;
    const char* message;
    const char* reason;
    friend void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.what; }
};

// A clash with the output names the image as the file at fault; a clash between two images names
// the one listed later. The shared bytes carry the name held by the output or the later image: the
// path given for a plain file, the canonical one for a loop device. Offsets count from the backing
// file, so "-o 8192 --sizelimit 4096" covers 8192 to 12288 and is reported as 8192 to 12287. The
// second of the crossing devices covers 4096 to 12288 and meets the first, 0 to 8192, in 4096 to
// 8191.
const LoopCase refusedCases[] = {
    {"a member read through a loop device and the output the file itself",
     {{"loop", "m1", "-r"}},
     {"loop", "m2"},
     "m1",
     "{loop}",
     "Выходной файл совпадает с образом \"{loop}\"",
     "overlaps the output \"{m1}\" (the same bytes on {m1} from 0 to the end)"},
    {"the output a loop device over a member file",
     {{"loop", "m1", ""}},
     {"m1", "m2"},
     "loop",
     "{m1}",
     "Выходной файл совпадает с образом \"{m1}\"",
     "overlaps the output \"{loop}\" (the same bytes on {canonical m1} from 0 to the end)"},
    {"the output a loop device with an offset inside a member loop device",
     {{"whole", "m1", "-r"}, {"part", "m1", "-o 8192 --sizelimit 4096"}},
     {"whole", "m2"},
     "part",
     "{whole}",
     "Выходной файл совпадает с образом \"{whole}\"",
     "overlaps the output \"{part}\" (the same bytes on {canonical m1} from 8192 to 12287)"},
    {"a member loop device with an offset inside the output loop device",
     {{"whole", "m1", ""}, {"part", "m1", "-r -o 4096"}},
     {"part", "m2"},
     "whole",
     "{part}",
     "Выходной файл совпадает с образом \"{part}\"",
     "overlaps the output \"{whole}\" (the same bytes on {canonical m1} from 4096 to the end)"},
    {"a loop device listed after its backing file",
     {{"loop", "m1", "-r"}},
     {"m1", "m2", "loop"},
     "out",
     "{loop}",
     "Unable to open file \"{loop}\"",
     "overlaps \"{m1}\" (the same bytes on {canonical m1} from 0 to the end)"},
    {"a backing file listed after its loop device",
     {{"loop", "m2", "-r"}},
     {"m1", "loop", "m2"},
     "out",
     "{m2}",
     "Unable to open file \"{m2}\"",
     "overlaps \"{loop}\" (the same bytes on {m2} from 0 to the end)"},
    {"two loop devices over crossing ranges of one file",
     {{"first", "m1", "-r --sizelimit 8192"}, {"second", "m1", "-r -o 4096 --sizelimit 8192"}},
     {"first", "second"},
     "out",
     "{second}",
     "Unable to open file \"{second}\"",
     "overlaps \"{first}\" (the same bytes on {canonical m1} from 4096 to 8191)"},
    {"a loop device over a loop device over a member",
     {{"inner", "m1", "-r"}, {"outer", "inner", "-r -o 4096"}},
     {"m1", "m2", "outer"},
     "out",
     "{outer}",
     "Unable to open file \"{outer}\"",
     "overlaps \"{m1}\" (the same bytes on {canonical m1} from 4096 to the end)"},
    {"the output a loop device over a member read through a loop device",
     {{"inner", "m2", "-r"}, {"outer", "inner", "-r"}},
     {"m1", "inner"},
     "outer",
     "{inner}",
     "Выходной файл совпадает с образом \"{inner}\"",
     "overlaps the output \"{outer}\" (the same bytes on {canonical m2} from 0 to the end)"},
};

// Takes the parameter through WithParamInterface because LoopFixture already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class LoopRefusal : public LoopFixture, public testing::WithParamInterface<LoopCase> {};

TEST_P(LoopRefusal, NamesBothAndLeavesEveryMemberAsItWas)
{
    const LoopCase& c = GetParam();
    for (const auto& [name, over, options] : c.loops) {
        // Where loop devices may not be attached the case is skipped with the reason, not failed.
        // GTEST_SKIP leaves the test body at once, and the devices attached so far go with the
        // fixture.
        if (!attach(name, over, options)) {
            GTEST_SKIP() << m_why;
        }
    }
    JoinRequest request;
    for (const char* image : c.images) {
        request.images.push_back(m_names.at(image));
    }
    const std::string output = m_names.at(c.output);
    request.output = output;
    request.blockSize = 4096;
    // Taken before the run because the output differs by row: a member file or a loop device that
    // is there already, or out.img, which is not. A refused join may neither create nor remove it.
    const bool outputExisted = std::filesystem::exists(output);

    std::int64_t stripesLeft = 0;
    test::RecordingObserver observer(stripesLeft);
    try {
        runJoin(request, stripesLeft, observer);
        // Records the failure and goes on, so the checks after the try block still tell whether
        // the join changed anything.
        ADD_FAILURE() << "the join was not refused";
    } catch (const Error& error) {
        // The templates can be expanded only here, after the attaching, when every name in them
        // has its path.
        EXPECT_EQ(error.what(), expand(c.message));
        EXPECT_EQ(error.file(), expand(c.file));
        EXPECT_EQ(error.reason(), expand(c.reason));
    }
    // The refusal has to come before the run reports anything to its observer.
    EXPECT_TRUE(observer.events().empty());
    EXPECT_EQ(std::filesystem::exists(output), outputExisted);
    expectMembersUnchanged();
}

INSTANTIATE_TEST_SUITE_P(SharedBytes, LoopRefusal, testing::ValuesIn(refusedCases),
                         [](const testing::TestParamInfo<LoopCase>& row) {
                             // GoogleTest wants parameter names that are unique and made of
                             // letters, digits and underscores, so each row needs words of its
                             // own.
                             return test::caseName(row.param.what);
                         });

using LoopJoin = LoopFixture;

// Two halves of one file side by side share no byte: a volume whose members
// are ranges of one image joins as any other.
TEST_F(LoopJoin, LoopDevicesOverSideBySideRangesOfOneFileAreJoined)
{
    // The two ranges, 0 to 32768 and 32768 to 65536, meet at one offset and together cover all of
    // m1. If the second cannot be attached, m_why holds its reason and the fixture lets go of the
    // first.
    if (!attach("first", "m1", "-r --sizelimit 32768") ||
        !attach("second", "m1", "-r -o 32768 --sizelimit 32768")) {
        GTEST_SKIP() << m_why;
    }
    std::int64_t stripesLeft = 0;
    test::RecordingObserver observer(stripesLeft);

    runJoin(JoinRequest{{m_names.at("first"), m_names.at("second")}, m_dir.file("out.img"), 4096},
            stripesLeft, observer);

    const Bytes& m1 = m_members[0];
    // The expected output is made from m1 alone, cut where the second device begins. Each half
    // gives eight blocks of 4096 bytes, taken in turn.
    const std::vector<Bytes> halves{Bytes(m1.begin(), m1.begin() + 32768),
                                    Bytes(m1.begin() + 32768, m1.end())};
    EXPECT_EQ(test::readFile(m_dir.file("out.img")), test::expectedJoin(halves, 4096));
}

// The kernel keeps the backing file's path as it was when the loop device
// was attached; the device and inode it also keeps still find the file.
TEST_F(LoopJoin, AnOutputIsRefusedUnderTheNewNameOfARenamedBackingFile)
{
    if (!attach("loop", "m1", "-r")) {
        GTEST_SKIP() << m_why;
    }
    const std::string moved = m_dir.file("moved.img");
    // Has to follow the attaching, so that the path kept for the backing file is out of date when
    // the join looks at the device.
    std::filesystem::rename(m_paths[0], moved);
    std::int64_t stripesLeft = 0;
    test::RecordingObserver observer(stripesLeft);

    try {
        runJoin(JoinRequest{{m_names.at("loop"), m_paths[1]}, moved, 4096}, stripesLeft, observer);
        ADD_FAILURE() << "the join was not refused";
    } catch (const Error& error) {
        // Checks just which image is refused and leaves open under what name the reason mentions
        // the renamed file.
        EXPECT_EQ(error.file(), m_names.at("loop"));
    }
    // Read under the new name, since m_paths[0] no longer leads to a file. A join that had gone
    // ahead would have written its output over these bytes.
    EXPECT_EQ(test::readFile(moved), m_members[0]);
}

} // namespace
} // namespace quill::join
