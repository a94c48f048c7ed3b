/*
 * Checks join::View against a reference join worked out in memory, against the file the real join
 * writes, and against members that fail. The layout tests share one fixture that writes members,
 * works out the expected bytes with the origin of each, and opens a view; they then read it whole,
 * at random, from several threads and by pieces. The failure tests build their own views over
 * unreadable areas, a shrunken file or images that cannot be opened, and check which member and
 * position the error names. Random reads use fixed seeds, so a failure can be repeated.
 */
#include "BadAreas.h"
#include "BadSectors.h"
#include "Reference.h"

#include "../join/JoinTestSupport.h"

#include "common/Error.h"
#include "join/Join.h"
#include "join/View.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace quill::view::test {
namespace {

using join::View;
using join::test::TempDir;

// Members of the given sizes written into `folder`, their bytes kept for the
// reference.
struct Members {
    // In reading order; paths[i] is the file that holds bytes[i].
    std::vector<std::string> paths;
    std::vector<Bytes> bytes;
};

Members writtenMembers(const TempDir& folder, const std::vector<std::size_t>& sizes)
{
    Members members;
    members.bytes = makeMembers(sizes);
    members.paths = writeMembers(folder.path(), members.bytes);
    return members;
}

// The join needs an observer; these tests look only at its output, so every call is ignored.
class NoProgress : public join::JoinObserver {
public:
    void sizesAnnounced(const join::JoinPlan&) override {}
    void runStarted(const join::JoinPlan&) override {}
    void stripeDone(const join::JoinProgress&) override {}
    void checkpoint(const join::JoinProgress&) override {}
    void runEnded(const join::JoinProgress&) override {}
};

// The fields are initialised in the order they stand, and each needs the ones above it: the files
// must be written before the view opens them. `expected` comes from the bytes in memory, not from
// the files. GoogleTest makes a fresh fixture for each test, so no test sees another's files.
class ViewLayout : public testing::TestWithParam<LayoutCase> {
protected:
    TempDir folder;
    Members members = writtenMembers(folder, GetParam().sizes);
    Joined expected = referenceJoin(members.bytes, static_cast<std::size_t>(GetParam().blockSize),
                                    static_cast<std::size_t>(GetParam().offset));
    View view{join::Layout{members.paths, GetParam().blockSize, GetParam().offset}};
};

TEST_P(ViewLayout, HasTheJoinedSizeAndEveryByteInPlace)
{
    ASSERT_EQ(view.size(), static_cast<std::int64_t>(expected.bytes.size()));
    // One read of everything and a little more: the end is where the view
    // stops.
    EXPECT_EQ(readView(view, 0, view.size() + 4096), expected.bytes);
}

TEST_P(ViewLayout, RandomReadsAtOddPositionsAndLengthsMatchTheReference)
{
    std::mt19937_64 random(GetParam().blockSize + GetParam().sizes.size());
    const std::int64_t size = view.size();
    // Positions run up to 100 past the end, where the view must give nothing, as slice() does.
    // Lengths run from 0 to over three blocks, so reads begin and end inside blocks and cross from
    // member to member.
    std::uniform_int_distribution<std::int64_t> position(0, size + 100);
    std::uniform_int_distribution<std::int64_t> length(0, 3 * GetParam().blockSize + 777);
    for (int i = 0; i < 300; ++i) {
        const std::int64_t at = position(random);
        const std::int64_t count = length(random);
        ASSERT_EQ(readView(view, at, count), slice(expected.bytes, at, count))
            << "read of " << count << " bytes at " << at;
    }
}

// Holds the view to the join itself instead of the reference, so a mistake shared by the reference
// and the view would still show.
TEST_P(ViewLayout, ReadsTheSameBytesAsTheJoinWrites)
{
    join::JoinRequest request;
    request.images = members.paths;
    request.output = folder.file("joined.img");
    request.blockSize = GetParam().blockSize;
    request.offset = GetParam().offset;
    std::int64_t stripesLeft = 0;
    NoProgress progress;
    join::runJoin(request, stripesLeft, progress);
    EXPECT_EQ(readView(view, 0, view.size()), join::test::readFile(folder.file("joined.img")));
}

TEST_P(ViewLayout, ServesManyThreadsAtOnce)
{
    const std::int64_t size = view.size();
    std::vector<std::thread> readers;
    // One slot per thread, so the threads write without a lock; the sums are read only after all
    // have been joined.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7919 + 1);
            std::uniform_int_distribution<std::int64_t> position(0, size);
            std::uniform_int_distribution<std::int64_t> length(1, 2 * GetParam().blockSize + 333);
            for (int i = 0; i < 100; ++i) {
                const std::int64_t at = position(random);
                const std::int64_t count = length(random);
                mismatches[static_cast<std::size_t>(t)] +=
                    readView(view, at, count) != slice(expected.bytes, at, count);
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(std::count(mismatches.begin(), mismatches.end(), 0), 8);
}

// A mount splices the pieces on several threads at once: every piece of a
// member's descriptor holds that member's bytes for those places, and only
// the zeros a shorter member leaves are for read() to make.
TEST_P(ViewLayout, PiecesSayWhereEveryByteLiesOnManyThreadsAtOnce)
{
    const std::int64_t size = view.size();
    std::vector<int> fds;
    // Kept in member order, so that a descriptor's index in `fds` is its member's number in the
    // reference.
    for (const join::OpenImage& member : view.members()) {
        fds.push_back(member.file.get());
    }
    std::vector<std::thread> readers;
    std::vector<std::string> wrong(4);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 random(static_cast<std::uint64_t>(t) * 104729 + 3);
            std::uniform_int_distribution<std::int64_t> position(0, size);
            std::uniform_int_distribution<std::int64_t> length(1, 3 * GetParam().blockSize + 999);
            std::string& said = wrong[static_cast<std::size_t>(t)];
            for (int i = 0; i < 100 && said.empty(); ++i) {
                const std::int64_t at = position(random);
                const std::int64_t count = length(random);
                const std::vector<View::Piece> pieces = view.pieces(at, count);
                for (const View::Piece& piece : pieces) {
                    // A descriptor that is no member's gives fds.size(), which matches no origin
                    // and so counts as wrong.
                    const auto member = std::find(fds.begin(), fds.end(), piece.fd) - fds.begin();
                    for (std::int64_t b = 0; b < piece.length; ++b) {
                        const Origin& origin =
                            expected.origins[static_cast<std::size_t>(piece.position + b)];
                        // A piece without a descriptor may cover only bytes that come from no
                        // member. For any other piece both the member and the place in its file
                        // must agree, since the right member at the wrong place would be wrong
                        // data.
                        const bool right = piece.fd < 0 ? origin.member < 0
                                                        : origin.member == member &&
                                                              origin.position ==
                                                                  piece.memberPosition + b;
                        if (!right) {
                            said = "byte " + std::to_string(piece.position + b) +
                                   " misplaced in a read of " + std::to_string(count) + " at " +
                                   std::to_string(at);
                            // Leaves only the loop over bytes; the outer loop stops because `said`
                            // is no longer empty.
                            break;
                        }
                    }
                }
                // The check above looks only at the pieces that came back. This one also catches a
                // gap between them, or pieces that end too early or are missing altogether.
                if (said.empty() && readPieces(view, pieces) != slice(expected.bytes, at, count)) {
                    said = "the pieces of " + std::to_string(count) + " bytes at " +
                           std::to_string(at) + " give other bytes";
                }
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong, std::vector<std::string>(4));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ViewLayout, testing::ValuesIn(layoutCases()),
                         [](const testing::TestParamInfo<LayoutCase>& row) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, while the descriptions hold spaces.
                             return join::test::caseName(row.param.what);
                         });

TEST(ViewFailure, AReadTouchingAnUnreadableAreaFailsWithEioAndEveryOtherReadSucceeds)
{
    TempDir folder;
    const Members members = writtenMembers(folder, {40000, 23000, 40000});
    const std::int64_t blockSize = 4096;
    const std::int64_t offset = 1000;
    const Joined expected = referenceJoin(members.bytes, blockSize, offset);
    // Stands before the view, which is given it, so that it outlives the view. Member 1's bytes
    // 9000 to 9099 lie 8000 to 8099 past the offset, in stripe 1, 3904 bytes into the block. That
    // is the view's bytes 20288 to 20387: 12288 for stripe 0, 4096 for member 0's block, then
    // 3904.
    BadAreas bad(members.paths[1], 9000, 9100);
    const View view(join::Layout{members.paths, blockSize, offset}, bad);

    std::mt19937_64 random(13);
    std::uniform_int_distribution<std::int64_t> position(0, view.size());
    std::uniform_int_distribution<std::int64_t> length(1, 9000);
    int failed = 0;
    int succeeded = 0;
    for (int i = 0; i < 400; ++i) {
        const std::int64_t at = position(random);
        const std::int64_t count = length(random);
        // There is one origin per byte of the view, so the range must stop at its end. A read that
        // begins at the end has an empty range, touches nothing bad and must succeed with no
        // bytes.
        const std::int64_t end = std::min(at + count, view.size());
        const bool touchesBadArea = std::any_of(
            expected.origins.begin() + at, expected.origins.begin() + end, [](const Origin& o) {
                return o.member == 1 && o.position >= 9000 && o.position < 9100;
            });
        if (touchesBadArea) {
            try {
                readView(view, at, count);
                ADD_FAILURE() << "read of " << count << " bytes at " << at << " succeeded";
            } catch (const Error& e) {
                EXPECT_EQ(e.errorNumber(), EIO);
                // The error must name the member at fault, not just say that the view failed.
                EXPECT_EQ(e.file(), members.paths[1]);
                ++failed;
            }
        } else {
            ASSERT_EQ(readView(view, at, count), slice(expected.bytes, at, count))
                << "read of " << count << " bytes at " << at;
            ++succeeded;
        }
    }
    // Both kinds of read took place, or the table above proves nothing.
    EXPECT_GT(failed, 10);
    EXPECT_GT(succeeded, 10);
}

TEST(ViewFailure, OnABlockDeviceOnlyAReadThatTouchesABadSectorFails)
{
    TempDir folder;
    const Members members = writtenMembers(folder, {256 * 1024, 256 * 1024});
    const std::int64_t blockSize = 64 * 1024;
    const Joined expected = referenceJoin(members.bytes, blockSize, 0);
    // Sector 65 of member 1: its page holds sectors 64 to 71. Member 1's
    // byte b of stripe 0 is the view's byte 65536 + b.
    std::string why;
    const auto device =
        BadSectorDevice::attach(folder.path(), members.paths[1], {{65 * 512, 66 * 512}}, why);
    // Where no such device can be set up the test is skipped with the reason, not failed.
    if (!device) {
        GTEST_SKIP() << why;
    }
    const View view(join::Layout{{members.paths[0], device->path()}, blockSize, 0});

    struct Case {
        std::int64_t position;
        std::int64_t length;
        std::int64_t failsAt; // member 1's first unreadable byte the read wants, or -1
    };
    // The view's byte 98816, where member 1's sector 65 begins.
    const std::int64_t bad = 65536 + 65 * 512;
    // Sectors 64 and 66 share a page with the bad one, yet reads of them must succeed, as must
    // reads that stop just before it or start just after it. The last three touch it: from 100
    // bytes before, so the first lost byte is 33280; at its last byte alone, 33791; and in a read
    // of the whole view.
    for (const Case& c :
         {Case{bad - 512, 512, -1}, Case{bad + 512, 512, -1}, Case{65536 + 64 * 512, 512, -1},
          Case{bad + 512, 3 * 512, -1}, Case{0, bad, -1}, Case{bad + 512, 200000, -1},
          Case{bad - 100, 200, 65 * 512}, Case{bad + 511, 1, 65 * 512 + 511},
          Case{0, view.size(), 65 * 512}}) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes at " << c.position);
        if (c.failsAt < 0) {
            EXPECT_EQ(readView(view, c.position, c.length),
                      slice(expected.bytes, c.position, c.length));
            continue;
        }
        try {
            readView(view, c.position, c.length);
            ADD_FAILURE() << "the read succeeded";
        } catch (const join::TransferError& e) {
            EXPECT_EQ(e.errorNumber(), EIO);
            EXPECT_EQ(e.file(), device->path());
            // The position counts in the member, not in the view, and is the first byte wanted
            // that could not be read, not the start of the read.
            EXPECT_EQ(e.position(), c.failsAt);
        }
    }
}

TEST(ViewFailure, AMemberThatShrankAfterOpeningFailsWithEioWhereItsBytesAreGone)
{
    TempDir folder;
    const Members members = writtenMembers(folder, {64 * 1024, 64 * 1024});
    const Joined expected = referenceJoin(members.bytes, 512, 0);
    const View view(join::Layout{members.paths, 512, 0});
    // Must come after the view is opened, which is when it learns the member's size. 32 KiB leaves
    // 64 of the 128 blocks.
    ASSERT_EQ(::truncate(members.paths[1].c_str(), 32 * 1024), 0);

    // Stripe 63 holds member 1's bytes 32256 to 32767, the last it still has.
    EXPECT_EQ(readView(view, 0, 64 * 1024), slice(expected.bytes, 0, 64 * 1024));
    try {
        // Stripe 64: member 0 still has its half, but member 1's half would begin at 32768, just
        // where the file now ends. The read must fail as a whole, without zeros or a short result
        // that would pass for the end of the view.
        readView(view, 64 * 1024, 1024);
        ADD_FAILURE() << "a read past the member's new end succeeded";
    } catch (const join::TransferError& e) {
        EXPECT_EQ(e.errorNumber(), EIO);
        EXPECT_EQ(e.file(), members.paths[1]);
        EXPECT_EQ(e.position(), 32768);
        EXPECT_EQ(e.reason(), "it ended there, although it had 65536 bytes when it was opened");
    }
}

// A striped set whose first member is lost, the other ending inside a
// block: the lost member's last block keeps its whole place, so the other's
// last bytes lie where the array held them, as in the join.
TEST(ViewLayoutWithAMissingMember, KeepsTheLastBlocksAfterALostFirstMemberInPlace)
{
    TempDir folder;
    const Members members = writtenMembers(folder, {250});
    const View view(join::Layout{{std::string(join::MissingMember), members.paths[0]}, 100, 0,
                                 &join::PlainStriping, 0});
    // Two full stripes make 400 bytes, then the lost member's whole block of 100 and the other's
    // last 50. Had the lost block been cut to 50 as well, the size would be 500 and the last bytes
    // would lie at 450.
    ASSERT_EQ(view.size(), 550);
    // For block 2 both sides give only 50 bytes, as the view and the member end there.
    for (std::int64_t block = 0; block < 3; ++block)
        EXPECT_EQ(readView(view, block * 200 + 100, 100), slice(members.bytes[0], block * 100, 100))
            << "block " << block;
}

TEST(ViewFailure, RefusesWhatTheJoinRefusesWithItsMessage)
{
    TempDir folder;
    const Members members = writtenMembers(folder, {4096, 4096});
    const std::string missing = folder.file("missing.img");
    // A file that does not exist, the same image given twice, and a folder. The one at fault
    // stands last in each list, so images.back() is the name the message must carry.
    for (const std::vector<std::string>& images :
         {std::vector<std::string>{members.paths[0], missing},
          std::vector<std::string>{members.paths[0], members.paths[1], members.paths[0]},
          std::vector<std::string>{members.paths[0], folder.path()}}) {
        try {
            // The constructor itself must throw; no read is needed to bring the error out.
            View view(join::Layout{images, 512, 0});
            ADD_FAILURE() << "opened " << images.back();
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to open file \"" + images.back() + "\"");
        }
    }
}

} // namespace
} // namespace quill::view::test
