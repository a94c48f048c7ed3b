// The detection on volumes made here by the standard tools from this
// machine's own files, striped at known layouts and handed over shuffled
// under names that say nothing about the order.

#include "detect/Detect.h"
#include "common/Error.h"
#include "detect/Bytes.h"
#include "detect/Continuity.h"
#include "detect/Parallel.h"
#include "tests/detect/TestArrays.h"
#include "tests/support/ReferenceStriper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quill::detect::test {
namespace {

namespace fs = std::filesystem;

// cachedVolume gets this folder for the volumes. The FileMember test at the end passes the same
// path as an image, relying on it being a folder or absent and so unreadable either way.
const fs::path Scratch = fs::path(QUILL_TEST_SCRATCH) / "volumes";

// Null means the tools for this kind are not installed; the tests that use such kinds turn it into
// a skip, not a failure.
const VolumeImage* volume(const std::string& kind)
{
    return cachedVolume(kind, Scratch);
}

// Passes array.given, the shuffled pointers, and not array.owned, whose order would give the
// answer away. The callback does nothing because no test here looks at what it receives.
Detection detect(const Array& array)
{
    return detectLayout(array.given, [](const std::string&, double) {});
}

std::string describe(const Detection& d)
{
    std::string text = d.found ? "found" : "not found: " + d.reason;
    text += "; block " + std::to_string(d.layout.blockSize) + ", offset " +
            std::to_string(d.layout.offset) + ", order";
    for (const std::string& image : d.layout.images)
        text += " " + image;
    for (const std::string& line : d.evidence)
        text += "\n  " + line;
    for (std::size_t i = 0; i < d.candidates.size() && i < 8; ++i) {
        const join::Layout& l = d.candidates[i].layout;
        text += "\n  candidate " + std::to_string(static_cast<long long>(d.candidates[i].score)) +
                ": level " + std::to_string(l.level->mdLevel) + " " +
                std::string(l.level->layoutName) + ", block " +
                std::to_string(l.blockSize) + ", offset " + std::to_string(l.offset);
        for (const std::string& image : l.images)
            text += " " + image;
    }
    return text;
}

// One striping to make and detect again. The block size and the offset are in bytes, and the
// offset is where the volume's first block starts on every member, so 63 * 512 means 32256 bytes
// in.
struct Row {
    const char* kind;
    std::size_t members;
    std::int64_t blockSize;
    std::int64_t offset;
    Prefix prefix;
    // GoogleTest finds this by argument-dependent lookup and uses it to print the parameter;
    // without it a failure would show the raw bytes of the struct.
    friend void PrintTo(const Row& row, std::ostream* os)
    {
        *os << row.kind << ", " << row.members << " members, block " << row.blockSize << ", offset "
            << row.offset;
    }
};

// The row's volume striped at the row's layout (with a seed of its own) and
// detected; not made when the tools that make the volume are missing.
struct RowRun {
    bool made = false;
    Array array;
    Detection detection;
};

RowRun runRow(const Row& row)
{
    RowRun run;
    const VolumeImage* v = volume(row.kind);
    if (v == nullptr)
        return run;
    run.made = true;
    // The seed is computed from the row, so 2 members at 4096 give 4098 on every run and a failure
    // can be repeated.
    run.array = stripedArray(*v, row.members, row.blockSize, row.offset, row.prefix,
                             static_cast<std::uint64_t>(row.blockSize) + row.members);
    run.detection = detect(run.array);
    return run;
}

class FindsLayout : public ::testing::TestWithParam<Row> {};

TEST_P(FindsLayout, OfAStripedVolume)
{
    const RowRun run = runRow(GetParam());
    if (!run.made)
        GTEST_SKIP() << "the tools that make " << GetParam().kind << " volumes are not installed";
    const Array& array = run.array;
    const Detection& d = run.detection;

    // Stops the test here, since the checks below read a layout, a candidate list and evidence
    // that mean something only when a layout was found.
    ASSERT_TRUE(d.found) << describe(d);
    EXPECT_EQ(d.layout.blockSize, array.truth.blockSize) << describe(d);
    EXPECT_EQ(d.layout.offset, array.truth.offset) << describe(d);
    // The lists are compared element by element, so the right images in the wrong stripe order
    // fail too.
    EXPECT_EQ(d.layout.images, array.truth.images) << describe(d);
    // Together with the refusing tests, which demand less than 0.5, this fixes 0.5 as the line
    // between a found layout and a refusal.
    EXPECT_GT(d.confidence, 0.5);
    EXPECT_LE(d.confidence, 1.0);
    // Has to be an ASSERT, as the next check indexes the first candidate.
    ASSERT_FALSE(d.candidates.empty());
    // The candidates are ranked best first, and the reported layout must be the top one and not
    // one chosen apart from the list.
    EXPECT_EQ(d.candidates[0].layout.images, d.layout.images);
    // The evidence names the place on an image where the volume's first
    // structure was found.
    EXPECT_NE(d.evidence.front().find(" of vol"), std::string::npos) << describe(d);
}

// GoogleTest needs a unique name for each row, without characters such as '-' or '+'. The gpt-ext4
// row with 4 members at 16384 becomes gpt_ext4_4x16384_at134217728_noise. A new row that differs
// from another only in punctuation of its kind would collide.
std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    std::string name = std::string(info.param.kind) + "_" + std::to_string(info.param.members) +
                       "x" + std::to_string(info.param.blockSize) + "_at" +
                       std::to_string(info.param.offset) +
                       (info.param.prefix == Prefix::Noise ? "_noise" : "");
    // The cast matters where char is signed: std::isalnum has undefined behaviour for negative
    // values other than EOF.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

constexpr std::int64_t MiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Volumes, FindsLayout,
    ::testing::Values(
        Row{"ext4", 2, 4096, 0, Prefix::Zeros}, Row{"ext4", 3, 12288, 63 * 512, Prefix::Noise},
        Row{"ext4", 4, 65536, MiB, Prefix::Zeros}, Row{"ext4", 16, 512, 0, Prefix::Zeros},
        Row{"fat32", 2, 512, 0, Prefix::Zeros}, Row{"fat32", 4, 20480, 64 * 512, Prefix::Noise},
        Row{"fat32", 5, 49152, 0, Prefix::Zeros}, Row{"fat32", 8, 8192, MiB, Prefix::Zeros},
        Row{"ntfs", 2, 65536, 0, Prefix::Zeros}, Row{"ntfs", 3, 24576, MiB, Prefix::Noise},
        Row{"ntfs", 6, 4096, 0, Prefix::Zeros}, Row{"ntfs", 4, 28672, 63 * 512, Prefix::Zeros},
        // Large blocks on many members: the MFT lies in the first few; the
        // others are placed by the directory's index blocks and the gzip
        // files on them, where the records' runs put them.
        Row{"ntfs", 16, 131072, 0, Prefix::Zeros}, Row{"ntfs", 8, 262144, 0, Prefix::Noise},
        Row{"ntfs", 6, 524288, 0, Prefix::Zeros}, Row{"gpt-ext4", 2, 32768, 0, Prefix::Zeros},
        Row{"gpt-ext4", 4, 16384, 128 * MiB, Prefix::Noise},
        Row{"gpt-ext4", 8, 1024, 0, Prefix::Zeros}, Row{"gpt-ext4", 3, 131072, MiB, Prefix::Zeros},
        Row{"btrfs", 3, 65536, 0, Prefix::Zeros}, Row{"btrfs", 2, 16384, MiB, Prefix::Noise},
        Row{"exfat", 2, 4096, 0, Prefix::Zeros}, Row{"exfat", 3, 2048, 63 * 512, Prefix::Zeros},
        // Directory entry sets under their checksums and gzip files
        // where the entries put them, over the whole volume.
        Row{"exfat", 5, 131072, 0, Prefix::Zeros}, Row{"exfat", 3, 524288, MiB, Prefix::Noise},
        Row{"exfat", 12, 16384, 63 * 512, Prefix::Zeros}, Row{"exfat", 6, 32768, 0, Prefix::Noise},
        Row{"exfat", 16, 1024, 0, Prefix::Zeros}, Row{"xfs", 3, 65536, 0, Prefix::Zeros},
        Row{"xfs", 5, 16384, MiB, Prefix::Noise}, Row{"xfs", 2, 512, 0, Prefix::Zeros},
        Row{"xfs", 16, 16384, MiB, Prefix::Zeros}, Row{"xfs", 4, 262144, 63 * 512, Prefix::Noise},
        // Large blocks on many members: the log records, lying across the
        // block boundaries, place the members that hold no inode or
        // header. Small blocks on many members: the root directory's inode
        // chunk spans every member and leads to the order.
        Row{"xfs", 8, 262144, 64 * 512, Prefix::Zeros},
        Row{"xfs", 6, 524288, 64 * 512, Prefix::Noise},
        Row{"xfs", 16, 512, 64 * 512, Prefix::Zeros},
        // The partition, 1 MiB in, starts on a block boundary: read from
        // there it is a consistent volume too, but the disk holds it.
        Row{"mbr-ext2", 5, 32768, 0, Prefix::Zeros}, Row{"mbr-ext2", 3, 65536, 0, Prefix::Noise},
        Row{"mbr-ext2", 4, 16384, 63 * 512, Prefix::Zeros},
        // The ext structures lead to the order: inodes under checksums over
        // their numbers on every member of small blocks, or showing a block
        // size the continuity misses; without checksums, directories whose
        // first blocks name their inodes and chain their entries through
        // the block, across the members.
        Row{"ext4-4k", 6, 512, 0, Prefix::Zeros}, Row{"ext4-4k", 2, 65536, 0, Prefix::Zeros},
        Row{"ext4-4k", 3, 65536, MiB, Prefix::Noise},
        Row{"mbr-ext2", 6, 512, 63 * 512, Prefix::Zeros},
        Row{"mbr-ext2", 16, 512, MiB, Prefix::Zeros}, Row{"f2fs", 3, 65536, 0, Prefix::Zeros},
        Row{"f2fs", 4, 16384, MiB, Prefix::Noise}, Row{"f2fs", 5, 4096, 63 * 512, Prefix::Zeros},
        Row{"gpt-f2fs", 4, 32768, 0, Prefix::Zeros},
        Row{"gpt-f2fs", 3, 8192, 63 * 512, Prefix::Noise},
        // Many members of large blocks: the checkpoint, the node table and
        // the node blocks lead to the order, from the partition's start
        // where a partition table leads to it.
        Row{"gpt-f2fs", 16, 65536, MiB, Prefix::Zeros},
        // Small blocks on many members: each F2FS block spans several
        // members, placed piece by piece by the node table's entries.
        Row{"f2fs", 12, 512, 0, Prefix::Zeros},
        // Small blocks in a partition 1 MiB in: the disk read in the order
        // found from the partition's start.
        Row{"gpt-f2fs", 16, 512, MiB, Prefix::Zeros},
        // Small blocks, the partition not on a row boundary: the table's
        // sectors taken each from the member it checks out on.
        Row{"gpt-f2fs", 12, 512, 63 * 512, Prefix::Noise},
        // A disk of 4096-byte sectors: its GPT header lies at byte 4096
        // (on another member at small blocks) and its LBAs count 4 KiB.
        Row{"gpt4k-ext4", 3, 512, 0, Prefix::Zeros},
        Row{"gpt4k-ext4", 4, 4096, 63 * 512, Prefix::Noise},
        Row{"gpt4k-ext4", 6, 16384, 0, Prefix::Zeros},
        Row{"gpt4k-ext4", 5, 65536, MiB, Prefix::Zeros}, Row{"iso9660", 3, 65536, 0, Prefix::Zeros},
        Row{"iso9660", 4, 16384, MiB, Prefix::Noise},
        Row{"iso9660", 6, 2048, 63 * 512, Prefix::Zeros},
        // Large blocks on many members: members that hold only file data
        // are placed by the gzip files on them, inflating where their
        // directory records put them.
        Row{"iso9660", 16, 65536, 0, Prefix::Zeros}, Row{"iso9660", 12, 131072, 0, Prefix::Zeros},
        Row{"iso9660", 6, 524288, 0, Prefix::Zeros},
        // Small blocks on many members: each directory sector spans
        // several members, placed by the records that reach into them.
        Row{"iso9660", 12, 512, 0, Prefix::Zeros}, Row{"iso9660", 16, 512, MiB, Prefix::Noise},
        Row{"squashfs", 3, 65536, 0, Prefix::Zeros}, Row{"squashfs", 4, 16384, MiB, Prefix::Noise},
        Row{"squashfs", 5, 4096, 63 * 512, Prefix::Zeros},
        // Compressed data continues nowhere: with many members only the
        // metadata and data blocks, each inflating on the member that
        // continues it, lead to the order.
        Row{"squashfs", 12, 16384, 0, Prefix::Zeros}, Row{"squashfs", 16, 4096, MiB, Prefix::Noise},
        Row{"squashfs", 8, 32768, 63 * 512, Prefix::Zeros}),
    rowName);

// Random bytes have no structure to anchor a start and no continuity to order the members, so a
// refusal with a reason and low confidence is the right answer for each member count.
TEST(RefusesLayout, OfRandomBytes)
{
    const VolumeImage* v = volume("random");
    for (const std::size_t count : {2u, 4u, 8u}) {
        const Array array = stripedArray(*v, count, 65536, 0, Prefix::Zeros, count);
        const Detection d = detect(array);
        EXPECT_FALSE(d.found) << describe(d);
        EXPECT_FALSE(d.reason.empty());
        EXPECT_LT(d.confidence, 0.5);
    }
}

// A header followed by data that looks random (encrypted, or nothing the
// checks know) can fix where the volume starts, never its block size: the
// continuity of random bytes says nothing, whatever the member count.
class RefusesRandomBehindAHeader : public ::testing::TestWithParam<Row> {};

TEST_P(RefusesRandomBehindAHeader, WhateverTheBlockSize)
{
    const RowRun run = runRow(GetParam());
    if (!run.made)
        GTEST_SKIP() << "the tools that make " << GetParam().kind << " volumes are not installed";
    const Detection& d = run.detection;

    // The array is a real stripe and a true layout exists, but the members hold too little to
    // prove it. Reporting even the right layout counts as a failure, because it could only be a
    // guess.
    EXPECT_FALSE(d.found) << describe(d);
    EXPECT_FALSE(d.reason.empty());
    EXPECT_LT(d.confidence, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RefusesRandomBehindAHeader,
                         ::testing::Values(Row{"luks2", 2, 4096, 0, Prefix::Zeros},
                                           Row{"luks2", 2, 65536, MiB, Prefix::Noise},
                                           Row{"luks2", 2, MiB, 0, Prefix::Zeros},
                                           Row{"luks1", 2, 16384, 0, Prefix::Zeros},
                                           Row{"luks1", 2, 262144, 63 * 512, Prefix::Zeros},
                                           Row{"luks1", 3, 4096, 0, Prefix::Zeros},
                                           Row{"mbr-luks2", 2, 8192, 0, Prefix::Zeros},
                                           Row{"mbr-luks2", 2, 131072, MiB, Prefix::Zeros},
                                           Row{"ntfs+random", 2, 4096, 0, Prefix::Zeros},
                                           Row{"ext4+random", 2, 65536, 0, Prefix::Zeros},
                                           Row{"fat32+random", 2, 32768, 0, Prefix::Zeros},
                                           Row{"gpt-ext4+random", 2, 16384, 0, Prefix::Zeros},
                                           Row{"btrfs+random", 2, 524288, 0, Prefix::Zeros},
                                           Row{"f2fs+random", 2, 65536, 0, Prefix::Zeros},
                                           Row{"f2fs+random", 3, 4096, MiB, Prefix::Zeros},
                                           Row{"iso9660+random", 2, 16384, 0, Prefix::Zeros},
                                           Row{"iso9660+random", 3, 2048, 0, Prefix::Zeros},
                                           Row{"squashfs+random", 2, 131072, 0, Prefix::Zeros},
                                           Row{"squashfs+random", 3, 8192, 0, Prefix::Zeros}),
                         rowName);

// A member with one byte of the volume changed (a flipped bit in a count or
// a position the checks read).
class FlippedMember : public MemberSource {
public:
    // Keeps a reference to the inner member, which must outlive this object. The position counts
    // bytes on the member, not on the volume, and the mask is XORed in, so it may toggle several
    // bits at once.
    FlippedMember(const MemberSource& inner, std::int64_t position, std::uint8_t mask)
        : m_inner(inner), m_position(position), m_mask(mask)
    {
    }
    // Reports the inner member's name, so the images of a found layout still compare equal to the
    // true ones.
    const std::string& name() const override { return m_inner.name(); }
    std::int64_t size() const override { return m_inner.size(); }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override
    {
        m_inner.read(position, buffer);
        // The byte is changed only when it lies inside the range being read, and at its place in
        // that buffer. Reads that overlap or differ in size therefore all see the same damaged
        // byte.
        if (m_position >= position &&
            m_position < position + static_cast<std::int64_t>(buffer.size()))
            buffer[static_cast<std::size_t>(m_position - position)] ^= m_mask;
    }

private:
    const MemberSource& m_inner;
    std::int64_t m_position;
    std::uint8_t m_mask;
};

// One damaged field: the byte position on the volume before striping, and the bits to toggle
// there. The first string becomes the test's name.
struct FlipRow {
    const char* what;
    const char* kind;
    std::int64_t volumePosition;
    std::uint8_t mask;
};

// Counts and positions read from a damaged structure bound no loop and make
// no position that wraps around: the detection returns (before, a flipped
// bit in an ext block count walked the billions of groups it claimed), and
// what it finds is still the right layout.
class DamagedField : public ::testing::TestWithParam<FlipRow> {};

TEST_P(DamagedField, NeitherHangsNorMisleads)
{
    const FlipRow& row = GetParam();
    const VolumeImage* v = volume(row.kind);
    if (v == nullptr)
        GTEST_SKIP() << "the tools that make " << row.kind << " volumes are not installed";
    constexpr std::size_t Count = 3;
    constexpr std::int64_t Block = 16384;
    Array array = stripedArray(*v, Count, Block, 0, Prefix::Zeros, 31);
    // Maps a volume position to a member, as RAID 0 does with 3 members and no offset. For the GPT
    // row the position is 1048576 + 1024 + 338 = 1049938, which is block 64 with 1362 bytes left
    // over. That is member 64 % 3 = 1, at 21 * 16384 + 1362 = 345426. It relies on array.owned
    // being in stripe order.
    const std::int64_t block = row.volumePosition / Block;
    const auto member = static_cast<std::size_t>(block % Count);
    const std::int64_t at = block / Count * Block + row.volumePosition % Block;
    const FlippedMember flipped(*array.owned[member], at, row.mask);
    // The members in array.given are shuffled, so the one to swap is found by its pointer and not
    // by index. Both values are cast because std::replace deduces a single type for them. The
    // original stays in array.owned, where the flipped member goes on reading it.
    std::replace(array.given.begin(), array.given.end(),
                 static_cast<const MemberSource*>(array.owned[member].get()),
                 static_cast<const MemberSource*>(&flipped));

    const Detection d = detect(array);

    // A refusal is acceptable for a damaged volume as long as it gives a reason; a wrong layout is
    // not.
    if (d.found) {
        EXPECT_EQ(d.layout.images, array.truth.images) << describe(d);
        EXPECT_EQ(d.layout.blockSize, Block) << describe(d);
        EXPECT_EQ(d.layout.offset, 0) << describe(d);
    } else {
        EXPECT_FALSE(d.reason.empty());
    }
}

// The name comes from the description alone, so each description must stay unique after its
// punctuation is replaced: "ext block count, low word" becomes ext_block_count__low_word.
std::string flipRowName(const ::testing::TestParamInfo<FlipRow>& info)
{
    std::string name = info.param.what;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// An ext superblock starts 1024 bytes into its file system, whatever the block size.
constexpr std::int64_t ExtSuperblock = 1024;

INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedField,
    ::testing::Values(FlipRow{"ext block count, high word", "ext4", ExtSuperblock + 0x152, 0x40},
                      FlipRow{"ext block count, low word", "ext4", ExtSuperblock + 7, 0x40},
                      FlipRow{"ext blocks per group", "ext4", ExtSuperblock + 32 + 1, 0x1F},
                      FlipRow{"ext block size", "ext4", ExtSuperblock + 24, 0x04},
                      FlipRow{"ext sparse groups off", "ext4", ExtSuperblock + 100, 0x01},
                      FlipRow{"ext in a GPT partition", "gpt-ext4", MiB + ExtSuperblock + 0x152,
                              0x40},
                      FlipRow{"NTFS MFT cluster", "ntfs", 48 + 7, 0x40},
                      FlipRow{"NTFS MFT mirror cluster", "ntfs", 56 + 7, 0x7F},
                      FlipRow{"NTFS sectors per cluster", "ntfs", 13, 0x89},
                      FlipRow{"FAT bytes per sector", "fat32", 12, 0xFD},
                      FlipRow{"FAT sectors per FAT", "fat32", 36 + 3, 0x40},
                      FlipRow{"FAT root cluster", "fat32", 44 + 3, 0x0F},
                      FlipRow{"F2FS block count", "f2fs", 1024 + 0x24 + 5, 0x40},
                      FlipRow{"F2FS checkpoint block", "f2fs", 1024 + 0x4C + 3, 0x40},
                      FlipRow{"F2FS node table block", "f2fs", 1024 + 0x54 + 1, 0x7F},
                      FlipRow{"ISO 9660 path table size", "iso9660", 32768 + 132 + 2, 0x40},
                      FlipRow{"ISO 9660 path table block", "iso9660", 32768 + 140 + 1, 0x7F},
                      FlipRow{"ISO 9660 root extent", "iso9660", 32768 + 156 + 2 + 2, 0x20},
                      FlipRow{"squashfs inode table start", "squashfs", 64 + 1, 0x10},
                      FlipRow{"squashfs id table start", "squashfs", 48 + 2, 0x01},
                      FlipRow{"squashfs block size", "squashfs", 12 + 2, 0x03}),
    flipRowName);

// With almost no data there may be too little continuity to decide, so both outcomes pass. Only a
// layout that is reported and wrong fails.
TEST(RefusesLayout, OrFindsTheRightOneOfANearlyEmptyFileSystem)
{
    const VolumeImage* v = volume("ext4-empty");
    if (v == nullptr)
        GTEST_SKIP() << "mke2fs is not installed";
    // The first element spells out its type so that the list's type can be deduced; the others are
    // then built from plain braces.
    for (const auto& [count, block] :
         {std::pair<std::size_t, std::int64_t>{2, 4096}, {4, 65536}, {3, 512}, {8, 131072}}) {
        const Array array = stripedArray(*v, count, block, 0, Prefix::Zeros, block);
        const Detection d = detect(array);
        if (d.found) {
            EXPECT_EQ(d.layout.images, array.truth.images) << describe(d);
            EXPECT_EQ(d.layout.blockSize, block) << describe(d);
            EXPECT_EQ(d.layout.offset, 0) << describe(d);
        }
    }
}

TEST(RefusesLayout, OfMembersOfTwoArrays)
{
    const VolumeImage* ext4 = volume("ext4");
    const VolumeImage* fat = volume("fat32");
    if (ext4 == nullptr || fat == nullptr)
        GTEST_SKIP() << "mke2fs or mkfs.fat is not installed";
    for (const std::int64_t block : {4096, 65536}) {
        // Two complete arrays go into one Array, so array.owned holds the ext4 members at 0 to 3
        // and the fat32 members at 4 to 7. Indexes 6 and 7 are thus the third and fourth fat32
        // members, and the four chosen could pass for one array by their count and positions.
        Array array;
        join::Layout a, b;
        addMembers(array, *ext4, 4, block, 0, Prefix::Zeros, 1, a);
        addMembers(array, *fat, 4, block, 0, Prefix::Zeros, 2, b);
        // The first two of one array, the last two of the other.
        for (const std::size_t i : {0u, 1u, 6u, 7u})
            array.given.push_back(array.owned[i].get());
        // The fixed seed keeps the order the same from run to run with a given standard library.
        std::shuffle(array.given.begin(), array.given.end(), std::mt19937_64(3));
        const Detection d = detect(array);
        EXPECT_FALSE(d.found) << describe(d);
    }
}

// A member of md's RAID-10 with far copies, made from the members of a
// stripe set (the first copies): after the metadata area, part c of the
// member holds the first part of the stripe set's member c places before it.
class FarCopyMember : public MemberSource {
public:
    FarCopyMember(const std::vector<const MemberSource*>& striped, std::size_t index,
                  std::size_t copies, std::int64_t offset)
        : m_striped(striped), m_index(index), m_copies(copies), m_offset(offset),
          m_stride(striped[0]->size() - offset)
    {
    }
    const std::string& name() const override { return m_striped[m_index]->name(); }
    std::int64_t size() const override
    {
        return m_offset + static_cast<std::int64_t>(m_copies) * m_stride;
    }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override
    {
        const std::size_t n = m_striped.size();
        for (std::size_t i = 0; i < buffer.size();) {
            const std::int64_t at = position + static_cast<std::int64_t>(i);
            if (at < m_offset || at >= size()) {
                m_striped[m_index]->read(at, buffer.subspan(i, 1));
                ++i;
                continue;
            }
            const std::int64_t part = (at - m_offset) / m_stride;
            const std::int64_t within = (at - m_offset) % m_stride;
            const std::size_t run = static_cast<std::size_t>(
                std::min<std::int64_t>(m_stride - within, static_cast<std::int64_t>(buffer.size() - i)));
            const std::size_t from = (m_index + n - static_cast<std::size_t>(part) % n) % n;
            m_striped[from]->read(m_offset + within, buffer.subspan(i, run));
            i += run;
        }
    }

private:
    std::vector<const MemberSource*> m_striped;
    std::size_t m_index, m_copies;
    std::int64_t m_offset, m_stride;
};

// md's RAID-10 far layouts put the first copies where a stripe set puts its
// blocks: a stripe set of the members checks out, and would join the volume
// followed by its copy. The copies must be seen and nothing decided.
TEST(RefusesLayout, OfFarCopiesThatReadAsAStripeSet)
{
    const VolumeImage* v = volume("ext4");
    if (v == nullptr)
        GTEST_SKIP() << "mke2fs is not installed";
    struct Case {
        std::size_t members, copies;
        std::int64_t block, offset;
    };
    for (const Case c : {Case{4, 2, 65536, 1 << 20}, Case{5, 2, 32768, 0},
                         Case{4, 3, 65536, 1 << 20}, Case{5, 3, 131072, 0}}) {
        SCOPED_TRACE(std::to_string(c.members) + " members, " + std::to_string(c.copies) +
                     " copies, block " + std::to_string(c.block));
        Array striped;
        join::Layout truth;
        addMembers(striped, *v, c.members, c.block, c.offset, Prefix::Zeros, 5, truth);
        std::vector<const MemberSource*> first;
        for (const auto& m : striped.owned)
            first.push_back(m.get());
        Array far;
        for (std::size_t i = 0; i < c.members; ++i)
            far.owned.push_back(std::make_unique<FarCopyMember>(first, i, c.copies, c.offset));
        for (const auto& m : far.owned)
            far.given.push_back(m.get());
        std::shuffle(far.given.begin(), far.given.end(), std::mt19937_64(7));
        const Detection d = detect(far);
        EXPECT_FALSE(d.found) << describe(d);
        EXPECT_EQ(d.level, FarCopied) << describe(d);
        EXPECT_NE(d.reason.find("--layout f" + std::to_string(c.copies)), std::string::npos)
            << describe(d);
        // The first copies alone are the stripe set they are.
        striped.given = first;
        const Detection plain = detect(striped);
        EXPECT_TRUE(plain.found) << describe(plain);
    }
}

// md's RAID-0 over members of several sizes: read as one stripe set the
// volume ends with the shortest member, and the rest, striped over the
// longer ones, is lost. The zone layout md used must be found, and told
// from the other where the two place the blocks differently.
TEST(FindsLayout, OfMdZonesOverMembersOfSeveralSizes)
{
    const VolumeImage* v = volume("ext4");
    if (v == nullptr)
        GTEST_SKIP() << "mke2fs is not installed";
    const std::vector<std::uint8_t> bytes(v->data(), v->data() + v->size());
    constexpr std::size_t Block = 65536;
    // 525 chunks in the first zone: odd, so that the second zone, of two
    // members, starts at its second member in the original layout and at
    // its first in the alternate one.
    const std::vector<std::size_t> chunks{175, 272, 336};
    ASSERT_GE((175 * 3 + 97 * 2 + 64) * Block, bytes.size());
    for (const bool original : {true, false}) {
        SCOPED_TRACE(original ? "original" : "alternate");
        std::vector<std::vector<std::uint8_t>> images =
            quill::test::stripeZones(bytes, chunks, Block, original);
        Array array;
        for (std::size_t i = 0; i < images.size(); ++i)
            array.owned.push_back(std::make_unique<HeldMember>(
                std::move(images[i]), i, 0, Prefix::Zeros, "zone" + std::to_string(i) + ".img"));
        for (const auto& m : array.owned)
            array.given.push_back(m.get());
        std::shuffle(array.given.begin(), array.given.end(), std::mt19937_64(11));
        const Detection d = detect(array);
        ASSERT_TRUE(d.found) << describe(d);
        EXPECT_EQ(d.layout.blockSize, static_cast<std::int64_t>(Block)) << describe(d);
        EXPECT_EQ(d.layout.images,
                  (std::vector<std::string>{"zone0.img", "zone1.img", "zone2.img"}))
            << describe(d);
        EXPECT_EQ(d.layout.level->layoutName, original ? "original" : "alternate")
            << describe(d);
    }
}

// Leaves out the second or the fourth of five members. The first one stays, so the volume's start
// can still be found and the refusal has to come from the gap in the stripe.
TEST(RefusesLayout, WithAMemberMissing)
{
    const VolumeImage* v = volume("ntfs");
    if (v == nullptr)
        GTEST_SKIP() << "mkntfs is not installed";
    for (const std::size_t missing : {1u, 3u}) {
        Array array = stripedArray(*v, 5, 16384, 0, Prefix::Zeros, 9);
        // The list is rebuilt from array.owned, which leaves the remaining members in stripe order
        // here. Even with that help the detection must refuse.
        array.given.clear();
        for (std::size_t i = 0; i < array.owned.size(); ++i)
            if (i != missing)
                array.given.push_back(array.owned[i].get());
        const Detection d = detect(array);
        EXPECT_FALSE(d.found) << describe(d);
    }
}

// Layouts whose volume, made from some seeds' content, leaves places of the
// array holding only the middles of large files: nothing there is checked,
// so the detection may refuse them. It must never answer wrong. F2FS at
// 256 KiB - 1 MiB: segments of 2 MiB, some members holding only the data
// logs' segments (found on 3, 7 and 7 of seeds 1-11, refused on the rest).
class FindsLayoutOrRefuses : public ::testing::TestWithParam<Row> {};

TEST_P(FindsLayoutOrRefuses, NeverAWrongOne)
{
    const RowRun run = runRow(GetParam());
    if (!run.made)
        GTEST_SKIP() << "the tools that make " << GetParam().kind << " volumes are not installed";
    const Detection& d = run.detection;
    if (!d.found) {
        EXPECT_FALSE(d.reason.empty());
        return;
    }
    EXPECT_EQ(d.layout.blockSize, run.array.truth.blockSize) << describe(d);
    EXPECT_EQ(d.layout.offset, run.array.truth.offset) << describe(d);
    EXPECT_EQ(d.layout.images, run.array.truth.images) << describe(d);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FindsLayoutOrRefuses,
                         ::testing::Values(Row{"f2fs", 16, 262144, MiB, Prefix::Zeros},
                                           Row{"f2fs", 12, 262144, 0, Prefix::Noise},
                                           Row{"f2fs", 6, 1048576, 0, Prefix::Zeros}),
                         rowName);

struct ParityRow {
    const char* kind;
    std::size_t members;
    std::int64_t blockSize;
    std::int64_t offset;
    Prefix prefix;
    const char* rotation;
    std::optional<std::size_t> missing; // the place in the order of a member left out
    friend void PrintTo(const ParityRow& row, std::ostream* os)
    {
        *os << row.kind << ", " << row.members << " members, block " << row.blockSize << ", offset "
            << row.offset << ", " << row.rotation;
        if (row.missing)
            *os << ", member " << *row.missing << " missing";
    }
};

std::string describeLayout(const join::Layout& l)
{
    std::string text = "level " + std::to_string(l.level->mdLevel) + " " +
                       std::string(l.level->layoutName) + ", block " +
                       std::to_string(l.blockSize) + ", offset " + std::to_string(l.offset) +
                       ", missing " + (l.missing ? std::to_string(*l.missing) : "none") + ":";
    for (const std::string& image : l.images)
        text += " " + image;
    return text;
}

// A parity row's array, made from its volume, and what the detection said
// of it; `made` false when the tools for the volume are not installed.
struct ParityRun {
    bool made = false;
    Array array;
    Detection detection;
};

ParityRun runParityRow(const ParityRow& row)
{
    ParityRun run;
    const VolumeImage* v = volume(row.kind);
    if (v == nullptr)
        return run;
    run.made = true;
    run.array = parityArray(*v, row.members, row.blockSize, row.offset, row.prefix, row.rotation,
                            row.members * 7 + row.blockSize, row.missing);
    run.detection = detectLayout(
        run.array.given, [](const std::string&, double) {}, row.missing.has_value());
    return run;
}

class FindsParityLayout : public ::testing::TestWithParam<ParityRow> {};

// The rotation, the order, the block size, the offset and the place of a
// lost member, from the members alone, on every rotation md knows.
TEST_P(FindsParityLayout, OfAParityArray)
{
    const ParityRow& row = GetParam();
    const ParityRun run = runParityRow(row);
    if (!run.made)
        GTEST_SKIP() << "the tools that make " << row.kind << " volumes are not installed";
    const Array& array = run.array;
    const Detection& d = run.detection;
    ASSERT_TRUE(d.found) << describe(d);
    EXPECT_EQ(d.level, WithParity);
    EXPECT_EQ(describeLayout(d.layout), describeLayout(array.truth)) << describe(d);
    EXPECT_FALSE(d.stale.has_value());
    // A share, the missing member's links counted among the order's.
    EXPECT_GT(d.confidence, 0.5);
    EXPECT_LE(d.confidence, 1.0);
}

std::string parityRowName(const ::testing::TestParamInfo<ParityRow>& info)
{
    std::string name = std::string(info.param.kind) + "_" + std::to_string(info.param.members) +
                       "x" + std::to_string(info.param.blockSize) + "_" + info.param.rotation +
                       (info.param.missing ? "_missing" + std::to_string(*info.param.missing) : "");
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FindsParityLayout,
    ::testing::Values(ParityRow{"ext4", 4, 65536, 0, Prefix::Zeros, "left-symmetric", {}},
                      ParityRow{"fat32", 3, 16384, MiB, Prefix::Noise, "right-asymmetric", {}},
                      ParityRow{"ntfs", 5, 4096, 0, Prefix::Zeros, "left-asymmetric", {}},
                      ParityRow{
                          "gpt-ext4", 4, 32768, 63 * 512, Prefix::Zeros, "right-symmetric", {}},
                      ParityRow{"btrfs", 3, 65536, 0, Prefix::Zeros, "left-symmetric", 0},
                      ParityRow{"ext4", 4, 16384, MiB, Prefix::Noise, "right-asymmetric", 2},
                      ParityRow{"fat32", 5, 8192, 0, Prefix::Zeros, "right-symmetric", 1},
                      // Large blocks: few rows hold checked structures, and
                      // the votes of each row tell the rotations apart.
                      ParityRow{"ext4-4k", 4, 524288, 0, Prefix::Zeros, "left-asymmetric", {}},
                      ParityRow{"ext4-4k", 3, 262144, MiB, Prefix::Zeros, "right-symmetric", {}},
                      ParityRow{"gpt-ext4", 5, 524288, MiB, Prefix::Zeros, "left-symmetric", {}},
                      // Thousands of inodes in place on every rotation: the
                      // others have some out of place, and fewer votes.
                      ParityRow{"gpt-ext4", 6, 1048576, 0, Prefix::Zeros, "right-symmetric", {}},
                      // The partition starts at a row boundary: from there the
                      // symmetric rotations read the same array in a rotated
                      // order, and the disk is the answer.
                      ParityRow{"mbr-fat32", 3, 262144, MiB, Prefix::Zeros, "left-symmetric", {}},
                      ParityRow{"gpt-ext4", 3, 16384, MiB, Prefix::Noise, "right-symmetric", {}},
                      ParityRow{"exfat", 4, 65536, 0, Prefix::Zeros, "left-symmetric", {}},
                      ParityRow{"exfat", 5, 16384, MiB, Prefix::Noise, "right-asymmetric", 2},
                      // GPT of 4096-byte sectors.
                      ParityRow{"gpt4k-ext4", 4, 32768, 0, Prefix::Zeros, "left-asymmetric", {}},
                      // Compressed data: the votes favour neither cycle of
                      // three members, the checks find the right one.
                      ParityRow{"squashfs", 3, 49152, 0, Prefix::Zeros, "right-asymmetric", {}}),
    parityRowName);

// With a member missing, NTFS on four members of 64 KiB: on seeds 1 and 11
// the true layout is not among the candidates (every one at a wrong block
// size), a weakness of the candidates with a member missing; refused, as it
// must be when nothing better is found, never answered wrong.
class FindsParityLayoutOrRefuses : public ::testing::TestWithParam<ParityRow> {};

TEST_P(FindsParityLayoutOrRefuses, NeverAWrongOne)
{
    const ParityRow& row = GetParam();
    const ParityRun run = runParityRow(row);
    if (!run.made)
        GTEST_SKIP() << "the tools that make " << row.kind << " volumes are not installed";
    const Array& array = run.array;
    const Detection& d = run.detection;
    if (!d.found) {
        EXPECT_FALSE(d.reason.empty());
        return;
    }
    EXPECT_EQ(d.level, WithParity);
    EXPECT_EQ(describeLayout(d.layout), describeLayout(array.truth)) << describe(d);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FindsParityLayoutOrRefuses,
                         ::testing::Values(ParityRow{"ntfs", 4, 65536, 0, Prefix::Zeros,
                                                     "left-asymmetric", 3}),
                         parityRowName);

// A parity array at offset 0 and the place in its order of the member that
// is not what the array holds.
struct ArrayRow {
    const char* kind;
    std::size_t members;
    std::int64_t blockSize;
    const char* rotation;
    std::size_t slot;
};

// The array of `row` (names and shuffle drawn from `seed`) with the member
// at its slot read through `replace`: the detection names that member stale
// (by its place and its name, with the evidence that says so) and the
// layout joins without it.
void expectNamedStale(
    const ArrayRow& row, std::uint64_t seed,
    const std::function<std::unique_ptr<MemberSource>(const MemberSource&)>& replace)
{
    const VolumeImage* v = volume(row.kind);
    if (v == nullptr)
        GTEST_SKIP() << "the tools that make " << row.kind << " volumes are not installed";
    const Array array =
        parityArray(*v, row.members, row.blockSize, 0, Prefix::Zeros, row.rotation, seed);
    const std::string name = array.truth.images[row.slot];
    std::unique_ptr<MemberSource> kept;
    std::vector<const MemberSource*> given = array.given;
    for (const MemberSource*& m : given)
        if (m->name() == name) {
            kept = replace(*m);
            m = kept.get();
        }
    const Detection d = detectLayout(given, [](const std::string&, double) {});
    EXPECT_TRUE(d.found && d.stale.has_value()) << describe(d);
    if (!d.stale)
        return;
    EXPECT_EQ(*d.stale, row.slot);
    EXPECT_EQ(d.staleImage, name);
    join::Layout expected = array.truth;
    expected.missing = row.slot;
    expected.images[row.slot] = std::string(join::MissingMember);
    EXPECT_EQ(describeLayout(d.layout), describeLayout(expected)) << describe(d);
    EXPECT_TRUE(std::any_of(d.evidence.begin(), d.evidence.end(), [&](const std::string& e) {
        return e.find(name + " looks stale") == 0;
    })) << describe(d);
}

struct StaleRow {
    ArrayRow array;
    std::int64_t from; // where the member's bytes are not the array's
    std::int64_t to;
};

// Every member given, one of them stale: parity fails on part of the rows,
// and only that member rebuilt from the others puts the structures in place.
TEST(FindsStaleMember, AndJoinsWithItRebuilt)
{
    const VolumeImage* other = volume("fat32");
    if (other == nullptr)
        GTEST_SKIP() << "the tools that make fat32 volumes are not installed";
    for (const StaleRow row :
         {StaleRow{{"gpt-ext4", 4, 16384, "left-symmetric", 1}, 1 << 20, 6 << 20},
          StaleRow{{"ext4", 5, 65536, "right-asymmetric", 3}, 1 << 20, 5 << 20},
          StaleRow{{"ext4-4k", 3, 32768, "left-asymmetric", 0}, 64 << 10, 4 << 20},
          // Few structures in the stale stretch: with it rebuilt a few more
          // are in place than as read, and with any other member rebuilt
          // some are lost.
          StaleRow{{"ext4-4k", 4, 16384, "right-asymmetric", 1}, 1 << 20, 8 << 20},
          // Stale from the member's start: the rows there are the array's,
          // no metadata area.
          StaleRow{{"gpt-ext4", 4, 8192, "left-asymmetric", 0}, 0, 4 << 20},
          StaleRow{{"mbr-fat32", 6, 8192, "left-symmetric", 1}, 0, 2 << 20}}) {
        SCOPED_TRACE(row.array.kind);
        const Array older =
            stripedArray(*other, row.array.members, row.array.blockSize, 0, Prefix::Zeros, 8);
        expectNamedStale(row.array, row.array.members + 40, [&](const MemberSource& m) {
            return std::make_unique<OverwrittenMember>(m, *older.given[0], row.from, row.to);
        });
    }
}

struct DamageRow {
    ArrayRow array;
    DamagedMember::Fill fill;
    std::int64_t length; // lost from the member's start
};

// One member lost its first bytes (wiped with zeros, or overwritten with
// random bytes), offset 0: parity breaks on the rows before any stretch of
// rows where it holds, which are the array's and no metadata area. Only that
// member rebuilt from the others puts the structures there in place (the
// volume's start among them when the member held it): it is named, and the
// layout joins without it. Taken as read, the join wrote its zeros or
// random bytes into the image.
TEST(FindsDamagedMember, AtItsStartAndJoinsWithItRebuilt)
{
    using Fill = DamagedMember::Fill;
    for (const DamageRow row :
         {DamageRow{{"ext4", 4, 16384, "right-asymmetric", 2}, Fill::Zeros, 256 << 10},
          DamageRow{{"ext4", 4, 65536, "right-symmetric", 3}, Fill::Random, 512 << 10},
          DamageRow{{"ntfs", 5, 4096, "left-asymmetric", 1}, Fill::Random, 512 << 10},
          DamageRow{{"xfs", 4, 16384, "right-asymmetric", 2}, Fill::Zeros, 256 << 10},
          DamageRow{{"xfs", 4, 65536, "left-symmetric", 1}, Fill::Zeros, 16 << 20},
          // The member that holds the volume's start: it is found only in
          // the member rebuilt.
          DamageRow{{"ext4-4k", 3, 65536, "left-symmetric", 0}, Fill::Zeros, 16 << 20},
          DamageRow{{"ntfs", 3, 65536, "left-symmetric", 0}, Fill::Zeros, 16 << 20}}) {
        SCOPED_TRACE(std::string(row.array.kind) + " on " + std::to_string(row.array.members) +
                     " members, " + std::to_string(row.length) + " bytes of " +
                     (row.fill == Fill::Zeros ? "zeros" : "random bytes"));
        expectNamedStale(row.array, row.array.members * 3 + row.array.slot,
                         [&](const MemberSource& m) {
                             return std::make_unique<DamagedMember>(m, row.fill, 0, row.length);
                         });
    }
}

// A member with a Linux md superblock (version 1.2, 4 KiB into the member)
// written over its metadata area, from the documented on-disk format.
class MdMember : public MemberSource {
public:
    MdMember(const MemberSource& inner, std::int32_t level, std::uint32_t disks,
             std::uint64_t chunkSectors, std::uint64_t dataSectors, std::uint32_t role,
             std::uint8_t arrayId, std::uint32_t layout = 0)
        : m_inner(inner), m_sb(4096, 0)
    {
        put(0, 0xa92b4efc, 4);                      // magic
        put(4, 1, 4);                               // major version
        std::memset(m_sb.data() + 16, arrayId, 16); // set_uuid
        put(72, static_cast<std::uint32_t>(level), 4);
        put(76, layout, 4);
        put(88, chunkSectors, 4);
        put(92, disks, 4);
        put(128, dataSectors, 8);
        put(144, 8, 8);     // super_offset: sector 8
        put(160, role, 4);  // dev_number
        put(220, disks, 4); // max_dev
        for (std::uint32_t d = 0; d < disks; ++d)
            put(256 + 2 * d, d, 2); // dev_roles: device d has role d
    }
    // Writes `width` bytes of `value`, little-endian, at `at` of the superblock.
    void put(std::size_t at, std::uint64_t value, int width)
    {
        for (int i = 0; i < width; ++i)
            m_sb[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    const std::string& name() const override { return m_inner.name(); }
    std::int64_t size() const override { return m_inner.size(); }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override
    {
        m_inner.read(position, buffer);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            const std::int64_t at = position + static_cast<std::int64_t>(i);
            if (at >= 4096 && at < 8192)
                buffer[i] = m_sb[static_cast<std::size_t>(at - 4096)];
        }
    }

private:
    const MemberSource& m_inner;
    std::vector<std::uint8_t> m_sb;
};

TEST(MdSuperblock, GivesTheLayoutOrSaysWhyNot)
{
    const VolumeImage* v = volume("random");
    struct Case {
        std::int32_t level;
        std::uint32_t layout; // md's number of the parity rotation
        bool sameArray;
        bool lost; // the second member given as missing
        bool found;
        const char* reasonPart;
        const char* rotation;
    };
    for (const Case c :
         {Case{0, 0, true, false, true, "", ""}, Case{7, 0, true, false, false, "RAID level 7", ""},
          Case{0, 0, false, false, false, "different arrays", ""},
          Case{5, 2, true, false, true, "", "left-symmetric"},
          Case{5, 1, true, true, true, "", "right-asymmetric"},
          Case{5, 7, true, false, false, "level 5 with layout 7", ""},
          Case{0, 0, true, true, false, "and one missing", ""},
          Case{1, 0, true, false, false, "mirror", ""}}) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.reasonPart + c.rotation);
        const std::int64_t chunk = 24576, dataOffset = 2048 * 512;
        Array plain = stripedArray(*v, 3, chunk, dataOffset, Prefix::Zeros, 4);
        std::vector<std::unique_ptr<MdMember>> md;
        for (std::uint32_t i = 0; i < 3; ++i)
            md.push_back(std::make_unique<MdMember>(
                *plain.owned[i], c.level, 3, chunk / 512, dataOffset / 512, i,
                static_cast<std::uint8_t>(c.sameArray || i == 0 ? 7 : 8), c.layout));
        std::vector<const MemberSource*> given = {md[2].get(), md[0].get()};
        if (!c.lost)
            given.push_back(md[1].get());

        const Detection d = detectLayout(
            given, [](const std::string&, double) {}, c.lost);

        EXPECT_EQ(d.found, c.found) << describe(d);
        EXPECT_NE(d.reason.find(c.reasonPart), std::string::npos) << d.reason;
        EXPECT_EQ(d.level, c.found || c.level == 1 ? c.level : 0);
        if (c.found) {
            std::vector<std::string> images = plain.truth.images;
            if (c.lost)
                images[1] = std::string(join::MissingMember);
            EXPECT_EQ(d.layout.images, images);
            EXPECT_EQ(d.layout.blockSize, chunk);
            EXPECT_EQ(d.layout.offset, dataOffset);
            EXPECT_EQ(d.layout.level->mdLevel, c.level);
            EXPECT_EQ(d.layout.missing, c.lost ? std::optional<std::size_t>(1) : std::nullopt);
            if (c.level == 5) {
                EXPECT_EQ(d.layout.level->layoutName, c.rotation);
            }
            EXPECT_NE(d.evidence.front().find("md superblock 1.2 at offset 4096 of "),
                      std::string::npos);
        }
    }
}

// What md records of the array's state: a member that dropped out (fewer
// events) or is being rebuilt (a recovery offset) holds the array's bytes
// only rebuilt from the others; a reshape in progress is two geometries; the
// used device size ends the data area before the member does.
TEST(MdSuperblock, SaysWhatTheArrayStateLeavesOut)
{
    const VolumeImage* v = volume("random");
    struct Edit {
        std::size_t member;
        std::size_t at;
        std::uint64_t value;
        int width;
    };
    struct Case {
        const char* what;
        std::int32_t level;
        std::vector<Edit> edits;
        bool found;
        std::optional<std::size_t> missing;
        const char* words; // in the reason, or else in the evidence
        std::optional<std::int64_t> memberSize = std::nullopt;
    };
    constexpr std::size_t Events = 200, Features = 8, Recovery = 152, Reshape = 104, Used = 80;
    const std::vector<Edit> inStep{{0, Events, 12, 8}, {1, Events, 12, 8}, {2, Events, 12, 8}};
    auto with = [&](std::vector<Edit> more) {
        std::vector<Edit> edits = inStep;
        edits.insert(edits.end(), more.begin(), more.end());
        return edits;
    };
    // Grown by a member, as far as byte 4 MiB of the array.
    auto reshaping = [&] {
        std::vector<Edit> edits = inStep;
        for (std::size_t m = 0; m < 3; ++m)
            for (const Edit e : {Edit{m, Features, 4, 4}, Edit{m, Reshape, 8192, 8},
                                 Edit{m, 100, 5, 4}, Edit{m, 112, 1, 4}, Edit{m, 116, 2, 4},
                                 Edit{m, 120, 48, 4}})
                edits.push_back(e);
        return edits;
    };
    const std::vector<Case> cases{
        {"in step", 5, inStep, true, std::nullopt, "md superblock 1.2"},
        {"one dropped out", 5, with({{1, Events, 9, 8}}), true, 1, "dropped out of the array"},
        {"one being rebuilt", 5, with({{2, Features, 2, 4}, {2, Recovery, 4096, 8}}), true, 2,
         "recovered it only up to byte 2097152"},
        {"two dropped out", 5, with({{0, Events, 9, 8}, {1, Events, 10, 8}}), false,
         std::nullopt, "cannot give its bytes without it"},
        {"a stripe set's member dropped out", 0, with({{2, Events, 3, 8}}), false, std::nullopt,
         "cannot give its bytes without it"},
        {"a reshape", 5,
         reshaping(),
         false, std::nullopt,
         "reshape in progress, at byte 4194304 of the array: from 3 members at level 5 (layout "
         "2, chunk 24 KiB) to 4 at level 5 (layout 2, chunk 24 KiB)"},
        {"a used size short of the member", 5,
         with({{0, Used, 4096, 8}, {1, Used, 4096, 8}, {2, Used, 4096, 8}}), true, std::nullopt,
         "md superblock 1.2", std::int64_t{4096} * 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t chunk = 24576, dataOffset = 2048 * 512;
        Array plain = stripedArray(*v, 3, chunk, dataOffset, Prefix::Zeros, 4);
        std::vector<std::unique_ptr<MdMember>> md;
        for (std::uint32_t i = 0; i < 3; ++i)
            md.push_back(std::make_unique<MdMember>(*plain.owned[i], c.level, 3, chunk / 512,
                                                    dataOffset / 512, i, 7, 2));
        for (const Edit& e : c.edits)
            md[e.member]->put(e.at, e.value, e.width);
        const Detection d =
            detectLayout({md[2].get(), md[0].get(), md[1].get()}, [](const std::string&, double) {});
        EXPECT_EQ(d.found, c.found) << describe(d);
        std::string words = d.reason;
        for (const std::string& line : d.evidence)
            words += "\n" + line;
        EXPECT_NE(words.find(c.words), std::string::npos) << words;
        if (!c.found)
            continue;
        EXPECT_EQ(d.layout.missing, c.missing) << describe(d);
        EXPECT_EQ(d.stale, c.missing) << describe(d);
        EXPECT_EQ(d.layout.memberSize, c.memberSize) << describe(d);
        if (c.missing) {
            EXPECT_EQ(d.staleImage, plain.truth.images[*c.missing]);
        }
    }
}

// An array created again over its members in another order (after the
// disks were moved, say) keeps its data where the old order put them, under
// superblocks of the new one: the data decide, and the report says both.
TEST(MdSuperblock, ThatTheStructuresContradictGivesWayToTheData)
{
    const VolumeImage* v = volume("ext4");
    if (v == nullptr)
        GTEST_SKIP() << "mke2fs is not installed";
    const std::int64_t chunk = 65536, dataOffset = 2048 * 512;
    Array plain = stripedArray(*v, 4, chunk, dataOffset, Prefix::Zeros, 4);
    // Roles in another order than the data's: member i says it is role
    // roles[i].
    const std::uint32_t roles[4] = {1, 0, 3, 2};
    std::vector<std::unique_ptr<MdMember>> md;
    for (std::uint32_t i = 0; i < 4; ++i)
        md.push_back(std::make_unique<MdMember>(*plain.owned[i], 0, 4, chunk / 512,
                                                dataOffset / 512, roles[i], 7));
    const Detection d = detectLayout({md[2].get(), md[0].get(), md[3].get(), md[1].get()},
                                     [](const std::string&, double) {});
    ASSERT_TRUE(d.found) << describe(d);
    EXPECT_EQ(d.layout.images, plain.truth.images) << describe(d);
    EXPECT_EQ(d.layout.blockSize, chunk);
    ASSERT_FALSE(d.evidence.empty());
    EXPECT_NE(d.evidence.front().find("the md superblocks give the order " +
                                      plain.truth.images[1] + " " + plain.truth.images[0]),
              std::string::npos)
        << d.evidence.front();
    EXPECT_NE(d.evidence.front().find("created again in another order"), std::string::npos)
        << d.evidence.front();

    // In their own order the same superblocks are believed.
    std::vector<std::unique_ptr<MdMember>> right;
    for (std::uint32_t i = 0; i < 4; ++i)
        right.push_back(std::make_unique<MdMember>(*plain.owned[i], 0, 4, chunk / 512,
                                                   dataOffset / 512, i, 7));
    const Detection r = detectLayout({right[1].get(), right[3].get(), right[0].get(), right[2].get()},
                                     [](const std::string&, double) {});
    ASSERT_TRUE(r.found) << describe(r);
    EXPECT_EQ(r.layout.images, plain.truth.images);
    EXPECT_NE(r.evidence.front().find("md superblock 1.2 at offset 4096"), std::string::npos);
}

// Members of pseudo-random bytes, as an encrypted volume leaves them.
class RandomMember : public MemberSource {
public:
    // The standard fixes the output of std::mt19937_64, so a seed gives the same bytes on every
    // platform and the statistical checks on them cannot fail by chance from one run to the next.
    RandomMember(std::string name, std::int64_t size, std::uint64_t seed)
        : m_name(std::move(name)), m_bytes(static_cast<std::size_t>(size))
    {
        std::mt19937_64 random(seed);
        for (std::uint8_t& byte : m_bytes)
            byte = static_cast<std::uint8_t>(random() >> 56);
    }
    const std::string& name() const override { return m_name; }
    std::int64_t size() const override { return static_cast<std::int64_t>(m_bytes.size()); }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override
    {
        // Clears the buffer first, so the part of a read that goes past the member's end comes
        // back as zeros.
        std::fill(buffer.begin(), buffer.end(), 0);
        for (std::size_t i = 0; i < buffer.size(); ++i)
            if (position + static_cast<std::int64_t>(i) < size())
                buffer[i] = m_bytes[static_cast<std::size_t>(position) + i];
    }

private:
    std::string m_name;
    std::vector<std::uint8_t> m_bytes;
};

// Data that continues nowhere gives a member's own next block as many votes
// as the other members' blocks: no order and no block size stand out.
TEST(Continuity, VotesEvenlyOnDataThatContinuesNowhere)
{
    for (const std::size_t count : {2u, 3u}) {
        std::vector<std::unique_ptr<RandomMember>> owned;
        std::vector<const MemberSource*> members;
        for (std::size_t i = 0; i < count; ++i) {
            // Each member has a seed of its own; equal seeds would make identical members, whose
            // blocks could not be told apart.
            owned.push_back(
                std::make_unique<RandomMember>("r" + std::to_string(i), 16 << 20, 100 + i));
            members.push_back(owned.back().get());
        }
        // Built once per member count and then asked for a tally at each block size, all from
        // offset 0.
        const Continuity continuity(members, 0, 16 << 20, [](std::int64_t) {});
        for (const std::int64_t block : {512, 4096, 65536}) {
            const Tally tally = continuity.tally(block, 0);
            for (std::size_t i = 0; i < count; ++i) {
                // The diagonal holds the votes for a member's own next block, which is kept out of
                // the average over the others below.
                const double self = tally.count(i, i);
                const double others = tally.row(i) - tally.count(i, i);
                // Every member, the member itself included, draws about
                // 1/count of the votes.
                const double expected = tally.row(i) / static_cast<double>(count);
                // Allows about four standard deviations of a random count plus a constant for
                // small ones. With 100 votes expected the slack is 44, so 56 to 144 passes; the
                // floor of 1 keeps the slack at 8 or more when there are hardly any votes.
                const double slack = 4 * std::sqrt(std::max(expected, 1.0)) + 4;
                EXPECT_NEAR(self, expected, slack) << count << " members, block " << block;
                // The other members' votes are averaged over count - 1, so with 3 members the two
                // others together may draw about twice the expected share.
                EXPECT_NEAR(others / static_cast<double>(count - 1), expected, slack)
                    << count << " members, block " << block;
            }
            // Nor does any cycle collect more than chance gives it.
            EXPECT_LT(rankScore(tally), 4 * std::sqrt(std::max(tally.total(), 1)) + 4)
                << count << " members, block " << block;
        }
    }
}

// The answer is the same on one thread as on sixty-four: each pass over the
// block boundaries is counted in pieces (more of them with more threads),
// one list of votes a piece, joined in the pieces' order, the rows are
// compared so too, and every block size is scored in a place of its own. A piece's votes joined out
// of order, or a count shared between threads, would change the votes or the ranking with the
// threads at hand.
TEST(Threads, GiveTheSameAnswerOnOneAsOnSixtyFour)
{
    struct ThreadsRow {
        const char* kind;
        std::size_t members;
        std::int64_t blockSize;
        const char* rotation; // nullptr: striped, or copies with `mirror`
        std::optional<std::size_t> missing;
        bool mirror = false;
    };
    const ThreadsRow rows[] = {{"gpt-ext4", 6, 65536, nullptr, {}},
                               {"ntfs", 3, 4096, nullptr, {}},
                               {"ext4", 5, 16384, "left-symmetric", {}},
                               {"fat32", 4, 8192, "right-asymmetric", 1},
                               // Enough boundaries and rows for more pieces than one
                               // thread takes; the rows' counts of equal sectors show
                               // in the evidence of copies.
                               {"gpt-ext4", 16, 4096, nullptr, {}},
                               {"ext4", 24, 4096, nullptr, {}, true}};
    struct Restore {
        ~Restore() { setScoringThreads(0); }
    } restore;
    for (const ThreadsRow& row : rows) {
        const VolumeImage* v = volume(row.kind);
        if (v == nullptr)
            continue;
        Array array = row.rotation == nullptr
                          ? stripedArray(*v, row.members, row.blockSize, 0, Prefix::Zeros, 11)
                          : parityArray(*v, row.members, row.blockSize, 0, Prefix::Zeros,
                                        row.rotation, 11, row.missing);
        if (row.mirror) {
            array.given.clear();
            for (std::size_t i = 0; i < row.members; ++i) {
                array.owned.push_back(std::make_unique<StripedMember>(
                    *v, 0, 1, row.blockSize, 0, Prefix::Zeros, "copy" + std::to_string(i)));
                array.given.push_back(array.owned.back().get());
            }
        }
        std::vector<Detection> found;
        std::vector<Tally> tallies;
        for (const std::size_t threads : {1u, 64u}) {
            setScoringThreads(threads);
            found.push_back(detectLayout(
                array.given, [](const std::string&, double) {}, row.missing.has_value()));
            const Continuity continuity(array.given, 0, 16 << 20, [](std::int64_t) {});
            for (const std::int64_t block : {std::int64_t{512}, std::int64_t{4096}, row.blockSize})
                tallies.push_back(continuity.tally(block, 0, 16384, row.rotation != nullptr));
        }
        const Detection& one = found[0];
        const Detection& many = found[1];
        // Rows the detection answers, so that every stage ran.
        ASSERT_TRUE(one.found || (row.mirror && one.level == Mirrored))
            << row.kind << ": " << describe(one);
        EXPECT_EQ(describe(one), describe(many)) << row.kind;
        EXPECT_EQ(describeLayout(one.layout), describeLayout(many.layout)) << row.kind;
        EXPECT_EQ(one.confidence, many.confidence) << row.kind;
        ASSERT_EQ(one.candidates.size(), many.candidates.size()) << row.kind;
        for (std::size_t i = 0; i < one.candidates.size(); ++i)
            EXPECT_EQ(one.candidates[i].score, many.candidates[i].score)
                << row.kind << ", candidate " << i;
        for (std::size_t i = 0; i < tallies.size() / 2; ++i) {
            // Copies continue every member alike: no vote stands out.
            EXPECT_EQ(tallies[i].total() > 0, !row.mirror) << row.kind << ", tally " << i;
            EXPECT_EQ(tallies[i].counts, tallies[i + tallies.size() / 2].counts)
                << row.kind << ", tally " << i;
            EXPECT_EQ(tallies[i].boundaries, tallies[i + tallies.size() / 2].boundaries)
                << row.kind << ", tally " << i;
        }
    }
}

// Fields that do not fit the member (forged, or damaged) decide nothing:
// no layout, no exception, and a reason that names the member.
TEST(MdSuperblock, WithFieldsThatDoNotFitTheMemberDecidesNothing)
{
    const VolumeImage* v = volume("random");
    const std::int64_t chunk = 65536, dataOffset = 2048 * 512;
    const Array plain = stripedArray(*v, 2, chunk, dataOffset, Prefix::Zeros, 5);
    // A data offset equal to the member's length in sectors is the smallest that leaves no data at
    // all, which tests the boundary itself.
    const auto memberSectors = static_cast<std::uint64_t>(plain.owned[0]->size() / 512);
    struct Case {
        const char* what;
        std::uint64_t chunkSectors;
        std::uint64_t dataSectors;
        const char* reasonPart;
    };
    // The large offsets are chosen for how they overflow in bytes: 2^54 sectors is 2^63, one more
    // than a signed 64-bit value holds, while 2^55 and 2^63 sectors wrap to 0 in 64 bits and would
    // look like a valid start. An offset of 4 sectors is byte 2048, so the data would run over the
    // superblock at 4096. A chunk of 2 GiB is 2^31 bytes, too large for a signed 32-bit value.
    for (const Case c : {
             Case{"data offset of 2^54 sectors", 128, std::uint64_t{1} << 54, "past the end"},
             Case{"data offset of 2^55 sectors", 128, std::uint64_t{1} << 55, "past the end"},
             Case{"data offset of 2^63 sectors", 128, std::uint64_t{1} << 63, "past the end"},
             Case{"data offset at the member's end", 128, memberSectors, "past the end"},
             Case{"data offset over the superblock", 128, 4, "superblock itself"},
             Case{"chunk of 2 GiB", std::uint64_t{4} << 20, 2048, "chunk"},
             Case{"chunk of 1 GiB and a sector", (std::uint64_t{2} << 20) + 1, 2048, "chunk"},
             Case{"chunk of nearly 2 TiB", 0xFFFFFFFF, 2048, "chunk"},
             Case{"chunk of 0", 0, 2048, "chunk"},
         }) {
        // Both members carry the same fields and the same array id, so the bad value is the only
        // thing that can cause the refusal.
        std::vector<std::unique_ptr<MdMember>> md;
        for (std::uint32_t i = 0; i < 2; ++i)
            md.push_back(std::make_unique<MdMember>(*plain.owned[i], 0, 2, c.chunkSectors,
                                                    c.dataSectors, i, 7));
        const std::vector<const MemberSource*> given = {md[1].get(), md[0].get()};

        Detection d;
        // The result is assigned inside the macro and declared outside it, so that the checks
        // below can use it. An exception ends the test at once, with the case's name in the
        // message.
        ASSERT_NO_THROW(d = detectLayout(given, [](const std::string&, double) {})) << c.what;

        EXPECT_FALSE(d.found) << c.what << ": " << describe(d);
        EXPECT_NE(d.reason.find(c.reasonPart), std::string::npos) << c.what << ": " << d.reason;
        // Both members are equally wrong, and the reason must name the first one handed over,
        // which is md[1].
        EXPECT_NE(d.reason.find(md[1]->name()), std::string::npos) << c.what << ": " << d.reason;
    }
}

TEST(Checksums, MatchTheirPublishedCheckValues)
{
    const std::string text = "123456789";
    // A view of the string's own bytes, valid only while text lives.
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The published check values are the checksums of these nine digits. crc32 applies the
    // inversions before and after by itself.
    EXPECT_EQ(crc32(bytes), 0xCBF43926u);
    // crc32cRaw leaves both inversions to the caller: the register starts with all bits set and
    // the result is inverted here. Leaving out either one gives a different value.
    EXPECT_EQ(~crc32cRaw(~0u, bytes), 0xE3069283u);
}

TEST(FileMember, NamesTheFileItCannotRead)
{
    try {
        // The constructor itself must throw, before any read. FAIL is reached only if it does not,
        // and an exception of another type escapes the catch and fails the test too.
        FileMember member(Scratch.string());
        FAIL() << "a folder opened as an image";
    } catch (const Error& e) {
        EXPECT_EQ(e.file(), Scratch.string());
        EXPECT_NE(std::string(e.what()).find(Scratch.string()), std::string::npos);
    }
    // A path that does not exist must give the same exception type as a folder, so callers need to
    // handle only one.
    EXPECT_THROW(FileMember((Scratch / "no such image").string()), Error);
}

} // namespace
} // namespace quill::detect::test
