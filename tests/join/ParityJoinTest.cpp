#include "join/Join.h"
#include "join/RunOptions.h"
#include "join/TransferError.h"
#include "tests/join/JoinTestSupport.h"
#include "tests/support/ReferenceParity.h"
#include "tests/support/ReferenceStriper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quill::join::test {
namespace {

using quill::test::parityRotations;
using quill::test::stripeWithParity;

// Hears what a run with parity tells, and cancels where asked.
class ParityObserver : public JoinObserver {
public:
    explicit ParityObserver(std::int64_t& stripesLeft, std::int64_t cancelAfter = -1)
        : m_stripesLeft(stripesLeft), m_cancelAfter(cancelAfter)
    {
    }
    void sizesAnnounced(const JoinPlan&) override {}
    void runStarted(const JoinPlan&) override {}
    void stripeDone(const JoinProgress& progress) override
    {
        rows = progress.stripesDone;
        if (bytesPerRow > 0) {
            EXPECT_EQ(progress.bytesWritten, bytesPerRow * progress.stripesDone);
        }
        if (progress.stripesDone == m_cancelAfter) {
            m_stripesLeft = 0;
        }
    }
    void checkpoint(const JoinProgress&) override {}
    void runEnded(const JoinProgress&) override { ended = true; }
    void unreadable(const UnreadableArea& area) override { lost.push_back(area); }
    void rebuilt(const UnreadableArea& area) override { rebuiltAreas.push_back(area); }
    void parityMismatch(const ParityMismatch& row) override { mismatches.push_back(row); }
    void memberLost(const LostMember& member) override { lostMembers.push_back(member); }

    std::int64_t bytesPerRow = 0;
    std::int64_t rows = 0;
    bool ended = false;
    std::vector<UnreadableArea> lost;
    std::vector<UnreadableArea> rebuiltAreas;
    std::vector<ParityMismatch> mismatches;
    std::vector<LostMember> lostMembers;

private:
    std::int64_t& m_stripesLeft;
    std::int64_t m_cancelAfter;
};

struct ParityRun {
    std::vector<std::string> paths;
    JoinRequest request;
    RunOptions options;
    std::int64_t cancelAfter = -1;
};

struct ParityOutcome {
    Bytes output;
    std::string error;
    std::string errorFile;
    std::int64_t errorPosition = -1;
    std::unique_ptr<ParityObserver> observer;
};

ParityOutcome runParityJoin(const TempDir& dir, ParityRun run, std::int64_t blocksPerRow)
{
    ParityOutcome outcome;
    run.request.images = run.paths;
    run.request.output = dir.path() + "/out.img";
    std::int64_t stripesLeft = 0;
    outcome.observer = std::make_unique<ParityObserver>(stripesLeft, run.cancelAfter);
    outcome.observer->bytesPerRow = run.request.blockSize * blocksPerRow;
    try {
        runJoin(run.request, stripesLeft, *outcome.observer, run.options);
    } catch (const TransferError& error) {
        outcome.error = error.what();
        outcome.errorFile = error.file();
        outcome.errorPosition = error.position();
    } catch (const Error& error) {
        outcome.error = error.what();
        outcome.errorFile = error.file();
    }
    outcome.output = readFile(run.request.output);
    return outcome;
}

Bytes paddedToRows(Bytes volume, std::size_t rowBytes)
{
    volume.resize((volume.size() + rowBytes - 1) / rowBytes * rowBytes, 0);
    return volume;
}

TEST(ParityJoin, GivesTheVolumeAtEveryLevelOfTheTableWithEveryMemberAndWithEachMissingOrPair)
{
    struct Shape {
        std::size_t members;
        std::size_t block;
        std::size_t offset;
        std::size_t bufferBytes; // 0: the engine's choice
    };
    // Windows of many rows, of one row, and blocks read in slices.
    const std::vector<Shape> shapes{
        {3, 512, 0, 0},       {4, 4096, 8192, 0},  {5, 1, 3, 0},
        {8, 65536, 0, 0},     {3, 1 << 20, 0, 0},  {6, 4096, 512, 6 * 4096},
        {4, 65536, 0, 65536}, {3, 3000, 7, 4000},
    };
    std::mt19937 random(5);
    for (const Shape& shape : shapes) {
        // Every level of the table that keeps redundancy, its members
        // from the reference striper.
        for (const Level* level : levels()) {
            if (!level->hasRedundancy() || shape.members < level->fewestMembers) {
                continue;
            }
            const std::string name = std::to_string(level->mdLevel) + " " +
                                     std::string(level->layoutName);
            const std::optional<quill::test::ReferenceShape> reference =
                quill::test::referenceShape(level->mdLevel, level->layoutName, shape.members);
            ASSERT_TRUE(reference) << "the reference striper lacks level " << name;
            const std::size_t rowBytes = quill::test::referenceRowBytes(*reference, shape.block);
            const std::size_t rows = 2 + random() % 5;
            const Bytes volume = patternBytes(rows * rowBytes - random() % rowBytes, random());
            const std::vector<Bytes> members = quill::test::stripeLevel(
                volume, level->mdLevel, level->layoutName, shape.members, shape.block,
                shape.offset);
            TempDir dir;
            const std::vector<std::string> paths = writeImages(dir, members);
            const Bytes expected = paddedToRows(volume, rowBytes);
            // None missing, each one, and each pair where the level can
            // lose two: data+data, data+P, data+Q, P+Q all fall in some row.
            std::vector<std::vector<std::size_t>> lostSets{{}};
            for (std::size_t a = 0; a < shape.members; ++a) {
                lostSets.push_back({a});
                for (std::size_t b = a + 1; level->canLoseMembers(2) && b < shape.members; ++b) {
                    lostSets.push_back({a, b});
                }
            }
            for (const std::vector<std::size_t>& lost : lostSets) {
                std::string lostText;
                for (const std::size_t m : lost) {
                    lostText += " " + std::to_string(m);
                }
                SCOPED_TRACE(name + ", " + std::to_string(shape.members) + " members of " +
                             std::to_string(shape.block) + " bytes, offset " +
                             std::to_string(shape.offset) + ", window " +
                             std::to_string(shape.bufferBytes) + ", missing" + lostText);
                ParityRun run{paths, {}, {}, -1};
                run.request.blockSize = static_cast<std::int64_t>(shape.block);
                run.request.offset = static_cast<std::int64_t>(shape.offset);
                run.request.level = level;
                for (const std::size_t m : lost) {
                    (run.request.missing ? run.request.alsoMissing : run.request.missing) = m;
                    run.paths[m] = "missing";
                }
                run.options.bufferBytes = shape.bufferBytes;
                const ParityOutcome outcome = runParityJoin(
                    dir, run, static_cast<std::int64_t>(reference->dataBlocks));
                ASSERT_EQ(outcome.error, "");
                EXPECT_TRUE(outcome.output == expected);
                EXPECT_TRUE(outcome.observer->ended);
                EXPECT_EQ(outcome.observer->rows, static_cast<std::int64_t>(rows));
                EXPECT_TRUE(outcome.observer->mismatches.empty());
                EXPECT_TRUE(outcome.observer->lost.empty());
                EXPECT_TRUE(outcome.observer->rebuiltAreas.empty());
            }
        }
    }
}

// md's zones over members of several sizes, each with a part chunk md
// leaves out, and a data area cut short by --member-size: the volume, byte
// for byte, as the reference striper placed it, through every copy path
// (windows of many rows, of one row, blocks in slices).
TEST(LevelJoin, GivesTheVolumeOfMdZonesAndOfDataAreasCutShort)
{
    std::mt19937 random(31);
    for (const char* name : {"original", "alternate"}) {
        for (const std::size_t bufferBytes : {std::size_t{0}, std::size_t{8192}, std::size_t{1000}}) {
            const std::size_t block = 4096;
            const std::vector<std::size_t> chunks{3 + random() % 4, 1 + random() % 3,
                                                  5 + random() % 4, 2 + random() % 5};
            std::size_t total = 0;
            for (const std::size_t c : chunks) {
                total += c;
            }
            SCOPED_TRACE(std::string(name) + ", window " + std::to_string(bufferBytes));
            const Bytes volume = patternBytes(total * block, random());
            std::vector<Bytes> members = quill::test::stripeZones(
                volume, chunks, block, std::string_view(name) == "original", 512);
            for (Bytes& member : members) {
                member.resize(member.size() + random() % block, 0x6d);
            }
            TempDir dir;
            ParityRun run{writeImages(dir, members), {}, {}, -1};
            run.request.blockSize = static_cast<std::int64_t>(block);
            run.request.offset = 512;
            run.request.level = levelNamed(0, name);
            run.options.bufferBytes = bufferBytes;
            const ParityOutcome outcome = runParityJoin(dir, run, 0);
            ASSERT_EQ(outcome.error, "");
            EXPECT_TRUE(outcome.output == volume);
        }
    }
    // RAID-5 members whose data area is followed by metadata: without
    // --member-size the metadata would be taken for rows.
    const std::size_t block = 1024;
    const Bytes volume = patternBytes(6 * 3 * block, 7);
    std::vector<Bytes> members = quill::test::stripeLevel(volume, 5, "left-symmetric", 4, block);
    for (Bytes& member : members) {
        member.resize(member.size() + 3 * block, 0x4d);
    }
    TempDir dir;
    ParityRun run{writeImages(dir, members), {}, {}, -1};
    run.request.blockSize = static_cast<std::int64_t>(block);
    run.request.level = parityLayoutNamed("left-symmetric");
    run.request.memberSize = static_cast<std::int64_t>(6 * block);
    const ParityOutcome outcome = runParityJoin(dir, run, 3);
    ASSERT_EQ(outcome.error, "");
    EXPECT_TRUE(outcome.output == volume);
    EXPECT_TRUE(outcome.observer->mismatches.empty());
}

// Every level of the table with each member's data area after metadata of
// its own length (--member-offset), through every copy path, with each
// member in turn missing where the level can lose one: the volume, byte for
// byte, as the reference striper placed it.
TEST(LevelJoin, TakesEachMembersDataAreaFromItsOwnOffset)
{
    std::mt19937 random(37);
    for (const Level* level : levels()) {
        for (const std::size_t bufferBytes : {std::size_t{0}, std::size_t{4 * 2048}, std::size_t{1500}}) {
            const std::size_t members = std::max<std::size_t>(level->fewestMembers, 4);
            const std::size_t block = 2048;
            const std::optional<quill::test::ReferenceShape> shape =
                quill::test::referenceShape(level->mdLevel, level->layoutName, members);
            ASSERT_TRUE(shape) << "the reference striper lacks this level";
            const std::size_t rowBytes = quill::test::referenceRowBytes(*shape, block);
            const Bytes volume = patternBytes((3 + random() % 4) * rowBytes, random());
            std::vector<Bytes> images = quill::test::stripeLevel(
                volume, level->mdLevel, level->layoutName, members, block);
            const std::vector<std::int64_t> offsets = quill::test::behindMetadata(images, random);
            TempDir dir;
            const std::vector<std::string> paths = writeImages(dir, images);
            for (int missing = -1; missing < (level->canLose > 0 ? static_cast<int>(members) : 0);
                 ++missing) {
                SCOPED_TRACE("md level " + std::to_string(level->mdLevel) + " " +
                             std::string(level->layoutName) + ", window " +
                             std::to_string(bufferBytes) + ", missing " + std::to_string(missing));
                ParityRun run{paths, {}, {}, -1};
                run.request.blockSize = static_cast<std::int64_t>(block);
                run.request.offset = 4096; // given for all, and over by each member's
                run.request.memberOffsets = offsets;
                run.request.level = level;
                if (missing >= 0) {
                    run.request.missing = static_cast<std::size_t>(missing);
                    run.paths[static_cast<std::size_t>(missing)] = "missing";
                }
                run.options.bufferBytes = bufferBytes;
                // Reads that miss the page cache, or are cut short, at
                // random: every way a member's part is read.
                auto files = std::make_shared<FaultyFiles>();
                files->readCachedAtRandom(random());
                files->interruptAndShorten(random());
                run.options.files = files;
                const ParityOutcome outcome = runParityJoin(dir, run, 0);
                ASSERT_EQ(outcome.error, "");
                EXPECT_TRUE(outcome.output == volume);
                EXPECT_TRUE(outcome.observer->mismatches.empty());
            }
        }
    }
}

// Four members of 4 KiB blocks, left-symmetric, 8 rows; the member files
// written in `dir`.
struct SmallArray {
    static constexpr std::size_t Members = 4;
    static constexpr std::size_t Block = 4096;
    static constexpr std::size_t Rows = 8;
    Bytes volume = patternBytes(Rows * Block * (Members - 1), 9);
    std::vector<Bytes> members =
        stripeWithParity(volume, Members, Block, quill::test::ParityRotation{true, true});
    std::vector<std::string> paths;

    ParityRun run(const TempDir& dir)
    {
        paths = writeImages(dir, members);
        ParityRun run{paths, {}, {}, -1};
        run.request.blockSize = Block;
        run.request.level = parityLayoutNamed("left-symmetric");
        return run;
    }
    // Where volume byte `position` lies: member and member position.
    static std::pair<std::size_t, std::int64_t> home(std::int64_t position)
    {
        const std::int64_t rowBytes = Block * (Members - 1);
        const std::int64_t row = position / rowBytes;
        const auto index = static_cast<std::size_t>(position % rowBytes / Block);
        const std::size_t parity = Members - 1 - static_cast<std::size_t>(row) % Members;
        return {(parity + 1 + index) % Members, row * Block + position % Block};
    }
};

TEST(ParityJoin, RebuildsAnUnreadableSectorFromTheRestOfItsRow)
{
    for (const bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "filling" : "not filling");
        TempDir dir;
        SmallArray array;
        ParityRun run = array.run(dir);
        run.request.fillUnreadable = fill;
        auto files = std::make_shared<FaultyFiles>();
        // A data sector in row 2 and the parity sector of row 5.
        const auto [member, position] = SmallArray::home(2 * 3 * 4096 + 4096 + 1536);
        files->failReadsAt(array.paths[member], position);
        files->failReadsAt(array.paths[2], 5 * 4096 + 100); // row 5's parity block
        run.options.files = files;
        const ParityOutcome outcome = runParityJoin(dir, run, 3);
        ASSERT_EQ(outcome.error, "");
        EXPECT_TRUE(outcome.output == array.volume);
        EXPECT_TRUE(outcome.observer->lost.empty());
        // The parity sector has no place in the output: only the data one is told.
        ASSERT_EQ(outcome.observer->rebuiltAreas.size(), 1u);
        const UnreadableArea& area = outcome.observer->rebuiltAreas.front();
        EXPECT_EQ(area.member, member);
        EXPECT_EQ(area.memberPosition, position);
        EXPECT_EQ(area.length, 512);
        EXPECT_EQ(area.outputPosition, (2 * 3 * 4096 + 4096 + 1536) / 512 * 512);
        EXPECT_TRUE(outcome.observer->mismatches.empty());
    }
}

TEST(ParityJoin, LosesOnlyWhereTwoBlocksOfARowLackTheSameBytes)
{
    // Row 3 (parity on member 0): its data blocks on members 1 and 2 both
    // fail at the same sector (a bad spot here is the sector it starts).
    const std::int64_t sector = 3 * 4096 + 1024;
    for (const bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "filling" : "not filling");
        TempDir dir;
        SmallArray array;
        ParityRun run = array.run(dir);
        run.request.fillUnreadable = fill;
        auto files = std::make_shared<FaultyFiles>();
        files->failReadsAt(array.paths[1], sector);
        files->failReadsAt(array.paths[2], sector);
        run.options.files = files;
        const ParityOutcome outcome = runParityJoin(dir, run, 3);
        const std::int64_t rowStart = 3 * 3 * 4096;
        if (!fill) {
            EXPECT_NE(outcome.error, "");
            EXPECT_EQ(outcome.errorFile, array.paths[1]);
            EXPECT_EQ(outcome.errorPosition, sector);
            // The rows before are whole.
            EXPECT_TRUE(outcome.output ==
                        Bytes(array.volume.begin(), array.volume.begin() + rowStart));
            continue;
        }
        ASSERT_EQ(outcome.error, "");
        Bytes expected = array.volume;
        // Block 0 of the row is on member 1, block 1 on member 2.
        std::fill_n(expected.begin() + rowStart + 1024, 512, 0);
        std::fill_n(expected.begin() + rowStart + 4096 + 1024, 512, 0);
        EXPECT_TRUE(outcome.output == expected);
        ASSERT_EQ(outcome.observer->lost.size(), 2u);
        EXPECT_EQ(outcome.observer->lost[0].outputPosition, rowStart + 1024);
        EXPECT_EQ(outcome.observer->lost[1].outputPosition, rowStart + 4096 + 1024);
        EXPECT_EQ(outcome.observer->lost[1].length, 512);
    }
}

TEST(ParityJoin, AMissingMemberAndAnUnreadableSectorLoseThatSectorOnly)
{
    TempDir dir;
    SmallArray array;
    ParityRun run = array.run(dir);
    run.request.fillUnreadable = true;
    run.request.missing = 3;
    run.paths[3] = "missing";
    auto files = std::make_shared<FaultyFiles>();
    const auto [member, position] = SmallArray::home(4 * 3 * 4096 + 2 * 4096 + 512); // row 4
    ASSERT_NE(member, 3u);
    files->failReadsAt(array.paths[member], position);
    run.options.files = files;
    const ParityOutcome outcome = runParityJoin(dir, run, 3);
    ASSERT_EQ(outcome.error, "");
    Bytes expected = array.volume;
    // The unreadable sector's bytes are lost; so are the missing member's
    // bytes of that row at the same place, if it holds data there.
    for (const UnreadableArea& area : outcome.observer->lost) {
        std::fill_n(expected.begin() + area.outputPosition, area.length, 0);
        EXPECT_EQ(area.memberPosition, position);
        EXPECT_EQ(area.length, 512);
    }
    EXPECT_GE(outcome.observer->lost.size(), 1u);
    EXPECT_TRUE(outcome.output == expected);
}

// Reads of one image fail from byte `from` on as they do once its server is
// gone: the member as a whole is out of reach, no sector of it unreadable.
class UnreachableFrom : public FileLayer {
public:
    UnreachableFrom(const std::string& path, std::int64_t from) : m_from(from)
    {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        m_file = {status.st_dev, status.st_ino};
    }
    ssize_t readAt(int fd, void* buffer, std::size_t count, off_t offset) override
    {
        if (!isTarget(fd)) {
            return FileLayer::readAt(fd, buffer, count, offset);
        }
        if (offset >= m_from) {
            errno = ECONNRESET;
            return -1;
        }
        return FileLayer::readAt(
            fd, buffer, std::min<std::size_t>(count, static_cast<std::size_t>(m_from - offset)),
            offset);
    }
    ssize_t readVectorAt(int fd, const iovec* parts, int partCount, off_t offset) override
    {
        if (!isTarget(fd) || partCount == 0) {
            return FileLayer::readVectorAt(fd, parts, partCount, offset);
        }
        return readAt(fd, parts[0].iov_base, parts[0].iov_len, offset); // a short read goes on
    }

private:
    bool isTarget(int fd) const
    {
        struct stat status {};
        return ::fstat(fd, &status) == 0 &&
               std::pair(status.st_dev, status.st_ino) == m_file;
    }

    std::int64_t m_from;
    std::pair<dev_t, ino_t> m_file{};
};

// A member that goes out of reach mid-join (its server gone) is missing
// from the byte it was lost at: its blocks from there on are rebuilt from
// the others, told once, not as rebuilt areas. With another member missing,
// or without parity, its failure ends the run there.
TEST(ParityJoin, AMemberOutOfReachIsMissingFromWhereItWasLost)
{
    const std::int64_t lostAt = 5 * 4096 + 1000;
    // Whole rows, windows of three rows, and blocks in slices.
    for (const std::size_t bufferBytes : {DefaultBufferBytes, std::size_t{4 * 4096 * 3},
                                          std::size_t{4096}}) {
        SCOPED_TRACE(bufferBytes);
        TempDir dir;
        SmallArray array;
        ParityRun run = array.run(dir);
        run.options.bufferBytes = bufferBytes;
        run.options.files = std::make_shared<UnreachableFrom>(array.paths[1], lostAt);
        const ParityOutcome outcome = runParityJoin(dir, run, 3);
        ASSERT_EQ(outcome.error, "");
        EXPECT_TRUE(outcome.output == array.volume);
        ASSERT_EQ(outcome.observer->lostMembers.size(), 1u);
        const LostMember& lost = outcome.observer->lostMembers[0];
        EXPECT_EQ(lost.member, 1u);
        EXPECT_EQ(lost.memberPosition, lostAt);
        EXPECT_EQ(lost.stripe, 5);
        EXPECT_EQ(lost.errorNumber, ECONNRESET);
        EXPECT_EQ(lost.reason, "Connection reset by peer");
        EXPECT_TRUE(outcome.observer->rebuiltAreas.empty());
        EXPECT_TRUE(outcome.observer->mismatches.empty());

        for (const Level* level : {parityLayoutNamed("left-symmetric"), &PlainStriping}) {
            SCOPED_TRACE(level->mdLevel);
            ParityRun failing = array.run(dir);
            failing.options = run.options;
            failing.request.level = level;
            if (level->hasRedundancy()) {
                failing.request.missing = 3;
                failing.paths[3] = "missing";
            }
            failing.request.fillUnreadable = true;
            const ParityOutcome failed = runParityJoin(dir, failing, level->hasRedundancy() ? 3 : 4);
            EXPECT_EQ(failed.errorFile, array.paths[1]);
            EXPECT_EQ(failed.errorPosition, lostAt);
            EXPECT_TRUE(failed.observer->lostMembers.empty());
        }
    }
}

TEST(ParityJoin, ReportsRowsWhoseParityDoesNotMatchAndWritesThemAsRead)
{
    TempDir dir;
    SmallArray array;
    // A member changed after the parity was written: rows 1 and 6.
    array.members[2][1 * 4096 + 5] ^= 0x40;
    array.members[2][6 * 4096 + 4000] ^= 0x01;
    ParityRun run = array.run(dir);
    run.options.bufferBytes = 4 * 4096 * 3; // windows of three rows
    const ParityOutcome outcome = runParityJoin(dir, run, 3);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.observer->mismatches.size(), 2u);
    EXPECT_EQ(outcome.observer->mismatches[0].stripe, 1);
    EXPECT_EQ(outcome.observer->mismatches[0].outputPosition, 3 * 4096);
    EXPECT_EQ(outcome.observer->mismatches[0].memberPosition, 4096);
    EXPECT_EQ(outcome.observer->mismatches[1].stripe, 6);
    EXPECT_EQ(outcome.observer->rows, 8);
    // Written as read: the changed bytes where they are data.
    Bytes expected = array.volume;
    for (std::int64_t position = 0; position < static_cast<std::int64_t>(expected.size());
         ++position) {
        const auto [member, at] = SmallArray::home(position);
        expected[static_cast<std::size_t>(position)] = array.members[member][static_cast<std::size_t>(at)];
    }
    EXPECT_TRUE(outcome.output == expected);

    // Not checked when asked not to.
    run.request.checkParity = false;
    EXPECT_TRUE(runParityJoin(dir, run, 3).observer->mismatches.empty());
}

// P and Q name the one member of a row that differs, whatever block of the
// row it holds there (data, P or Q), and nothing where two differ; a
// RAID-5 row cannot tell.
TEST(ParityJoin, PAndQNameTheStaleMemberOfARow)
{
    constexpr std::size_t Members = 5;
    constexpr std::size_t Block = 4096;
    constexpr std::size_t Rows = 10;
    TempDir dir;
    const Bytes volume = patternBytes(Rows * Block * (Members - 2), 12);
    std::vector<Bytes> members =
        quill::test::stripeLevel(volume, 6, "left-symmetric", Members, Block);
    // Member 3 changed in every row (each of its roles in turn), member 1
    // as well in row 7.
    for (std::size_t row = 0; row < Rows; ++row) {
        members[3][row * Block + 100 + row] ^= 0x5a;
    }
    members[1][7 * Block + 2000] ^= 0x01;
    ParityRun run{writeImages(dir, members), {}, {}, -1};
    run.request.blockSize = Block;
    run.request.level = levelNamed(6, "left-symmetric");
    const ParityOutcome outcome = runParityJoin(dir, run, Members - 2);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.observer->mismatches.size(), Rows);
    for (const ParityMismatch& row : outcome.observer->mismatches) {
        SCOPED_TRACE("row " + std::to_string(row.stripe));
        EXPECT_EQ(row.member, row.stripe == 7 ? std::nullopt : std::optional<std::size_t>(3));
    }
}

// RAID-6 rows that lack bytes on up to three members at once: members
// missing and areas their mapfiles leave unfinished. The plain reckoning:
// a data byte is lost where its member lacks it and more than two members
// lack the same byte of the row; every other is the volume's.
struct LackCase {
    const char* what;
    const char* layout;
    std::vector<std::size_t> missing;
    std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> marked; // member, [from, to)
};

const LackCase lackCases[] = {
    {"one missing, one marked", "left-symmetric", {1}, {{2, 8192 + 100, 8192 + 2100}}},
    {"two marked at the same place", "left-asymmetric", {}, {{3, 5000, 9000}, {0, 6000, 7000}}},
    {"one missing, two marked where they overlap", "ddf-N-continue", {4},
     {{0, 12288, 14000}, {2, 13000, 16000}}},
    {"two missing, one marked", "right-symmetric-6", {0, 3}, {{1, 100, 300}}},
    {"three marked", "parity-first", {}, {{1, 0, 512}, {2, 256, 768}, {3, 384, 1024}}},
};

TEST(ParityJoin, RebuildsWhatTwoOfARowLackAndLosesOnlyWhereMoreDo)
{
    constexpr std::size_t Members = 5;
    constexpr std::size_t Block = 4096;
    constexpr std::size_t Rows = 6;
    for (const LackCase& c : lackCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const Bytes volume = patternBytes(Rows * Block * (Members - 2), 31);
        const std::vector<Bytes> members =
            quill::test::stripeLevel(volume, 6, c.layout, Members, Block);
        const std::int64_t size = static_cast<std::int64_t>(members[0].size());
        std::vector<std::vector<bool>> lacks(Members, std::vector<bool>(members[0].size(), false));
        ParityRun run{writeImages(dir, members), {}, {}, -1};
        run.request.blockSize = Block;
        run.request.level = levelNamed(6, c.layout);
        run.request.fillUnreadable = true;
        for (const std::size_t m : c.missing) {
            (run.request.missing ? run.request.alsoMissing : run.request.missing) = m;
            run.paths[m] = "missing";
            lacks[m].assign(lacks[m].size(), true);
        }
        for (const auto& [m, from, to] : c.marked) {
            const std::string mapfile = dir.path() + "/m" + std::to_string(m) + ".map";
            std::ofstream(mapfile) << "0x0 +\n0x0 " << from << " +\n" << from << " " << to - from
                                   << " -\n" << to << " " << size - to << " +\n";
            run.request.memberMapfiles.push_back(MemberMapfile{m, mapfile});
            std::fill(lacks[m].begin() + from, lacks[m].begin() + to, true);
        }
        Bytes expected = volume;
        std::int64_t lostBytes = 0;
        std::int64_t rebuiltBytes = 0;
        const int algorithm = quill::test::raid6Algorithm(c.layout);
        for (std::size_t row = 0; row < Rows; ++row) {
            const quill::test::Raid6Row shape =
                quill::test::raid6Row(algorithm, static_cast<int>(Members), static_cast<long long>(row));
            for (std::size_t d = 0; d + 2 < Members; ++d) {
                const auto holder = static_cast<std::size_t>(shape.data[d]);
                for (std::size_t i = 0; i < Block; ++i) {
                    const std::size_t at = row * Block + i;
                    std::size_t lacking = 0;
                    for (std::size_t m = 0; m < Members; ++m) {
                        lacking += lacks[m][at] ? 1 : 0;
                    }
                    if (!lacks[holder][at]) {
                        continue;
                    }
                    if (lacking > 2) {
                        expected[(row * (Members - 2) + d) * Block + i] = 0;
                        ++lostBytes;
                    } else if (std::find(c.missing.begin(), c.missing.end(), holder) ==
                               c.missing.end()) {
                        ++rebuiltBytes;
                    }
                }
            }
        }
        const ParityOutcome outcome = runParityJoin(dir, run, Members - 2);
        ASSERT_EQ(outcome.error, "");
        EXPECT_TRUE(outcome.output == expected);
        std::int64_t lost = 0;
        for (const UnreadableArea& area : outcome.observer->lost) {
            lost += area.length;
        }
        std::int64_t rebuilt = 0;
        for (const UnreadableArea& area : outcome.observer->rebuiltAreas) {
            rebuilt += area.length;
        }
        EXPECT_EQ(lost, lostBytes);
        EXPECT_EQ(rebuilt, rebuiltBytes);
    }
}

TEST(ParityJoin, TakesWhatAMemberMapfileDoesNotMarkFinishedAsUnreadable)
{
    TempDir dir;
    SmallArray array;
    // ddrescue could not read 1000 bytes of member 1 (data in row 0) and
    // left zeros there.
    std::fill_n(array.members[1].begin() + 1000, 1000, 0);
    ParityRun run = array.run(dir);
    const std::string mapfile = dir.path() + "/m1.map";
    std::ofstream(mapfile) << "# Mapfile\n0x0 +\n0x0 0x3e8 +\n0x3e8 0x3e8 -\n0x7d0 0x7830 +\n";
    run.request.memberMapfiles = {MemberMapfile{1, mapfile}};
    const ParityOutcome outcome = runParityJoin(dir, run, 3);
    ASSERT_EQ(outcome.error, "");
    EXPECT_TRUE(outcome.output == array.volume);
    EXPECT_TRUE(outcome.observer->mismatches.empty());
    std::int64_t rebuilt = 0;
    for (const UnreadableArea& area : outcome.observer->rebuiltAreas) {
        EXPECT_EQ(area.member, 1u);
        rebuilt += area.length;
    }
    EXPECT_EQ(rebuilt, 1000);
}

// Mirrors from the reference striper, 4 KiB blocks, 6 rows: RAID-1 over
// three members, RAID-10 n2 over four, f2 over three (its far copies in
// blocks 6 to 11 of each member) and o2 over three (row r in block 2r of
// each member, its copies in block 2r + 1).
struct MirrorCase {
    const char* what;
    int level;
    const char* layout;
    std::size_t members;
    // A byte of a member changed: member, byte after the offset.
    std::optional<std::pair<std::size_t, std::size_t>> changed;
    // A member given as missing, and one whose mapfile leaves bytes
    // [1000, 3000) of its row 2 unread (zeros in its image).
    std::optional<std::size_t> missing;
    std::optional<std::size_t> marked;
    // Rows whose copies differ, and the members named there.
    std::vector<std::int64_t> mismatchRows;
    std::vector<std::size_t> named;
    std::int64_t rebuiltBytes;
    std::int64_t lostBytes;
};

const MirrorCase mirrorCases[] = {
    {"RAID-1: a stale copy is named", 1, "", 3, std::make_pair(1, 4096 + 7), std::nullopt,
     std::nullopt, {1}, {0, 1, 2}, 0, 0},
    {"RAID-1: a stale copy beside a missing one is still found", 1, "", 3,
     std::make_pair(2, 3 * 4096), 0, std::nullopt, {3}, {1, 2}, 0, 0},
    {"RAID-1: the first copy's unread area comes from another", 1, "", 3, std::nullopt,
     std::nullopt, 0, {}, {}, 2000, 0},
    {"RAID-1: only one copy left, its unread area is lost", 1, "", 2, std::nullopt, 1, 0, {},
     {}, 0, 2000},
    {"RAID-10 n2: a stale copy names its pair only", 10, "n2", 4, std::make_pair(3, 5 * 4096),
     std::nullopt, std::nullopt, {5}, {2, 3}, 0, 0},
    {"RAID-10 n2: a missing member's pair stands in, and its unread area comes from the other "
     "pair's copy",
     10, "n2", 4, std::nullopt, 1, 2, {}, {}, 2000, 0},
    {"RAID-10 f2: a stale far copy names the data's member and its own", 10, "f2", 3,
     std::make_pair(2, (6 + 4) * 4096 + 9), std::nullopt, std::nullopt, {4}, {1, 2}, 0, 0},
    {"RAID-10 f2: the data's unread area comes from its far copy, beside a missing member", 10,
     "f2", 3, std::nullopt, 0, 1, {}, {}, 2000, 0},
    {"RAID-10 o2: a stale copy in the block after its row names the data's member and its own",
     10, "o2", 3, std::make_pair(0, 3 * 4096 + 9), std::nullopt, std::nullopt, {1}, {2, 0}, 0, 0},
    {"RAID-10 o2: the data's unread area comes from the copy after it, beside a missing member",
     10, "o2", 3, std::nullopt, 2, 0, {}, {}, 2000, 0},
};

class MirrorJoin : public testing::TestWithParam<MirrorCase> {};

TEST_P(MirrorJoin, ComparesTheCopiesAndTakesAGoodOne)
{
    const MirrorCase& c = GetParam();
    const Level* level = levelNamed(c.level, c.layout);
    ASSERT_NE(level, nullptr);
    constexpr std::size_t Block = 4096;
    const std::optional<quill::test::ReferenceShape> shape =
        quill::test::referenceShape(c.level, c.layout, c.members);
    ASSERT_TRUE(shape);
    const std::size_t rowBytes = quill::test::referenceRowBytes(*shape, Block);
    const Bytes volume = patternBytes(6 * rowBytes, 77);
    std::vector<Bytes> members =
        quill::test::stripeLevel(volume, c.level, c.layout, c.members, Block);
    if (c.changed) {
        members[c.changed->first][c.changed->second] ^= 0x10;
    }
    TempDir dir;
    ParityRun run{{}, {}, {}, -1};
    if (c.marked) {
        std::fill_n(members[*c.marked].begin() + 2 * Block + 1000, 2000, 0);
        const std::string mapfile = dir.path() + "/marked.map";
        const std::size_t size = members[*c.marked].size();
        std::ofstream(mapfile) << "# Mapfile\n0x0 +\n0x0 0x23e8 +\n0x23e8 0x7d0 -\n0x2bb8 "
                               << size - 0x2bb8 << " +\n";
        run.request.memberMapfiles = {MemberMapfile{*c.marked, mapfile}};
    }
    run.paths = writeImages(dir, members);
    run.request.blockSize = Block;
    run.request.level = level;
    run.request.fillUnreadable = c.lostBytes > 0;
    if (c.missing) {
        run.request.missing = c.missing;
        run.paths[*c.missing] = "missing";
    }
    const ParityOutcome outcome = runParityJoin(dir, run, static_cast<std::int64_t>(shape->dataBlocks));
    ASSERT_EQ(outcome.error, "");
    std::vector<std::int64_t> rows;
    for (const ParityMismatch& row : outcome.observer->mismatches) {
        rows.push_back(row.stripe);
        EXPECT_EQ(row.members, c.named);
    }
    EXPECT_EQ(rows, c.mismatchRows);
    std::int64_t rebuilt = 0;
    for (const UnreadableArea& area : outcome.observer->rebuiltAreas) {
        rebuilt += area.length;
    }
    std::int64_t lost = 0;
    for (const UnreadableArea& area : outcome.observer->lost) {
        lost += area.length;
    }
    EXPECT_EQ(rebuilt, c.rebuiltBytes);
    EXPECT_EQ(lost, c.lostBytes);
    // The first copy as read, the rest of the volume whole; lost bytes zeros.
    Bytes expected = volume;
    if (c.changed && !shape->far && !shape->offsetCopies &&
        (c.changed->first % shape->copies) == 0 && !c.missing) {
        expected[c.changed->second / Block * rowBytes +
                 c.changed->first / shape->copies * Block + c.changed->second % Block] ^= 0x10;
    }
    if (c.lostBytes > 0) {
        std::fill_n(expected.begin() + 2 * static_cast<std::ptrdiff_t>(rowBytes) + 1000, 2000, 0);
    }
    EXPECT_TRUE(outcome.output == expected);
}

INSTANTIATE_TEST_SUITE_P(Mirrors, MirrorJoin, testing::ValuesIn(mirrorCases),
                         [](const testing::TestParamInfo<MirrorCase>& row) {
                             return caseName(row.param.what);
                         });

TEST(ParityJoin, EndsAfterTheRowTheObserverCancelsIn)
{
    for (const std::size_t bufferBytes : {std::size_t{0}, std::size_t{4096}}) {
        SCOPED_TRACE(bufferBytes);
        TempDir dir;
        SmallArray array;
        ParityRun run = array.run(dir);
        run.options.bufferBytes = bufferBytes;
        run.cancelAfter = 3;
        const ParityOutcome outcome = runParityJoin(dir, run, 3);
        ASSERT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.observer->rows, 3);
        EXPECT_TRUE(outcome.output ==
                    Bytes(array.volume.begin(), array.volume.begin() + 3 * 3 * 4096));
    }
}

// The output a parity join must give, worked out sector by sector in the
// plainest way: a sector of the volume is the member's as read where at most
// one member of its row lacks that sector (the volume's own bytes then), and
// lost where two or more do. Returns the output and the output position of
// the first lost byte (-1 for none).
std::pair<Bytes, std::int64_t> expectedWithBadSectors(const Bytes& volume, std::size_t members,
                                                      std::size_t block,
                                                      quill::test::ParityRotation rotation,
                                                      const std::vector<std::set<std::int64_t>>& bad,
                                                      std::optional<std::size_t> missing)
{
    Bytes output = volume;
    std::int64_t firstLost = -1;
    const std::size_t rowBytes = block * (members - 1);
    for (std::size_t row = 0; row * rowBytes < volume.size(); ++row) {
        const std::size_t turn = row % members;
        const std::size_t parity = rotation.left ? members - 1 - turn : turn;
        for (std::size_t sector = 0; sector < block / 512; ++sector) {
            const std::int64_t at = static_cast<std::int64_t>(row * block + sector * 512);
            const auto lacks = [&](std::size_t m) { return m == missing || bad[m].count(at) > 0; };
            std::size_t lacking = 0;
            for (std::size_t m = 0; m < members; ++m) {
                lacking += lacks(m) ? 1 : 0;
            }
            for (std::size_t d = 0; lacking >= 2 && d + 1 < members; ++d) {
                const std::size_t m =
                    rotation.symmetric ? (parity + 1 + d) % members : (d < parity ? d : d + 1);
                if (lacks(m)) {
                    const std::size_t from = row * rowBytes + d * block + sector * 512;
                    std::fill_n(output.begin() + static_cast<std::ptrdiff_t>(from), 512, 0);
                    if (firstLost < 0 || static_cast<std::int64_t>(from) < firstLost) {
                        firstLost = static_cast<std::int64_t>(from);
                    }
                }
            }
        }
    }
    return {output, firstLost};
}

TEST(ParityJoin, MatchesThePlainSectorBySectorReckoningOnRandomFaults)
{
    std::mt19937 random(21);
    for (int round = 0; round < 40; ++round) {
        const std::size_t members = 3 + random() % 4;
        const std::size_t block = 512 * (1 + random() % 8);
        const auto& [name, rotation] = parityRotations()[random() % 4];
        const std::size_t rows = 3 + random() % 6;
        const std::size_t rowBytes = block * (members - 1);
        const Bytes volume = patternBytes(rows * rowBytes, random());
        const std::vector<Bytes> images = stripeWithParity(volume, members, block, rotation);
        std::optional<std::size_t> missing;
        if (random() % 3 == 0) {
            missing = random() % members;
        }
        // A few bad sectors, now and then two of a row at the same place.
        std::vector<std::set<std::int64_t>> bad(members);
        for (std::size_t spots = random() % 5; spots > 0; --spots) {
            const std::int64_t at = static_cast<std::int64_t>(random() % rows * block +
                                                              random() % (block / 512) * 512);
            const std::size_t m = random() % members;
            if (m != missing) {
                bad[m].insert(at);
            }
            if (random() % 3 == 0) {
                const std::size_t other = (m + 1) % members;
                if (other != missing) {
                    bad[other].insert(at);
                }
            }
        }
        const bool fill = random() % 2 == 0;
        const std::size_t bufferBytes = random() % 2 == 0 ? 0 : block * members * (1 + random() % 3);
        std::int64_t diskSize = -1;
        if (random() % 5 == 0) {
            diskSize = static_cast<std::int64_t>(random() % volume.size());
        }
        SCOPED_TRACE("round " + std::to_string(round) + ": " + name + ", " +
                     std::to_string(members) + " members of " + std::to_string(block) +
                     ", missing " + std::to_string(missing.value_or(99)) + ", fill " +
                     std::to_string(fill) + ", disk " + std::to_string(diskSize));

        TempDir dir;
        ParityRun run{writeImages(dir, images), {}, {}, -1};
        auto files = std::make_shared<FaultyFiles>();
        for (std::size_t m = 0; m < members; ++m) {
            for (const std::int64_t at : bad[m]) {
                files->failReadsAt(run.paths[m], at);
            }
        }
        if (diskSize >= 0) {
            files->fillDiskAt(diskSize);
        }
        if (missing) {
            run.paths[*missing] = "missing";
            run.request.missing = missing;
        }
        run.request.blockSize = static_cast<std::int64_t>(block);
        run.request.level = parityLayoutNamed(name);
        run.request.fillUnreadable = fill;
        run.options.files = files;
        run.options.bufferBytes = bufferBytes;
        const ParityOutcome outcome =
            runParityJoin(dir, run, static_cast<std::int64_t>(members - 1));

        const auto [expected, firstLost] =
            expectedWithBadSectors(volume, members, block, rotation, bad, missing);
        // What the output can hold: up to the first lost row without zeros
        // filled in, and no further than the disk.
        std::int64_t end = static_cast<std::int64_t>(expected.size());
        if (!fill && firstLost >= 0) {
            end = firstLost / static_cast<std::int64_t>(rowBytes) * static_cast<std::int64_t>(rowBytes);
        }
        const bool diskFull = diskSize >= 0 && diskSize < end;
        if (diskFull) {
            EXPECT_NE(outcome.error, "");
            ASSERT_LE(static_cast<std::int64_t>(outcome.output.size()), diskSize);
            end = static_cast<std::int64_t>(outcome.output.size());
        } else if (!fill && firstLost >= 0) {
            EXPECT_NE(outcome.error, "");
        } else {
            EXPECT_EQ(outcome.error, "");
        }
        ASSERT_EQ(static_cast<std::int64_t>(outcome.output.size()), end);
        EXPECT_TRUE(std::equal(outcome.output.begin(), outcome.output.end(), expected.begin()));
        std::int64_t lostBytes = 0;
        for (const UnreadableArea& area : outcome.observer->lost) {
            lostBytes += area.length;
            for (std::int64_t i = 0; i < area.length; ++i) {
                ASSERT_EQ(outcome.output[static_cast<std::size_t>(area.outputPosition + i)], 0);
            }
        }
        if (!fill) {
            EXPECT_EQ(lostBytes, 0);
        }
    }
}

TEST(StripedJoin, AMissingMemberOrMarkedAreasAreZerosListedAsLost)
{
    const std::vector<Bytes> members{patternBytes(10000, 1), patternBytes(10000, 2),
                                     patternBytes(7000, 3)};
    TempDir dir;
    const std::vector<std::string> paths = writeImages(dir, members);
    const Bytes full = expectedJoin(members, 1024);

    // Member 1 lost; read in windows of stripes, and in slices of blocks.
    ParityRun run{paths, {}, {}, -1};
    run.request.blockSize = 1024;
    run.request.fillUnreadable = true;
    run.request.missing = 1;
    run.paths[1] = "missing";
    ParityOutcome outcome;
    Bytes expected;
    for (const std::size_t bufferBytes : {std::size_t{0}, std::size_t{1024}}) {
        SCOPED_TRACE(bufferBytes);
        run.options.bufferBytes = bufferBytes;
        outcome = runParityJoin(dir, run, 0);
        ASSERT_EQ(outcome.error, "");
        expected = full;
        std::int64_t lostBytes = 0;
        for (const UnreadableArea& area : outcome.observer->lost) {
            EXPECT_EQ(area.member, 1u);
            // Its place in every stripe; the last is packed, the first
            // member's block there being 784 bytes.
            EXPECT_EQ(area.outputPosition, area.memberPosition / 1024 * 3072 +
                                               (area.memberPosition < 9 * 1024 ? 1024 : 784) +
                                               area.memberPosition % 1024);
            std::fill_n(expected.begin() + area.outputPosition, area.length, 0);
            lostBytes += area.length;
        }
        EXPECT_EQ(lostBytes, 10000); // as long as the first member
        EXPECT_TRUE(outcome.output == expected);
    }
    run.options.bufferBytes = 0;

    // Without leave to write zeros it is refused, nothing written.
    run.request.fillUnreadable = false;
    outcome = runParityJoin(dir, run, 0);
    EXPECT_NE(outcome.error, "");

    // A member's mapfile: its unfinished area is lost, the rest as joined.
    run = ParityRun{paths, {}, {}, -1};
    run.request.blockSize = 1024;
    run.request.fillUnreadable = true;
    const std::string mapfile = dir.path() + "/m2.map";
    std::ofstream(mapfile) << "0 +\n0 2000 +\n2000 100 *\n2100 4900 +\n";
    run.request.memberMapfiles = {MemberMapfile{2, mapfile}};
    outcome = runParityJoin(dir, run, 0);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.observer->lost.size(), 2u); // split at its block's end
    EXPECT_EQ(outcome.observer->lost[0].memberPosition, 2000);
    EXPECT_EQ(outcome.observer->lost[0].length, 48);
    EXPECT_EQ(outcome.observer->lost[1].memberPosition, 2048);
    EXPECT_EQ(outcome.observer->lost[1].length, 52);
    expected = full;
    std::fill_n(expected.begin() + outcome.observer->lost[0].outputPosition, 48, 0);
    std::fill_n(expected.begin() + outcome.observer->lost[1].outputPosition, 52, 0);
    EXPECT_TRUE(outcome.output == expected);

    run.request.fillUnreadable = false;
    outcome = runParityJoin(dir, run, 0);
    EXPECT_EQ(outcome.errorFile, paths[2]);
    EXPECT_EQ(outcome.errorPosition, 2000);
}

} // namespace
} // namespace quill::join::test
