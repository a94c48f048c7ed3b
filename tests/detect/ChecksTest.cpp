// The per-format checks on small volumes made for one rule each.
#include "detect/Checks.h"
#include "detect/Volume.h"
#include "tests/detect/TestArrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quill::detect::test {
namespace {

namespace fs = std::filesystem;

// A gzip file checked whole and found broken weighs as every sector of it:
// as one structure, a layout that breaks a few of them while the checks
// that confirm one sector of a block hold elsewhere was taken (F2FS at
// 512-byte blocks). An ISO 9660 volume of one gzip file of some 30 sectors,
// with a byte of the file's middle changed, checked where it lies.
TEST(BrokenGzipFile, CountsEachOfItsSectorsAgainstTheLayout)
{
    if (std::system("command -v xorriso >/dev/null 2>&1 && command -v gzip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xorriso or gzip is not installed";
    const fs::path folder = fs::path(QUILL_TEST_SCRATCH) / "checks-broken-gzip";
    fs::remove_all(folder);
    fs::create_directories(folder / "files");
    // Numbers, one a line, gzip'd: some 15 KiB.
    const std::string build =
        "cd '" + folder.string() +
        "' && seq 1 9000 | gzip -n -1 >"
        " files/numbers.gz && xorriso -as mkisofs -quiet -R -J -o volume.iso files >/dev/null 2>&1";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    const std::int64_t length =
        static_cast<std::int64_t>(fs::file_size(folder / "files/numbers.gz"));
    ASSERT_GT(length, 8 * 512);
    ASSERT_LE(length, 65536);

    // The file's first sector: the only one that opens with gzip's magic.
    std::fstream image(folder / "volume.iso", std::ios::binary | std::ios::in | std::ios::out);
    std::string bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    std::int64_t at = -1;
    for (std::size_t s = 0; s + 3 <= bytes.size(); s += 2048)
        if (bytes.compare(s, 3, "\x1f\x8b\x08") == 0)
            at = static_cast<std::int64_t>(s);
    ASSERT_GE(at, 0);
    image.seekp(at + length / 2);
    image.put(static_cast<char>(bytes[static_cast<std::size_t>(at + length / 2)] ^ 0x40));
    ASSERT_TRUE(image.flush());
    image.close();

    const VolumeImage v("iso9660", folder / "volume.iso");
    const Array array = stripedArray(v, 2, 2048, 0, Prefix::Zeros, 3);
    std::vector<std::size_t> order;
    for (const std::string& name : array.truth.images)
        for (std::size_t i = 0; i < array.given.size(); ++i)
            if (array.given[i]->name() == name)
                order.push_back(i);
    Volume volume(array.given, order, 2048, 0);
    const Verdict verdict = checkVolume(volume);

    EXPECT_EQ(verdict.bad, (length + 511) / 512);
    ASSERT_EQ(verdict.problems.size(), 1u);
    EXPECT_NE(verdict.problems[0].find("1 gzip files do not inflate"), std::string::npos)
        << verdict.problems[0];
}

// The MFT grows in pieces as files are added. The NTFS test volume of seed
// 9's files has its MFT in two, 14 clusters apart: read on from its start
// as one, its records after the gap were each taken as out of place (153
// against 420) in the right layout, which was refused. Read where record
// 0's runs put them, every record is in place.
TEST(NtfsCheck, ReadsTheMftWhereItsOwnRunsPutIt)
{
    if (!canMake("ntfs"))
        GTEST_SKIP() << "mkntfs or ntfscp is not installed";
    const auto v = makeVolume("ntfs", 48, fs::path(QUILL_TEST_SCRATCH) / "volumes", 9);
    const Array array = stripedArray(*v, 6, 4096, 0, Prefix::Zeros, 3);
    std::vector<std::size_t> order;
    for (const std::string& name : array.truth.images)
        for (std::size_t i = 0; i < array.given.size(); ++i)
            if (array.given[i]->name() == name)
                order.push_back(i);
    Volume volume(array.given, order, 4096, 0);
    const Verdict verdict = checkVolume(volume);

    EXPECT_EQ(verdict.bad, 0) << ::testing::PrintToString(verdict.problems);
    // Records past the first piece (438 records long) are read too.
    const auto records =
        std::find_if(verdict.evidence.begin(), verdict.evidence.end(), [](const std::string& e) {
            return e.find(" MFT records each carry their own number") != std::string::npos;
        });
    ASSERT_NE(records, verdict.evidence.end());
    EXPECT_GT(std::stoi(*records), 438) << *records;
}

} // namespace
} // namespace quill::detect::test
