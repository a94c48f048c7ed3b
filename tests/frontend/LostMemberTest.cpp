// The detection for a user with a dead disk: the images they have, tried
// again with one member lost when they make no layout by themselves.
#include "frontend/LostMember.h"

#include "tests/detect/TestArrays.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace volumes = quill::detect::test;

// Passed to cachedVolume as the place for the source volumes, while the members cut from them go
// to a TempFolder that each test makes for itself.
const fs::path Scratch = fs::path(QUILL_TEST_SCRATCH) / "volumes";

// The members of a left-symmetric RAID-5 of 4 in 64 KiB chunks, written to
// files in their order; `lost` is not written, and its path is empty.
std::vector<std::string> writeParityMembers(const fs::path& folder, std::optional<std::size_t> lost)
{
    const volumes::VolumeImage* volume = volumes::cachedVolume("ext4", Scratch);
    const volumes::Array array =
        volumes::parityArray(*volume, 4, 65536, 0, volumes::Prefix::Zeros, "left-symmetric", 11);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < array.owned.size(); ++i) {
        // An empty optional equals no index, so with std::nullopt every member is written.
        if (i == lost) {
            // The empty entry keeps paths[i] standing for member i, so a caller can pick the
            // members by index and later fill in the gap.
            paths.emplace_back();
            continue;
        }
        paths.push_back((fs::path(folder) / ("disk" + std::to_string(i) + ".img")).string());
        volumes::writeMember(*array.owned[i], paths.back());
    }
    return paths;
}

// Runs the detection, keeping every fraction it reported.
quill::detect::Detection detect(const std::vector<std::string>& paths,
                                std::vector<double>& fractions)
{
    // The text that comes with each report is dropped; only the fractions are checked.
    return quill::frontend::detectLayoutOrWithOneLost(
        paths,
        [&fractions](const std::string&, double fraction) { fractions.push_back(fraction); });
}

void expectProgressFromZeroToOne(const std::vector<double>& fractions)
{
    // front() and back() on an empty vector are undefined, so the helper returns here when nothing
    // was reported.
    ASSERT_FALSE(fractions.empty());
    // Equal neighbours pass but a step back fails, so a second attempt with one member lost may
    // not start the progress over.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GE(fractions.front(), 0.0);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

} // namespace

TEST(DetectWithOneLost, ImagesThatMakeALayoutAreTakenAsTheyAre)
{
    if (!volumes::canMake("ext4"))
        GTEST_SKIP() << "mke2fs is not installed";
    const quill::test::TempFolder folder;
    const std::vector<std::string> paths =
        writeParityMembers(fs::path(folder.path()), std::nullopt);
    std::vector<double> fractions;

    // The images go in as members 2, 0, 3, 1, so a detection that merely kept the order given
    // would not match `paths` below.
    const quill::detect::Detection found =
        detect({paths[2], paths[0], paths[3], paths[1]}, fractions);

    ASSERT_TRUE(found.found) << found.reason;
    EXPECT_EQ(found.layout.images, paths);
    // All four members are there, so the layout must not count one of them as lost.
    EXPECT_FALSE(found.layout.missing.has_value());
    expectProgressFromZeroToOne(fractions);
}

TEST(DetectWithOneLost, ImagesThatLackAMemberAreTriedWithOneLostAndItIsPlaced)
{
    if (!volumes::canMake("ext4"))
        GTEST_SKIP() << "mke2fs is not installed";
    const quill::test::TempFolder folder;
    std::vector<std::string> paths = writeParityMembers(fs::path(folder.path()), std::size_t{1});
    std::vector<double> fractions;

    // Member 1 was never written, and the other three are given out of order: both the order and
    // the empty place have to be found.
    const quill::detect::Detection found = detect({paths[3], paths[0], paths[2]}, fractions);

    // Fatal, because `level` is dereferenced on the next line.
    ASSERT_TRUE(found.found) << found.reason;
    EXPECT_TRUE(found.layout.level->hasRedundancy());
    EXPECT_EQ(found.layout.missing, std::optional<std::size_t>(1));
    // The helper left this entry empty, whereas the layout marks the lost place with
    // MissingMember; once it is patched, one comparison covers the order and the gap.
    paths[1] = quill::join::MissingMember;
    EXPECT_EQ(found.layout.images, paths);
    expectProgressFromZeroToOne(fractions);
}

TEST(DetectWithOneLost, ImagesThatMakeNoLayoutEitherWayKeepTheirOwnReason)
{
    const quill::test::TempFolder folder;
    // Random content needs no mke2fs, so this test has no skip.
    const volumes::VolumeImage* random = volumes::cachedVolume("random", Scratch);
    const volumes::Array array =
        volumes::stripedArray(*random, 3, 65536, 0, volumes::Prefix::Zeros, 12);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < array.owned.size(); ++i) {
        paths.push_back((fs::path(folder.path()) / ("r" + std::to_string(i) + ".img")).string());
        volumes::writeMember(*array.owned[i], paths.back());
    }
    std::vector<double> fractions;

    const quill::detect::Detection found = detect(paths, fractions);

    EXPECT_FALSE(found.found);
    EXPECT_FALSE(found.reason.empty());
    // The candidates must come from the attempt with the images as they are, so none of them may
    // name a missing member.
    for (const quill::detect::Candidate& candidate : found.candidates)
        EXPECT_FALSE(candidate.layout.missing.has_value());
    // Progress has to end at 1 even when nothing was found.
    expectProgressFromZeroToOne(fractions);
}
