// How a join with parity reads its members when its output is a pipe, which
// cannot take back what was written: a window of rows at a time, as into a
// file (a row at a time cost a remote member a round trip for every row),
// while the rows are still written and told one at a time, so that a cancel
// leaves nothing past the row it came in.

#include "PacedFiles.h"

#include "common/Error.h"
#include "join/Join.h"
#include "join/RunOptions.h"
#include "tests/support/ReferenceParity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quill::join::test {
namespace {

struct PipeCase {
    std::string what;
    std::optional<std::size_t> missing;
    std::int64_t cancelAfter = -1; // rows; -1: none
};

class ParityIntoAPipe : public testing::TestWithParam<PipeCase> {};

TEST_P(ParityIntoAPipe, ReadsWindowsOfRowsAndWritesTheRowsUpToTheCancel)
{
    const PipeCase& c = GetParam();
    constexpr std::size_t Members = 4;
    constexpr std::int64_t Block = 4096;
    constexpr std::int64_t Rows = 64;
    constexpr std::int64_t RowsAWindow = 16;
    constexpr std::int64_t RowBytes = Block * (Members - 1);
    const Bytes volume = patternBytes(static_cast<std::size_t>(Rows * RowBytes), 21);
    const std::vector<Bytes> members = quill::test::stripeWithParity(
        volume, Members, static_cast<std::size_t>(Block), quill::test::ParityRotation{});
    const TempDir dir;
    std::vector<std::string> paths = writeImages(dir, members);
    JoinRequest request{paths, dir.file("out.pipe"), Block};
    request.level = parityLayoutNamed("left-symmetric");
    if (c.missing) {
        request.missing = c.missing;
        request.images[*c.missing] = "missing";
    }
    ASSERT_EQ(::mkfifo(request.output.c_str(), 0600), 0);
    Bytes received;
    std::thread reader([&] { received = readFile(request.output); });

    const auto files = std::make_shared<PacedFiles>(3);
    std::int64_t stripesLeft = 0;
    StripesLeftChanges changes;
    if (c.cancelAfter >= 0) {
        changes.push_back({StripesLeftChange::AtStripe, c.cancelAfter, 0});
    }
    RecordingObserver observer(stripesLeft, changes);
    std::string error;
    try {
        runJoin(request, stripesLeft, observer,
                RunOptions{CopyLoop::Batched, files,
                           static_cast<std::size_t>(RowsAWindow * Block * Members),
                           Reading::Ahead});
    } catch (const quill::Error& failure) {
        error = failure.what(); // the output is closed by now, so the reader ends
    }
    reader.join();

    EXPECT_EQ(error, "");
    const std::int64_t rows = c.cancelAfter >= 0 ? c.cancelAfter : Rows;
    EXPECT_TRUE(received == Bytes(volume.begin(), volume.begin() + rows * RowBytes))
        << received.size() << " bytes received, " << rows * RowBytes << " expected";
    // Every read begins a window of rows: none was made for one row alone.
    std::vector<std::int64_t> offsets = files->offsetsRead();
    EXPECT_FALSE(offsets.empty());
    for (const std::int64_t offset : offsets) {
        EXPECT_EQ(offset % (RowsAWindow * Block), 0) << "a read at " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ParityIntoAPipe,
                         testing::Values(PipeCase{"every member", std::nullopt, -1},
                                         PipeCase{"one missing", 1, -1},
                                         PipeCase{"one missing cancelled in a window", 2, 21},
                                         PipeCase{"cancelled at a window end", std::nullopt, 32}),
                         [](const testing::TestParamInfo<PipeCase>& row) {
                             return caseName(row.param.what);
                         });

} // namespace
} // namespace quill::join::test
