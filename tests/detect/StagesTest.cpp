// The stages of the detection one by one: the decision on hand-made
// trials, and each stage before it on volumes made here by the standard
// tools, striped at known layouts.

#include "detect/Stages.h"
#include "detect/Checks.h"
#include "detect/Decision.h"
#include "detect/Volume.h"
#include "detect/formats/Png.h"
#include "tests/detect/TestArrays.h"
#include "tests/support/ReferenceParity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quill::detect::test {
namespace {

namespace fs = std::filesystem;

// Volumes built here stay on disk, and later runs reuse them through the marker files that
// makeVolume leaves.
const fs::path Scratch = fs::path(QUILL_TEST_SCRATCH) / "volumes";

// Members that are names only: the decision reads nothing.
struct Named : MemberSource {
    explicit Named(std::string n) : label(std::move(n)) {}
    const std::string& name() const override { return label; }
    std::int64_t size() const override { return 0; }
    void read(std::int64_t, std::span<std::uint8_t> buffer) const override
    {
        std::fill(buffer.begin(), buffer.end(), 0);
    }
    std::string label;
};

// A trial of two members whose structures and votes are as given.
Trial trial(int good, int bad, int cycleVotes, std::size_t boundaries, bool placed,
            std::size_t links = 2)
{
    Trial t;
    t.blockSize = 65536;
    // These are indexes into the member list handed to decide, so with members a and b the layout
    // reads a, then b.
    t.order = {0, 1};
    t.anchor = "NTFS boot sector";
    t.verdict.anchored = true;
    t.verdict.good = good;
    t.verdict.bad = bad;
    t.cycleVotes = cycleVotes;
    t.boundariesCrossed = boundaries;
    t.everyMemberPlaced = placed;
    // The default of 2 means one supported link for each of the two members, the link from the
    // last back to the first included.
    t.linksSupported = links;
    // The score is derived from the fields set above, so it comes last. Whoever changes the
    // verdict afterwards has to call scoreOf again, as the unanchored row does.
    t.score = scoreOf(t);
    return t;
}

// One case for decide: the best trial, an optional rival placed by score alone, and the outcome
// expected of the pair.
struct DecisionRow {
    const char* what;
    Trial best;
    double rivalBehind; // the rival's score this far behind the best; < 0: no rival
    bool found;
    // Text that must occur somewhere in the reason given; the rest of the wording is left free.
    const char* reasonPart;
};

// Most rows change one thing about the same good trial of 300 structures in place, 60 votes and 40
// boundaries, so a failing row points at the rule it exercises. A lead of 120 is enough at 300
// structures, while 150 is too little at 3000, which shows that the required lead grows with the
// score.
std::vector<DecisionRow> decisionRows()
{
    std::vector<DecisionRow> rows = {
        {"the right layout: structures in place, none misplaced", trial(300, 0, 60, 40, true), 120,
         true, ""},
        {"the only candidate", trial(300, 0, 60, 40, true), -1, true, ""},
        {"two members swapped: some misplaced", trial(300, 16, 60, 40, true), 120, false,
         "16 structures are out of place against 300 in place"},
        {"one misplaced in many is tolerated", trial(300, 1, 60, 40, true), 120, true, ""},
        {"a rival within the margin", trial(300, 0, 60, 40, true), decision::MinLead - 1, false,
         "too close to the next"},
        {"a rival within the relative margin", trial(3000, 0, 600, 400, true), 150, false,
         "too close to the next"},
        {"votes alone, nothing checked across blocks", trial(3, 0, 900, 0, false), 120, false,
         "does not fix the block size"},
        {"too few votes and boundaries", trial(30, 0, 5, 1, false), 120, false,
         "too little evidence for the block size"},
    };
    // The helper marks every trial as anchored, so this row clears the flag afterwards and
    // recomputes the score.
    DecisionRow unanchored{"nothing parses at the start", trial(300, 0, 60, 40, true), 120, false,
                           "no partition table or file system parses"};
    unanchored.best.verdict.anchored = false;
    unanchored.best.score = scoreOf(unanchored.best);
    rows.push_back(unanchored);
    // One supported link for two members leaves one open, and the reason has to name that link.
    DecisionRow unlinked{"a link with nothing behind it", trial(300, 0, 60, 40, true, 1), 120,
                         false, "nothing shows that the data continues from b -> a"};
    unlinked.best.unsupported = {"b -> a"};
    rows.push_back(unlinked);
    return rows;
}

TEST(Decision, TakesTheBestLayoutOnlyWithEvidenceAndALead)
{
    // The member list and the decision work through pointers to these two, so they have to outlive
    // the loop.
    const Named a("a"), b("b");
    const std::vector<const MemberSource*> members = {&a, &b};
    for (const DecisionRow& row : decisionRows()) {
        std::vector<Trial> trials = {row.best};
        if (row.rivalBehind >= 0) {
            Trial rival = row.best;
            // The rival differs in both order and block size. If decide picked it, the check of
            // the image names below would fail, since it would report b before a.
            rival.order = {1, 0};
            rival.blockSize = 4096;
            // The score is set by hand rather than through scoreOf, so the lead is exactly the
            // row's number whatever the scoring weights are.
            rival.score = row.best.score - row.rivalBehind;
            trials.push_back(rival);
        }
        // A fresh result for each row keeps reasons and candidates of one case out of the next.
        Detection d;

        decide(trials, members, d);

        EXPECT_EQ(d.found, row.found) << row.what << ": " << d.reason;
        EXPECT_NE(d.reason.find(row.reasonPart), std::string::npos) << row.what << ": " << d.reason;
        // The best layout is expected even where nothing is found, so that an undecided result
        // still reports its leading candidate.
        EXPECT_EQ(d.layout.images, (std::vector<std::string>{"a", "b"})) << row.what;
        EXPECT_EQ(d.candidates.size(), trials.size()) << row.what;
        // The confidence has to agree with the verdict: above one half when found, capped at
        // UndecidedConfidence when not.
        if (row.found)
            EXPECT_GT(d.confidence, 0.5) << row.what;
        else
            EXPECT_LE(d.confidence, decision::UndecidedConfidence) << row.what;
    }
}

// With thousands of structures in place the share of the score a rival must
// trail by is more than its misplaced structures cost it: that share holds
// only against rivals the best does not outdo on every kind of evidence.
TEST(Decision, LeadsByAShareOfTheScoreOnlyOverRivalsNothingContradicts)
{
    const Named a("a"), b("b");
    const std::vector<const MemberSource*> members = {&a, &b};
    struct Row {
        const char* what;
        int rivalMisplaced;
        int rivalInPlace;
        int rivalVotes;
        bool found;
    };
    const Row rows[] = {
        {"misplaced structures and fewer votes", 2, 3000, 540, true},
        {"fewer structures in place and fewer votes", 0, 2900, 540, true},
        {"misplaced structures but more votes", 2, 3000, 640, false},
        {"misplaced structures but more in place", 2, 3100, 540, false},
        {"as many structures, fewer votes: the votes alone", 0, 3000, 540, false},
    };
    for (const Row& row : rows) {
        const Trial best = trial(3000, 0, 600, 400, true);
        Trial rival = best;
        rival.order = {1, 0};
        rival.blockSize = 4096;
        rival.verdict.bad = row.rivalMisplaced;
        rival.verdict.good = row.rivalInPlace;
        rival.cycleVotes = row.rivalVotes;
        // Within the share of the score, beyond the points.
        rival.score = best.score - 5 * decision::MinLead;
        ASSERT_LT(best.score - rival.score, decision::MinRelativeLead * best.score);
        std::vector<Trial> trials = {best, rival};
        Detection d;

        decide(trials, members, d);

        EXPECT_EQ(d.found, row.found) << row.what << ": " << d.reason;
    }
}

// An MBR disk whose partition starts on a block boundary reads as a
// consistent volume from the partition's start too: the disk is the answer
// when its partition table leads to that partition and checks out as well.
TEST(Decision, TakesTheDiskOverItsOwnPartition)
{
    const Named a("a"), b("b");
    const std::vector<const MemberSource*> members = {&a, &b};
    struct Row {
        const char* what;
        double diskBehind;
        int diskMisplaced;
        std::int64_t diskBlock;
        std::int64_t found; // the offset taken
    };
    const Row rows[] = {
        {"the disk a little behind", decision::MinLead / 2, 0, 65536, 0},
        {"the disk level with it", 0, 0, 65536, 0},
        {"the disk well behind", decision::MinLead + 1, 0, 65536, 1 << 20},
        {"the disk with structures out of place", 2, 100, 65536, 1 << 20},
        {"another block size: another array", 2, 0, 4096, 1 << 20},
    };
    for (const Row& row : rows) {
        Trial partition = trial(300, 0, 60, 40, true);
        partition.order = {1, 0};
        partition.offset = 1 << 20;
        partition.anchor = "ext superblock";
        Trial disk = trial(300, row.diskMisplaced, 60, 40, true);
        disk.blockSize = row.diskBlock;
        disk.anchor = "MBR partition table";
        disk.verdict.partitioned = true;
        disk.score = partition.score - row.diskBehind;
        Trial other = trial(300, 0, 60, 40, true);
        other.blockSize = 16384;
        other.score = partition.score - 200;
        std::vector<Trial> trials = {partition, disk, other};
        Detection d;

        preferTheDisk(trials);
        decide(trials, members, d);

        EXPECT_EQ(d.layout.offset, row.found) << row.what;
        if (row.found == 0) {
            EXPECT_TRUE(d.found) << row.what << ": " << d.reason;
            EXPECT_EQ(d.layout.images, (std::vector<std::string>{"a", "b"})) << row.what;
        }
    }
}

// Two parity layouts are one array read from two starts exactly when the
// engine's map puts every data block of the later one where the earlier
// one has it.
TEST(Decision, KnowsAParityArrayReadFromALaterRow)
{
    const std::int64_t b = 4096;
    for (const join::Level* parity : join::levelsOf(5))
        for (std::size_t n = 3; n <= 5; ++n)
            for (std::int64_t rows = 0; rows <= static_cast<std::int64_t>(n) + 1; ++rows)
                for (std::size_t turn = 0; turn < n; ++turn) {
                    Trial early, late;
                    early.level = late.level = parity;
                    early.blockSize = late.blockSize = b;
                    late.offset = rows * b;
                    for (std::size_t k = 0; k < n; ++k) {
                        early.order.push_back(k);
                        late.order.push_back((k + n - turn) % n);
                    }
                    const std::vector<std::int64_t> sizes(n, 64 * b);
                    const join::StripeMap first(b, early.offset, sizes, *early.level);
                    const join::StripeMap second(b, late.offset, sizes, *late.level);
                    const std::int64_t skipped = rows * static_cast<std::int64_t>(n - 1) * b;
                    bool same = true;
                    for (std::int64_t at = 0; at < second.outputSize() - skipped; at += b) {
                        const join::BlockPlace p = first.locate(at + skipped);
                        const join::BlockPlace q = second.locate(at);
                        same = same && early.order[p.member] == late.order[q.member] &&
                               p.memberPosition == q.memberPosition;
                    }
                    EXPECT_EQ(sameArray(early, late), same)
                        << parity->layoutName << ", " << n << " members, " << rows
                        << " rows later, order turned by " << turn;
                }
}

TEST(Decision, WeighsMisplacedStructuresAndLinks)
{
    // Both trials differ by one misplaced structure and nothing else, so the difference of their
    // scores is exactly its weight.
    EXPECT_EQ(scoreOf(trial(100, 1, 0, 0, false)),
              scoreOf(trial(100, 0, 0, 0, false)) - decision::MisplacedWeight);
    Trial unanchored = trial(100, 0, 0, 0, false);
    unanchored.verdict.anchored = false;
    // Without votes or boundaries, 100 structures in place count as 100 points, from which the
    // penalty is taken.
    EXPECT_EQ(scoreOf(unanchored), 100 - decision::UnanchoredPenalty);
    // Two conditions are probed at their edges: the first count must reach LinkMinVotes, and the
    // second must not exceed the share of the first that LinkLead allows.
    EXPECT_TRUE(linkByVotes(decision::LinkMinVotes, 2));
    EXPECT_FALSE(linkByVotes(decision::LinkMinVotes - 1, 0));
    EXPECT_FALSE(linkByVotes(30, 30 / decision::LinkLead + 1));
}

struct ConfirmRow {
    const char* kind;
    std::size_t members;
    std::int64_t blockSize;
    // GoogleTest finds this by argument-dependent lookup and prints the row in readable form
    // instead of as raw bytes.
    friend void PrintTo(const ConfirmRow& row, std::ostream* os)
    {
        *os << row.kind << ", " << row.members << " members, block " << row.blockSize;
    }
};

class Confirmation : public ::testing::TestWithParam<ConfirmRow> {};

// The right layout shows no misplaced structure; the same with two members
// swapped shows some and scores lower.
TEST_P(Confirmation, FindsNothingMisplacedInTheRightLayoutAndSomeWithTwoMembersSwapped)
{
    const ConfirmRow& row = GetParam();
    const VolumeImage* v = cachedVolume(row.kind, Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "the tools that make " << row.kind << " volumes are not installed";
    const Array array = stripedArray(*v, row.members, row.blockSize, 0, Prefix::Zeros, 7);
    // Taken from `owned`, which is in stripe order, and not from the shuffled `given`. That is
    // what makes 0, 1, 2 and so on the true order below.
    std::vector<const MemberSource*> members;
    for (const auto& m : array.owned)
        members.push_back(m.get());
    Trial right;
    right.blockSize = row.blockSize;
    right.anchor = "its first structure";
    for (std::size_t i = 0; i < row.members; ++i)
        right.order.push_back(i);
    // Copied before confirm runs, so both trials start without a verdict.
    Trial swapped = right;
    // The first member stays in front, so the start of the volume is still found and the damage
    // shows further in. Three members become 0, 2, 1 and four become 0, 3, 2, 1. A row needs at
    // least three members, as with two this would swap a member with itself.
    std::swap(swapped.order[1], swapped.order[row.members - 1]);

    confirm(members, right);
    confirm(members, swapped);

    EXPECT_TRUE(right.verdict.anchored);
    EXPECT_GT(right.verdict.good, 0);
    EXPECT_EQ(right.verdict.bad, 0);
    // There is one link per member, because the data runs from the last member back to the first
    // at each new stripe.
    EXPECT_EQ(right.linksSupported, row.members);
    EXPECT_GT(swapped.verdict.bad, 0);
    EXPECT_LT(swapped.score, right.score);
}

INSTANTIATE_TEST_SUITE_P(Volumes, Confirmation,
                         ::testing::Values(ConfirmRow{"ext4", 3, 4096},
                                           ConfirmRow{"ntfs", 4, 16384},
                                           ConfirmRow{"fat32", 3, 8192},
                                           ConfirmRow{"gpt-ext4", 4, 65536},
                                           // Directory entry sets and gzip files where
                                           // the entries put them, on every member.
                                           ConfirmRow{"exfat", 5, 65536}),
                         [](const auto& param) {
                             std::string name = std::string(param.param.kind) + "_" +
                                                std::to_string(param.param.members);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(VolumeStarts, AnchorsCloseTogetherShareARegion)
{
    // An anchor's volume starts at its position in the member less its position in the volume: (1
    // << 20) + 1024 less 1024 gives 1 MiB, the same start as the anchor before it.
    const auto anchor = [](std::int64_t volumePosition, std::int64_t position) {
        return Anchor{"x", volumePosition, 0, position, 4};
    };
    const std::vector<Anchor> anchors = {
        anchor(0, 1 << 20),
        anchor(1024, (1 << 20) + 1024),     // one start
        anchor(0, 2 << 20),                 // close by
        anchor(0, std::int64_t{200} << 20), // far
        anchor(512, 512),                   // start 0
        anchor(0, std::int64_t{120} << 20), // a fourth
    };

    const std::vector<Region> regions = volumeStarts(anchors);

    // An ASSERT, because the lines below index into the regions.
    ASSERT_EQ(regions.size(), MaxRegions);
    EXPECT_EQ(regions[0].start, 0); // lowered by the anchor at 512
    EXPECT_EQ(regions[0].anchors.size(), 4u);
    // The regions keep the order in which their anchors appear, so 200 MiB comes before 120 MiB.
    EXPECT_EQ(regions[1].start, std::int64_t{200} << 20);
    EXPECT_EQ(regions[2].start, std::int64_t{120} << 20);
}

TEST(PlaceAnchor, WalksBackToTheFirstMember)
{
    // Members read 2, 0, 1; an anchor of volume byte 3 * 4096 + 100 lies in
    // block 3, the second block of the first member read, 2.
    const std::vector<std::size_t> successor = {1, 2, 0};
    // Block 3 of three members is block 1 of the member that holds it. Taking 4096 + 100 from the
    // position leaves 1 MiB, the expected offset.
    const Anchor anchor{"x", 3 * 4096 + 100, 2, (1 << 20) + 4096 + 100, 4};

    const std::optional<Trial> t = placeAnchor(anchor, 4096, successor);

    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->order, (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_EQ(t->offset, 1 << 20);
    // Here the data would have to start at 100 - 4096, before the beginning of the member, so no
    // trial may come back.
    EXPECT_FALSE(placeAnchor(Anchor{"x", 3 * 4096, 2, 100, 4}, 4096, successor).has_value());
}

// The continuity of a striped ext4 volume puts its true block size among
// those tried, and the order at that size is the true one.
TEST(BlockSizesAndOrders, IncludeTheTrueLayout)
{
    const VolumeImage* v = cachedVolume("ext4", Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "mke2fs is not installed";
    for (const std::int64_t block : {4096, 16384, 131072}) {
        const Array array = stripedArray(*v, 3, block, 0, Prefix::Zeros, 11);
        const Continuity continuity(array.given, 0, 32 << 20, [](std::int64_t) {});

        const std::vector<std::int64_t> sizes = blockSizes(continuity, 0);

        EXPECT_NE(std::find(sizes.begin(), sizes.end(), block), sizes.end()) << block;
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), 512), sizes.end()) << block;
        // Byte 1024 lies within the first block at each of the sizes tried, so the superblock sits
        // on the first member of the true order.
        const Anchor superblock{"ext superblock", 1024, 0, 1024, 4};
        // The members are given shuffled, so the index of the first one is looked up by its name
        // in the true layout.
        std::size_t first = 0;
        for (std::size_t i = 0; i < array.given.size(); ++i)
            if (array.given[i]->name() == array.truth.images[0])
                first = i;
        Anchor placed = superblock;
        placed.member = first;
        const std::vector<const Anchor*> placedAnchors = {&placed};
        std::vector<Trial> trials;
        addOrders(continuity, block, placedAnchors, trials);
        ASSERT_EQ(trials.size(), 1u) << block;
        // The order found holds indexes into the shuffled list; turned into names, it can be
        // compared with the truth.
        EXPECT_EQ(layoutOf(array.given, trials[0].order, block, trials[0].offset).images,
                  array.truth.images)
            << block;
        EXPECT_EQ(trials[0].offset, 0);
    }
}

struct FormatOrderRow {
    const char* kind;
    std::int64_t block; // the stripe set's
    std::int64_t tried; // the block size the search is run at
    bool leads;         // to the true order
    const char* anchor; // at the volume's start
    friend void PrintTo(const FormatOrderRow& row, std::ostream* os)
    {
        *os << row.kind << " tried at block " << row.tried;
    }
};

class FormatOrders : public ::testing::TestWithParam<FormatOrderRow> {};
constexpr const char* Squashfs = "squashfs superblock";
constexpr const char* Ntfs = "NTFS boot sector";
constexpr const char* Exfat = "exFAT boot sector";
constexpr const char* F2fs = "F2FS superblock";

// Twelve members of 16 KiB blocks, where the votes on compressed data are
// chance: squashfs's own blocks, each inflating only on the member that
// continues it, lead to the whole order at the true block size, and to no
// order at another or behind a superblock with random bytes after it. At
// 512 bytes NTFS's MFT records, each sector of them on another member, do
// (at 128 KiB, rows too large to read whole, the records, the
// directories' index blocks and gzip files they list, each on one member),
// and at 512 bytes and 1 KiB F2FS's node table and its nodes' runs of block
// addresses.
TEST_P(FormatOrders, FollowTheFormatsStructuresFromMemberToMember)
{
    const FormatOrderRow& row = GetParam();
    const VolumeImage* v = cachedVolume(row.kind, Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "the tools that make " << row.kind << " volumes are not installed";
    const std::int64_t Block = row.block, Offset = 64 * 512;
    const Array array = stripedArray(*v, 12, Block, Offset, Prefix::Noise, 5);
    // The anchor on the member that holds it: F2FS's superblock lies 1 KiB
    // into the volume, on the third member at 512 bytes.
    const std::int64_t at = row.anchor == F2fs ? 1024 : 0;
    const std::size_t place = static_cast<std::size_t>(at / Block % 12);
    std::size_t holder = array.given.size();
    for (std::size_t i = 0; i < array.given.size(); ++i)
        if (array.given[i]->name() == array.truth.images[place])
            holder = i;
    ASSERT_LT(holder, array.given.size());
    const Anchor superblock{row.anchor, at, holder, Offset + at / Block / 12 * Block + at % Block,
                            4};
    const Continuity continuity(array.given, Offset, 4 << 20, [](std::int64_t) {});
    std::int64_t budget = FormatOrderBytes;
    std::vector<Trial> trials;

    addFormatOrders(continuity, row.tried, {&superblock}, array.given, budget, trials);

    if (!row.leads) {
        EXPECT_TRUE(trials.empty()) << trials.size();
        return;
    }
    ASSERT_EQ(trials.size(), 1u);
    EXPECT_EQ(trials[0].blockSize, Block);
    EXPECT_EQ(trials[0].offset, Offset);
    EXPECT_EQ(layoutOf(array.given, trials[0].order, Block, Offset).images, array.truth.images);
    EXPECT_EQ(trials[0].anchor, row.anchor);
    EXPECT_LT(budget, FormatOrderBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FormatOrders,
    ::testing::Values(FormatOrderRow{"squashfs", 16384, 16384, true, Squashfs},
                      FormatOrderRow{"squashfs", 16384, 8192, false, Squashfs},
                      FormatOrderRow{"squashfs", 16384, 32768, false, Squashfs},
                      FormatOrderRow{"squashfs", 16384, 12288, false, Squashfs},
                      FormatOrderRow{"squashfs+random", 16384, 16384, false, Squashfs},
                      FormatOrderRow{"ntfs", 512, 512, true, Ntfs},
                      FormatOrderRow{"ntfs", 512, 1024, false, Ntfs},
                      // Each directory's first cluster, under the checksums
                      // of its entry sets.
                      FormatOrderRow{"exfat", 16384, 16384, true, Exfat},
                      FormatOrderRow{"exfat", 16384, 65536, false, Exfat},
                      FormatOrderRow{"exfat", 512, 512, true, Exfat},
                      FormatOrderRow{"exfat", 512, 1024, false, Exfat},
                      FormatOrderRow{"ntfs", 131072, 131072, true, Ntfs},
                      FormatOrderRow{"f2fs", 512, 512, true, F2fs},
                      FormatOrderRow{"f2fs", 1024, 1024, true, F2fs}),
    [](const auto& param) {
        std::string name = std::string(param.param.kind) + "_" + std::to_string(param.param.tried);
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(MdStage, DecidesNothingWithoutAnMdSuperblock)
{
    // Random volumes need no tools, so cachedVolume has no reason to return nullptr here and the
    // test has no skip.
    const VolumeImage* v = cachedVolume("random", Scratch);
    const Array array = stripedArray(*v, 2, 65536, 0, Prefix::Zeros, 3);
    EXPECT_FALSE(layoutFromMd(array.given).has_value());
}

// Every member of a parity array read at the same place, a member at a time.
RowEvidence rowsOf(const std::vector<const MemberSource*>& members)
{
    RowEvidence rows(members.size());
    findAnchors(
        members, [](std::int64_t) {}, &rows);
    return rows;
}

TEST(RowEvidence, ShowsParityOnlyWhereEveryRowHoldsIt)
{
    const VolumeImage* v = cachedVolume("ext4", Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "mke2fs is not installed";
    const Array parity = parityArray(*v, 4, 65536, 1 << 20, Prefix::Noise, "left-symmetric", 2);
    const RowEvidence withParity = rowsOf(parity.given);
    EXPECT_TRUE(withParity.parityHolds()) << withParity.parityRows() << " of " << withParity.rows();
    EXPECT_FALSE(withParity.parityMostly());
    EXPECT_GT(withParity.rows(), 1000);

    const Array striped = stripedArray(*v, 4, 65536, 0, Prefix::Zeros, 2);
    const RowEvidence without = rowsOf(striped.given);
    EXPECT_FALSE(without.parityHolds());
    EXPECT_FALSE(without.parityMostly());
    EXPECT_GT(without.rows(), 1000);

    // One member's second half holds other bytes: parity breaks there only.
    const OverwrittenMember stale(*parity.given[1], *striped.given[0], 8 << 20, 1 << 30);
    std::vector<const MemberSource*> members = parity.given;
    members[1] = &stale;
    const RowEvidence broken = rowsOf(members);
    EXPECT_FALSE(broken.parityHolds());
    EXPECT_TRUE(broken.parityMostly()) << broken.parityRows() << " of " << broken.rows();
    ASSERT_FALSE(broken.brokenRows().empty());
    EXPECT_GE(broken.brokenRows().front(), 8 << 20);
}

// A member whose first 512 KiB are lost, behind 1 MiB of each member's own
// metadata (random bytes): parity breaks on the array's first rows as well
// as on the metadata, and only a layout's offset tells the two apart. From
// the array's offset on, the lost rows count; from its members' start, the
// metadata too; past the lost rows, nothing breaks.
TEST(RowEvidence, CountsTheRowsBeforeTheFirstStretchOfParityFromAnOffset)
{
    const VolumeImage* v = cachedVolume("ext4", Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "mke2fs is not installed";
    constexpr std::int64_t Offset = 1 << 20, Lost = 512 << 10;
    const Array parity = parityArray(*v, 4, 16384, Offset, Prefix::Noise, "left-symmetric", 2);
    const DamagedMember damaged(*parity.given[1], DamagedMember::Fill::Random, Offset,
                                Offset + Lost);
    std::vector<const MemberSource*> members = parity.given;
    members[1] = &damaged;
    const RowEvidence rows = rowsOf(members);
    // Taken as metadata, the lost rows hide among the members' own.
    EXPECT_TRUE(rows.parityHolds()) << rows.parityRows() << " of " << rows.rows();
    EXPECT_EQ(rows.brokenBeforeStart(Offset), Lost / 512);
    EXPECT_EQ(rows.brokenBeforeStart(0), (Offset + Lost) / 512);
    EXPECT_EQ(rows.brokenBeforeStart(Offset + Lost), 0);
    EXPECT_EQ(rows.rowsFrom(Offset) - rows.parityRowsFrom(Offset), Lost / 512);
    EXPECT_EQ(rows.rowsFrom(Offset + Lost), rows.parityRowsFrom(Offset + Lost));
    const std::vector<std::int64_t> first = rows.brokenBeforeStartRows(Offset, 4);
    EXPECT_EQ(first,
              (std::vector<std::int64_t>{Offset, Offset + 512, Offset + 1024, Offset + 1536}));

    // The array intact: its offset on, nothing breaks.
    const RowEvidence intact = rowsOf(parity.given);
    EXPECT_EQ(intact.brokenBeforeStart(Offset), 0);
    EXPECT_EQ(intact.rowsFrom(Offset), intact.parityRowsFrom(Offset));
}

// A member stale over most of the rows with data, from its fifth MiB on:
// parity fails on more rows than it holds on, but holds on every row
// before, which no stripe set shows; one member may be stale.
TEST(RowEvidence, TakesAMemberStaleOverMostRowsForStale)
{
    const VolumeImage* v = cachedVolume("ext4", Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "mke2fs is not installed";
    const Array parity = parityArray(*v, 4, 65536, 0, Prefix::Zeros, "left-symmetric", 2);
    const Array striped = stripedArray(*v, 4, 65536, 0, Prefix::Zeros, 2);
    const OverwrittenMember stale(*parity.given[1], *striped.given[0], 4 << 20, 1 << 30);
    std::vector<const MemberSource*> members = parity.given;
    members[1] = &stale;
    const RowEvidence rows = rowsOf(members);
    EXPECT_LT(2 * rows.parityRows(), rows.rows()) << rows.parityRows() << " of " << rows.rows();
    EXPECT_FALSE(rows.parityHolds());
    EXPECT_TRUE(rows.parityMostly()) << rows.parityRows() << " of " << rows.rows();
}

// A parity array whose volume opens with 64 KiB of 0xFF, one member's first
// block of it wiped to zeros: those rows hold nothing but fills, which say
// nothing of parity where it holds, but breaking it they are the member's
// damage and count.
TEST(RowEvidence, CountsFillsThatBreakParity)
{
    constexpr std::size_t Block = 16384, Fill = 65536;
    std::vector<std::uint8_t> volume(4 << 20, 0xFF);
    std::mt19937_64 random(11);
    for (std::size_t i = Fill; i < volume.size(); ++i)
        volume[i] = static_cast<std::uint8_t>(random());
    std::vector<std::vector<std::uint8_t>> images =
        quill::test::stripeWithParity(volume, 4, Block, quill::test::parityRotations()[0].second);
    std::vector<std::unique_ptr<MemberSource>> owned;
    std::vector<const MemberSource*> members;
    for (std::size_t m = 0; m < images.size(); ++m) {
        owned.push_back(std::make_unique<HeldMember>(std::move(images[m]), m, 0, Prefix::Zeros,
                                                     "m" + std::to_string(m) + ".img"));
        members.push_back(owned.back().get());
    }
    const RowEvidence intact = rowsOf(members);
    EXPECT_EQ(intact.brokenBeforeStart(0), 0);
    const DamagedMember wiped(*members[0], DamagedMember::Fill::Zeros, 0, Block);
    members[0] = &wiped;
    const RowEvidence rows = rowsOf(members);
    EXPECT_EQ(rows.brokenBeforeStart(0), static_cast<std::int64_t>(Block / 512));
}

// A stripe set whose members end in the same bytes on two of them and
// zeros on the others (a fill, or data kept twice): those rows cancel out as
// a parity row does, but tell nothing.
TEST(RowEvidence, TakesNoParityFromTwoMembersAlike)
{
    constexpr std::size_t Half = 1 << 20;
    for (const bool fill : {true, false}) {
        std::mt19937_64 random(7);
        std::vector<std::uint8_t> tail(Half, 0xFF);
        if (!fill)
            for (std::uint8_t& byte : tail)
                byte = static_cast<std::uint8_t>(random());
        std::vector<std::unique_ptr<MemberSource>> owned;
        std::vector<const MemberSource*> members;
        for (std::size_t m = 0; m < 4; ++m) {
            std::vector<std::uint8_t> data(2 * Half, 0);
            for (std::size_t i = 0; i < Half; ++i)
                data[i] = static_cast<std::uint8_t>(random());
            if (m < 2)
                std::copy(tail.begin(), tail.end(), data.begin() + Half);
            owned.push_back(std::make_unique<HeldMember>(std::move(data), m, 0, Prefix::Zeros,
                                                         "m" + std::to_string(m) + ".img"));
            members.push_back(owned.back().get());
        }
        const RowEvidence rows = rowsOf(members);
        EXPECT_FALSE(rows.parityHolds())
            << fill << ": " << rows.parityRows() << " of " << rows.rows();
        EXPECT_FALSE(rows.parityMostly()) << fill;
        // The copies are still counted as alike.
        EXPECT_EQ(rows.sameSectors(0, 1), fill ? 0 : static_cast<std::int64_t>(Half / 512));
    }
}

TEST(RowEvidence, NamesMembersThatAreCopies)
{
    const VolumeImage* v = cachedVolume("ext4", Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "mke2fs is not installed";
    const Array striped = stripedArray(*v, 3, 65536, 0, Prefix::Zeros, 4);
    // The second image again, and the first with its end replaced.
    const OverwrittenMember partly(*striped.given[0], *striped.given[2], 4 << 20, 1 << 30);
    const std::vector<const MemberSource*> members = {striped.given[0], striped.given[1],
                                                      striped.given[2], striped.given[1], &partly};
    const RowEvidence rows = rowsOf(members);
    for (std::size_t a = 0; a < members.size(); ++a)
        for (std::size_t b = 0; b < members.size(); ++b)
            if (a != b) {
                EXPECT_EQ(rows.copies(a, b), (a == 1 && b == 3) || (a == 3 && b == 1))
                    << a << " and " << b;
            }
    EXPECT_GT(rows.sameSectors(0, 4), 0) << "the part before the change is alike";
}

// The volume a parity layout joins, read back through the detection's own
// reader, is the volume byte for byte; with a member lost its blocks are
// the XOR of the others'.
TEST(ParityVolume, ReadsTheVolumeBackWithAMemberLost)
{
    const VolumeImage* v = cachedVolume("fat32", Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "mkfs.fat is not installed";
    for (const auto& [name, rotation] : quill::test::parityRotations()) {
        for (const std::optional<std::size_t> lost : {std::optional<std::size_t>{}, {1}}) {
            const Array array = parityArray(*v, 4, 12288, 4096, Prefix::Noise, name, 6, lost);
            std::vector<std::size_t> order;
            for (const std::string& image : array.truth.images) {
                const auto it =
                    std::find_if(array.given.begin(), array.given.end(),
                                 [&](const MemberSource* m) { return m->name() == image; });
                order.push_back(static_cast<std::size_t>(it - array.given.begin()));
            }
            Volume volume(array.given, order, 12288, 4096, *array.truth.level, lost);
            ASSERT_GE(volume.size(), v->size());
            for (const std::int64_t at : {std::int64_t{0}, std::int64_t{12288 * 3 - 100},
                                          std::int64_t{5 << 20}, v->size() - 70000}) {
                const std::vector<std::uint8_t> bytes = volume.read(at, 70000);
                EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), v->data() + at))
                    << name << (lost ? ", one lost" : "") << ", at " << at;
            }
        }
    }
}

// The checks read a structure, then confirm it from the same bytes: reads
// inside, across and beyond the last one still give the volume's bytes,
// zeros past its end.
TEST(StripedVolume, ReadsTheVolumeWhereverTheLastReadEnds)
{
    const VolumeImage* v = cachedVolume("fat32", Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "mkfs.fat is not installed";
    const Array array = stripedArray(*v, 3, 4096, 0, Prefix::Zeros, 11);
    std::vector<std::size_t> order;
    for (const std::string& image : array.truth.images)
        order.push_back(static_cast<std::size_t>(
            std::find_if(array.given.begin(), array.given.end(),
                         [&](const MemberSource* m) { return m->name() == image; }) -
            array.given.begin()));
    Volume volume(array.given, order, 4096, 0);
    const std::int64_t end = v->size();
    auto expectVolume = [&](std::int64_t at, std::int64_t length, const std::string& what) {
        const std::vector<std::uint8_t> bytes = volume.read(at, length);
        ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), length) << what;
        for (std::int64_t i = 0; i < length; ++i) {
            const std::int64_t x = at + i;
            const std::uint8_t want = x >= 0 && x < end ? v->data()[x] : 0;
            if (bytes[static_cast<std::size_t>(i)] != want) {
                ADD_FAILURE() << what << ": byte " << x << " differs";
                return;
            }
        }
    };
    struct Read {
        std::int64_t at, length;
        const char* what;
    };
    const std::int64_t a = 3 << 20;
    for (const Read& r : std::initializer_list<Read>{
             {a, 70000, "a first read"},
             {a, 70000, "the same again"},
             {a + 1000, 512, "inside it"},
             {a + 70000 - 512, 512, "its last bytes"},
             {a + 70000 - 512, 513, "one byte past it"},
             {a - 1, 2, "one byte before it"},
             {a + 70000, 100, "right after it"},
             {a + 5000, 100, "inside the read before"},
             {end - 300, 1000, "across the volume's end"},
             {end - 200, 100, "inside that, past the end"},
             {0, 3 << 20, "more than is kept"},
             {4096, 100, "inside that"},
         })
        expectVolume(r.at, r.length, r.what);
}

// A volume held in memory, on one member.
struct InMemory : MemberSource {
    explicit InMemory(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
    const std::string& name() const override { return label; }
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes.size()); }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override
    {
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            const auto at = static_cast<std::size_t>(position) + i;
            buffer[i] = at < bytes.size() ? bytes[at] : 0;
        }
    }
    std::vector<std::uint8_t> bytes;
    std::string label = "a.img";
};

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t value)
{
    b[at] = static_cast<std::uint8_t>(value);
    b[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t value)
{
    put16(b, at, static_cast<std::uint16_t>(value));
    put16(b, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// An MFT record of 1 KiB numbered `number`, in use, with `attributes`
// before its end marker, its two sectors' last bytes under the update
// sequence, at byte `at` of `volume`.
void writeRecord(std::vector<std::uint8_t>& volume, std::size_t at, std::uint32_t number,
                 const std::vector<std::uint8_t>& attributes = {})
{
    std::vector<std::uint8_t> r(1024, 0);
    std::copy_n("FILE", 4, r.begin());
    put16(r, 4, 0x30); // update sequence array, of three entries
    put16(r, 6, 3);
    put16(r, 0x14, 0x38); // first attribute
    put16(r, 0x16, 0x01); // in use
    std::copy(attributes.begin(), attributes.end(), r.begin() + 0x38);
    put32(r, 0x38 + attributes.size(), 0xFFFFFFFF);
    put32(r, 0x18, static_cast<std::uint32_t>(0x38 + attributes.size() + 8));
    put32(r, 0x1C, 1024);
    put32(r, 0x2C, number);
    constexpr std::uint16_t Usn = 7;
    put16(r, 0x30, Usn);
    for (std::size_t k = 1; k <= 2; ++k) {
        r[0x30 + 2 * k] = r[k * 512 - 2];
        r[0x30 + 2 * k + 1] = r[k * 512 - 1];
        put16(r, k * 512 - 2, Usn);
    }
    std::copy(r.begin(), r.end(), volume.begin() + static_cast<std::ptrdiff_t>(at));
}

// An MFT that grew in two runs: records 0-15 at cluster 4, 16-31 at cluster
// 64, and between them another file's bytes that look like records (an old
// copy of some, numbered 100 on). Record 0's $DATA runs say where each lies:
// read on from the MFT's start, the second run's records are not found and
// the copies count out of place on the one layout there is.
TEST(NtfsCheck, FollowsTheMftsOwnRuns)
{
    constexpr std::size_t Cluster = 4096, Records = 32;
    std::vector<std::uint8_t> volume(4 << 20, 0);
    std::copy_n("NTFS    ", 8, volume.begin() + 3);
    put16(volume, 11, 512);
    volume[13] = 8;
    put32(volume, 48, 4);   // $MFT at cluster 4
    put32(volume, 56, 512); // $MFTMirr at cluster 512
    volume[64] = 0xF6;      // records of 2^10 bytes
    volume[68] = 1;         // index blocks of a cluster
    volume[510] = 0x55;
    volume[511] = 0xAA;
    // Unnamed non-resident $DATA: 4 clusters at 4, then 4 at 64.
    std::vector<std::uint8_t> data(0x48, 0);
    put32(data, 0, 0x80);
    put32(data, 4, 0x48);
    data[8] = 1;
    put16(data, 0x20, 0x40);
    const std::uint8_t runs[] = {0x11, 4, 4, 0x11, 4, 60, 0};
    std::copy(std::begin(runs), std::end(runs), data.begin() + 0x40);
    for (std::uint32_t r = 0; r < Records; ++r)
        writeRecord(volume, (r < 16 ? 4 * Cluster + r * 1024 : 64 * Cluster + (r - 16) * 1024), r,
                    r == 0 ? data : std::vector<std::uint8_t>{});
    for (std::uint32_t r = 0; r < 16; ++r)
        writeRecord(volume, 8 * Cluster + r * 1024, 100 + r);
    std::copy_n(volume.begin() + 4 * Cluster, 4 * 1024, volume.begin() + 512 * Cluster);
    const InMemory member(volume);
    const std::vector<const MemberSource*> members{&member};
    Volume v(members, {0}, 1 << 20, 0);

    const Verdict verdict = checkVolume(v);

    EXPECT_EQ(verdict.bad, 0);
    EXPECT_TRUE(std::any_of(verdict.evidence.begin(), verdict.evidence.end(),
                            [](const std::string& line) {
                                return line.starts_with("32 MFT records each carry their own");
                            }))
        << (verdict.evidence.size() > 1 ? verdict.evidence[1] : "");
}

class PngFiles : public ::testing::TestWithParam<const char*> {};

// Large blocks leave members that hold nothing but file data; the PNGs
// among the files, each of its chunks under a CRC, are checked whole where
// the file system puts them, and on the right layout every one holds.
TEST_P(PngFiles, HoldWholeWhereTheFileSystemPutsThem)
{
    const VolumeImage* v = cachedVolume(GetParam(), Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "the tools that make " << GetParam() << " volumes are not installed";
    const Array array = stripedArray(*v, 4, 1 << 20, 0, Prefix::Zeros, 7);
    std::vector<const MemberSource*> members;
    for (const auto& m : array.owned)
        members.push_back(m.get());
    Trial right;
    right.blockSize = 1 << 20;
    right.anchor = "its first structure";
    right.order = {0, 1, 2, 3};

    confirm(members, right);

    auto says = [](const std::vector<std::string>& lines, const std::string& what) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(what) != line.npos; });
    };
    EXPECT_TRUE(says(right.verdict.evidence, "PNG files hold every chunk under its CRC"));
    EXPECT_FALSE(says(right.verdict.problems, "PNG"));
    EXPECT_EQ(right.verdict.bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Volumes, PngFiles, ::testing::Values("ntfs", "f2fs"),
                         [](const auto& param) { return std::string(param.param); });

// A PNG of two chunks, each under its CRC-32, as a writer makes one.
std::vector<std::uint8_t> smallPng()
{
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&png](const char* type, std::vector<std::uint8_t> body) {
        for (int i = 3; i >= 0; --i)
            png.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
        const std::size_t from = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), body.begin(), body.end());
        const std::uint32_t crc = crc32(Bytes(png).subspan(from));
        for (int i = 3; i >= 0; --i)
            png.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    };
    chunk("IDAT", std::vector<std::uint8_t>(3000, 0x5A));
    chunk("IEND", {});
    return png;
}

struct PngRow {
    const char* what;
    std::size_t flip;    // a byte flipped, or none (0)
    std::ptrdiff_t trim; // bytes cut off (< 0: added)
    std::optional<bool> whole;
};

class WholePng : public ::testing::TestWithParam<PngRow> {};

TEST_P(WholePng, HoldsOnlyWhenEveryChunkChecksOut)
{
    std::vector<std::uint8_t> png = smallPng();
    const PngRow& row = GetParam();
    if (row.flip != 0)
        png[row.flip] ^= 0x01;
    if (row.trim > 0)
        png.resize(png.size() - static_cast<std::size_t>(row.trim));
    else
        png.resize(png.size() + static_cast<std::size_t>(-row.trim), 0);
    EXPECT_EQ(wholePng(png), row.whole) << row.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, WholePng,
                         ::testing::Values(PngRow{"whole", 0, 0, true},
                                           PngRow{"signature", 1, 0, false},
                                           PngRow{"a byte of the data", 2000, 0, false},
                                           PngRow{"a length", 10, 0, false},
                                           PngRow{"cut short", 0, 5, false},
                                           PngRow{"bytes after it", 0, -512, std::nullopt}));

} // namespace
} // namespace quill::detect::test
