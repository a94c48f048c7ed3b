#include "PacedFiles.h"

#include <gtest/gtest.h>

#include <memory>

// The batched loop must never change which bytes land where, how many
// notifications arrive, what the observer sees, or what a failure leaves.
// Random layouts are joined by both loops and the results compared.
namespace quill::join {
namespace {

using test::Bytes;
using test::StripesLeftChange;
using test::TempDir;

struct RandomCase {
    std::vector<Bytes> images;
    std::int64_t blockSize = 0;
    std::int64_t offset = 0;
    bool fillUnreadable = false;
    std::size_t bufferBytes = 0;
    test::StripesLeftChanges changes;
    std::vector<std::pair<std::size_t, std::int64_t>> badSpots; // image, offset of a failing read
    std::int64_t diskSize = -1;                                 // -1: the disk never fills
};

std::ostream& operator<<(std::ostream& out, const RandomCase& c)
{
    out << c.images.size() << " images of";
    for (std::size_t i = 0; i < std::min<std::size_t>(c.images.size(), 8); ++i) {
        out << ' ' << c.images[i].size();
    }
    out << (c.images.size() > 8 ? " ..." : "") << " bytes, block " << c.blockSize << ", offset "
        << c.offset << (c.fillUnreadable ? ", filling what is unreadable" : "") << ", buffer "
        << c.bufferBytes << ", " << c.changes << ", disk full at " << c.diskSize;
    for (const auto& [image, offset] : c.badSpots) {
        out << ", image " << image << " fails at " << offset;
    }
    return out;
}

enum class Faults { None, ReadOrWrite };

RandomCase randomCase(unsigned seed, Faults faults)
{
    std::mt19937 random(seed);
    const auto pick = [&random](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    RandomCase c;
    const std::int64_t blocks[] = {1, 2, 3, 7, 16, 100, 512, 1000, 4096};
    c.blockSize = blocks[pick(0, std::size(blocks) - 1)];
    // Now and then more images than 8 bits can count; otherwise enough
    // stripes to pass a few checkpoints, at most 64 KiB an image.
    const bool many = pick(0, 9) == 0;
    const auto count = static_cast<std::size_t>(many ? pick(257, 300) : pick(2, 6));
    const std::int64_t stripes =
        pick(0, std::min<std::int64_t>(many ? 12 : 700, 65536 / c.blockSize));
    c.offset = pick(0, 3) == 0 ? pick(1, 3 * c.blockSize) : 0;
    const std::int64_t first =
        c.offset + std::max<std::int64_t>(0, stripes * c.blockSize - pick(0, c.blockSize - 1));
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t size = first;
        if (i > 0) {
            switch (pick(0, 3)) {
            case 0:
                size = pick(0, first);
                break;
            case 1:
                size = first + pick(0, 3 * c.blockSize);
                break;
            case 2:
                size = pick(0, 2 * first + 10);
                break;
            default:
                break;
            }
        }
        c.images.push_back(test::patternBytes(static_cast<std::size_t>(size), seed * 1000 + i));
    }
    const std::int64_t stripe = c.blockSize * static_cast<std::int64_t>(count);
    // Blocks in pieces, stripes in pieces, batches of a few stripes, and more.
    const std::int64_t buffers[] = {c.blockSize / 3 + 1,
                                    c.blockSize,
                                    stripe,
                                    3 * stripe + 5,
                                    4096,
                                    65536,
                                    static_cast<std::int64_t>(DefaultBufferBytes)};
    const std::int64_t buffer = buffers[pick(0, std::size(buffers) - 1)];
    // The default lets the engine choose.
    c.bufferBytes = buffer == static_cast<std::int64_t>(DefaultBufferBytes)
                        ? DefaultBufferBytes
                        : static_cast<std::size_t>(std::max<std::int64_t>(16, buffer));

    // Up to three changes in one run, each in a stripe done or a checkpoint,
    // to a cancel, a count of its own, or back to what the run would have had.
    for (std::int64_t changes = std::max<std::int64_t>(pick(-2, 3), 0); changes > 0; --changes) {
        const std::int64_t value =
            std::array<std::int64_t, 5>{0, -1, pick(1, 300), 256 * pick(1, 2) + pick(-1, 1),
                                        StripesLeftChange::Undo}[pick(0, 4)];
        if (pick(0, 1) == 0) {
            c.changes.push_back({StripesLeftChange::AtStripe, pick(1, stripes + 2), value});
        } else {
            c.changes.push_back({StripesLeftChange::AtCheckpoint, pick(1, 3), value});
        }
    }

    if (faults == Faults::ReadOrWrite) {
        c.fillUnreadable = pick(0, 2) == 0;
        const Bytes expected = test::expectedJoin(c.images, static_cast<std::size_t>(c.blockSize),
                                                  static_cast<std::size_t>(c.offset));
        if (pick(0, 1) == 0) {
            // Sometimes two images fail in the same stripe: the earlier one
            // counts. A bad spot lies inside its image, as on a real disk.
            const std::int64_t offset = pick(0, first);
            for (std::int64_t spots = pick(1, 2); spots > 0; --spots) {
                const auto image =
                    static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(count) - 1));
                const auto size = static_cast<std::int64_t>(c.images[image].size());
                if (size > 0) {
                    c.badSpots.emplace_back(
                        image, std::min(size - 1, pick(0, 1) ? offset : pick(0, first)));
                }
            }
        } else {
            c.diskSize = pick(0, static_cast<std::int64_t>(expected.size()));
        }
    }
    return c;
}

test::JoinOutcome joinCase(const TempDir& dir, const std::vector<std::string>& paths,
                           const RandomCase& c, const RunOptions& options,
                           const std::shared_ptr<test::FaultyFiles>& files)
{
    for (const auto& [image, offset] : c.badSpots) {
        files->failReadsAt(paths[image], offset);
    }
    if (c.diskSize >= 0) {
        files->fillDiskAt(c.diskSize);
    }
    // Truncating the output of the run before would have ext4 flush it to
    // disk when it is closed, which takes long and proves nothing here.
    std::filesystem::remove(dir.file("out.img"));
    RunOptions withFiles = options;
    withFiles.files = files;
    withFiles.bufferBytes = c.bufferBytes;
    JoinRequest request;
    request.blockSize = c.blockSize;
    request.offset = c.offset;
    request.fillUnreadable = c.fillUnreadable;
    return test::joinFiles(dir, paths, request, withFiles, c.changes);
}

enum class Calls { Whole, InterruptedOrShort, AtRandomSpeeds };

// Joins the case of `seed` with the plain loop and with the batched one,
// reading ahead, in step and inline (through system calls that are
// interrupted or short, or reads that finish in changing orders after random
// pauses, if asked; members read at random by their own threads, by the one
// that reads what is cached, or by both), and expects the same outcome.
void expectBatchedLikePlain(unsigned seed, Faults faults, Calls calls)
{
    const RandomCase c = randomCase(seed, faults);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << c);
    const TempDir dir;
    const std::vector<std::string> paths = test::writeImages(dir, c.images);
    const test::JoinOutcome plain = joinCase(dir, paths, c, RunOptions{CopyLoop::OneBlockAtATime},
                                             std::make_shared<test::FaultyFiles>());
    if (faults == Faults::None) {
        EXPECT_EQ(plain.error, "");
    }
    if (faults == Faults::None && c.changes.empty()) {
        EXPECT_TRUE(plain.output == test::expectedJoin(c.images,
                                                       static_cast<std::size_t>(c.blockSize),
                                                       static_cast<std::size_t>(c.offset)))
            << "the plain loop itself is wrong";
    }

    for (const Reading reading : {Reading::Ahead, Reading::InStep, Reading::Inline}) {
        SCOPED_TRACE(reading == Reading::Ahead    ? "reading ahead"
                     : reading == Reading::InStep ? "reading in step"
                                                  : "reading inline");
        const std::shared_ptr<test::FaultyFiles> batchedFiles =
            calls == Calls::AtRandomSpeeds ? std::make_shared<test::PacedFiles>(seed)
                                           : std::make_shared<test::FaultyFiles>();
        if (calls == Calls::InterruptedOrShort) {
            batchedFiles->interruptAndShorten(seed);
        }
        batchedFiles->readCachedAtRandom(seed);
        RunOptions options{CopyLoop::Batched};
        options.reading = reading;
        const test::JoinOutcome batched = joinCase(dir, paths, c, options, batchedFiles);

        EXPECT_EQ(batched.error, plain.error);
        EXPECT_EQ(batched.errorDetail, plain.errorDetail);
        EXPECT_EQ(batched.stripesLeft, plain.stripesLeft);
        EXPECT_EQ(batched.events.size(), plain.events.size());
        EXPECT_EQ(batched.events, plain.events);
        EXPECT_EQ(batched.output.size(), plain.output.size());
        EXPECT_TRUE(batched.output == plain.output) << "the outputs differ in their bytes";
    }
}

TEST(BatchedCopy, GivesTheSameOutputAndNotificationsAsTheOneBlockLoopOnRandomLayouts)
{
    for (unsigned seed = 1; seed <= 120; ++seed) {
        expectBatchedLikePlain(seed, Faults::None, Calls::Whole);
    }
}

TEST(BatchedCopy, FailsAtTheSameStripeWithTheSameOutputAsTheOneBlockLoop)
{
    for (unsigned seed = 1001; seed <= 1120; ++seed) {
        expectBatchedLikePlain(seed, Faults::ReadOrWrite, Calls::Whole);
    }
}

TEST(BatchedCopy, IsNotMisledByInterruptedOrShortSystemCalls)
{
    for (unsigned seed = 2001; seed <= 2060; ++seed) {
        expectBatchedLikePlain(seed, seed % 2 == 0 ? Faults::None : Faults::ReadOrWrite,
                               Calls::InterruptedOrShort);
    }
}

// Every member is read on a thread of its own, and their reads finish in
// whatever order they happen to.
TEST(BatchedCopy, IsNotMisledByMembersWhoseReadsFinishInChangingOrders)
{
    for (unsigned seed = 3001; seed <= 3040; ++seed) {
        expectBatchedLikePlain(seed, seed % 2 == 0 ? Faults::None : Faults::ReadOrWrite,
                               Calls::AtRandomSpeeds);
    }
}

} // namespace
} // namespace quill::join
