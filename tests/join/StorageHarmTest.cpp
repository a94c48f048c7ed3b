// Which writes would change another file's bytes, from the extents and the
// holders of both, and the text in which the mount hands its members'
// extents on.
#include "JoinTestSupport.h"

#include "join/MembersAttribute.h"
#include "join/Storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quill::join {
namespace {

// Covers the whole file, from byte 0 to ToTheEnd. Device and inode say which file it is; the name
// serves the text that describe() gives.
Extent file(std::uint64_t device, std::uint64_t inode, const char* name)
{
    return Extent{Extent::Kind::File, device, inode, 0, ToTheEnd, name};
}

// The end is the first byte past the range: 1 << 20 to 2 << 20 is described as 1048576 to 2097151.
// The inode stays 0, as a disk has none.
Extent disk(std::uint64_t device, std::int64_t start, std::int64_t end, const char* name)
{
    return Extent{Extent::Kind::Disk, device, 0, start, end, name};
}

// /data (device 2049) holds big.img (inode 12), loop-mounted on a file system
// of device 0x700; /dev/sdb (0x810) has partitions at 1 MiB and 2 MiB.
const Extent Big = file(2049, 12, "/data/big.img");
// The extent does not say where its file system lies. Each row gives that in the second list of
// its Storage: Big in some rows, a partition of /dev/sdb in others.
const Extent InsideBig = file(0x700, 15, "/mnt/out.img");
const Extent BesideBig = file(2049, 13, "/data/small.img");
const Extent DataDisk = disk(0x800, 0, 1 << 30, "/dev/sda");
const Extent WholeSdb = disk(0x810, 0, ToTheEnd, "/dev/sdb");
// Ends at the byte where Sdb2 starts. With exclusive ends the two share nothing, which the row
// with the partition beside the other relies on.
const Extent Sdb1 = disk(0x810, 1 << 20, 2 << 20, "/dev/sdb");
const Extent Sdb2 = disk(0x810, 2 << 20, 3 << 20, "/dev/sdb");

// In each Storage the first list holds the object's own extents and the second those its file
// system lies on. An empty kind means no harm is expected, and shared is then not read.
struct HarmCase {
    const char* what;
    Storage written;
    Storage other;
    std::optional<Harm::Kind> kind;
    const char* shared; // describe() of the bytes found
    friend void PrintTo(const HarmCase& c, std::ostream* os) { *os << c.what; }
};

// The kind follows from which lists meet: own with own is SameBytes, the written side's holders
// with the other's own extents WrittenInside, the written side's own with the other's holders
// OtherInside. Holders meeting holders are no harm, or two files on one disk would clash. In the
// partition row, Sdb1 as a holder meets the whole of /dev/sdb, so the shared bytes are Sdb1's
// range.
const HarmCase HarmCases[] = {
    {"one file under two names",
     {{Big}, {DataDisk}},
     {{Big}, {DataDisk}},
     Harm::Kind::SameBytes,
     "the same bytes on /data/big.img from 0 to the end"},
    {"two files of one file system",
     {{BesideBig}, {DataDisk}},
     {{Big}, {DataDisk}},
     std::nullopt,
     ""},
    {"a file on a file system in the other",
     {{InsideBig}, {Big, DataDisk}},
     {{Big}, {DataDisk}},
     Harm::Kind::WrittenInside,
     "the same bytes on /data/big.img from 0 to the end"},
    {"a file yet to be made on a file system in the other",
     {{}, {Big, DataDisk}},
     {{Big}, {DataDisk}},
     Harm::Kind::WrittenInside,
     "the same bytes on /data/big.img from 0 to the end"},
    {"the other on a file system in the written file",
     {{Big}, {DataDisk}},
     {{InsideBig}, {Big, DataDisk}},
     Harm::Kind::OtherInside,
     "the same bytes on /data/big.img from 0 to the end"},
    {"a file on a partition of the disk the other is",
     {{InsideBig}, {Sdb1}},
     {{WholeSdb}, {}},
     Harm::Kind::WrittenInside,
     "the same bytes on /dev/sdb from 1048576 to 2097151"},
    {"a file on the partition beside the other",
     {{InsideBig}, {Sdb1}},
     {{Sdb2}, {}},
     std::nullopt,
     ""},
    {"a disk holding the other's file system",
     {{WholeSdb}, {}},
     {{InsideBig}, {Sdb2}},
     Harm::Kind::OtherInside,
     "the same bytes on /dev/sdb from 2097152 to 3145727"},
    {"one of the members behind the other",
     {{BesideBig}, {DataDisk}},
     {{file(0x2d, 2, "/mnt/joined.img"), Big, BesideBig}, {DataDisk}},
     Harm::Kind::SameBytes,
     "the same bytes on /data/small.img from 0 to the end"},
    {"holders alike and nothing else",
     {{InsideBig}, {Big}},
     {{file(0x700, 16, "/mnt/a0")}, {Big}},
     std::nullopt,
     ""},
};

class HarmTable : public ::testing::TestWithParam<HarmCase> {};

TEST_P(HarmTable, FindsWhatTheWriteWouldChange)
{
    const HarmCase& c = GetParam();
    const auto harm = harmOf(c.written, c.other);
    // Stops the test when just one side has a value, so that *c.kind below is not read from an
    // empty optional.
    ASSERT_EQ(harm.has_value(), c.kind.has_value());
    if (harm) {
        EXPECT_EQ(harm->kind, *c.kind);
        EXPECT_EQ(describe(harm->bytes), c.shared);
    }
}

INSTANTIATE_TEST_SUITE_P(Storages, HarmTable, ::testing::ValuesIn(HarmCases),
                         [](const ::testing::TestParamInfo<HarmCase>& row) {
                             return test::caseName(row.param.what);
                         });

void expectSame(const Extent& got, const Extent& wanted)
{
    EXPECT_EQ(got.kind, wanted.kind);
    EXPECT_EQ(got.device, wanted.device);
    EXPECT_EQ(got.inode, wanted.inode);
    EXPECT_EQ(got.start, wanted.start);
    EXPECT_EQ(got.end, wanted.end);
    EXPECT_EQ(got.name, wanted.name);
}

TEST(MembersAttribute, GivesBackEveryExtentWithAbsoluteNames)
{
    // The third extent has a device and an inode too large for 32 bits, a range inside the file,
    // and a relative name with a space, so a narrowed number or a name cut at the space would
    // show.
    const std::vector<Extent> extents{
        Big, Sdb1, Extent{Extent::Kind::File, 0xfd00000001ULL, 1ULL << 40, 4096, 8192, "a b/c.img"},
        Extent{Extent::Kind::File, 2049, 14, 0, ToTheEnd, "two\nlines"}};

    const std::vector<Extent> decoded = decodeExtents(encodeExtents(extents), "unnamed");

    ASSERT_EQ(decoded.size(), extents.size());
    expectSame(decoded[0], Big);
    expectSame(decoded[1], Sdb1);
    // The expected name is built from the current folder, so the test holds wherever it is
    // started.
    Extent relative = extents[2];
    relative.name = (std::filesystem::current_path() / "a b/c.img").string();
    expectSame(decoded[2], relative);
    // A name cannot end the line it stands on.
    EXPECT_EQ(decoded[3].name.find('\n'), std::string::npos);
    EXPECT_EQ(decoded[3].inode, 14U);
}

TEST(MembersAttribute, SkipsLinesThatDoNotParseAndNamesTheUnnamed)
{
    // The first four lines fail on an unknown kind, a negative start, an inode that is no number
    // and a missing end. The disk line lacks just its name and takes the fallback; the last line
    // counts though no newline ends it.
    const std::vector<Extent> decoded = decodeExtents("tape 1 2 0 10 /dev/st0\n"
                                                      "file 2049 12 -5 10 /bad\n"
                                                      "file 2049 x 0 10 /bad\n"
                                                      "file 2049 12 0\n"
                                                      "\n"
                                                      "disk 2064 0 512 1024\n"
                                                      "file 2049 12 0 9223372036854775807 /a",
                                                      "a member behind /mnt/joined.img");

    ASSERT_EQ(decoded.size(), 2U);
    expectSame(decoded[0], disk(2064, 512, 1024, "a member behind /mnt/joined.img"));
    expectSame(decoded[1], file(2049, 12, "/a"));
}

TEST(MembersAttribute, LeavesTheNamesOutRatherThanAnyExtentWhereAllWouldNotFit)
{
    // A thousand of these names take 201000 bytes, far over the 65536 allowed below, while the
    // numbers alone need less than 40 bytes an extent and fit.
    const std::string longName = "/" + std::string(200, 'n');
    std::vector<Extent> extents;
    for (std::uint64_t inode = 1; inode <= 1000; ++inode) {
        extents.push_back(Extent{Extent::Kind::File, 2049, inode, 0, ToTheEnd, longName});
    }

    const std::string text = encodeExtents(extents);
    const std::vector<Extent> decoded = decodeExtents(text, "unnamed");

    EXPECT_LE(text.size(), 65536U);
    ASSERT_EQ(decoded.size(), extents.size());
    // The last extent is the one a text cut off at the limit would lose.
    EXPECT_EQ(decoded.back().inode, 1000U);
    EXPECT_EQ(decoded.back().name, "unnamed");
}

} // namespace
} // namespace quill::join
