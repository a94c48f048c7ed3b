// Members on a block device with bad sectors, read as the join reads a
// failing disk: only the sectors that fail may be lost, never the good ones
// the page cache fails along with them.

#include "JoinTestSupport.h"

#include "BadSectors.h"
#include "join/RunOptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace quill::join {
namespace {

using test::Bytes;
using test::Event;
using view::test::BadSectorDevice;
using view::test::ByteRange;

constexpr std::int64_t Block = 64 * 1024;
constexpr std::size_t MemberBytes = 256 * 1024;

// Sector 65 alone (the page of sectors 64 to 71 is read whole through the
// page cache), and sectors 300 and 301, in the middle of their page.
const std::vector<ByteRange> badSectors{{65 * 512, 66 * 512}, {300 * 512, 302 * 512}};

// Where byte `position` of member 1 of two lies in the output.
std::int64_t outputPositionOfSecond(std::int64_t position)
{
    return position / Block * 2 * Block + Block + position % Block;
}

struct Copy {
    const char* what;
    CopyLoop loop;
    std::size_t bufferBytes;
    Reading reading;
};

const Copy everyCopy[] = {
    {"one block at a time", CopyLoop::OneBlockAtATime, DefaultBufferBytes, Reading::Auto},
    {"windows read ahead", CopyLoop::Batched, DefaultBufferBytes, Reading::Ahead},
    {"windows in step", CopyLoop::Batched, DefaultBufferBytes, Reading::InStep},
    {"windows on the calling thread", CopyLoop::Batched, DefaultBufferBytes, Reading::Inline},
    {"slices of blocks", CopyLoop::Batched, 100, Reading::Ahead},
};

TEST(BadSectors, FillUnreadableLosesOnlyTheSectorsThatFailOnABlockDevice)
{
    for (const Copy& copy : everyCopy) {
        SCOPED_TRACE(copy.what);
        const test::TempDir dir;
        const std::vector<Bytes> members{test::patternBytes(MemberBytes, 1),
                                         test::patternBytes(MemberBytes, 2)};
        const std::vector<std::string> files = test::writeImages(dir, members);
        std::string why;
        const auto device = BadSectorDevice::attach(dir.path(), files[1], badSectors, why);
        if (!device) {
            GTEST_SKIP() << why;
        }
        JoinRequest request;
        request.blockSize = Block;
        request.fillUnreadable = true;
        const test::JoinOutcome outcome =
            test::joinFiles(dir, {files[0], device->path()}, request,
                            RunOptions{copy.loop, nullptr, copy.bufferBytes, copy.reading});

        ASSERT_EQ(outcome.error, "");
        Bytes expected = test::expectedJoin(members, Block);
        std::vector<std::pair<std::int64_t, std::int64_t>> expectedAreas;
        for (const ByteRange& bad : badSectors) {
            const std::int64_t at = outputPositionOfSecond(bad.begin);
            std::fill_n(expected.begin() + at, bad.end - bad.begin, 0);
            expectedAreas.emplace_back(at, bad.end - bad.begin);
        }
        EXPECT_TRUE(outcome.output == expected);
        std::vector<std::pair<std::int64_t, std::int64_t>> areas;
        for (const Event& event : outcome.events) {
            if (event.kind == Event::Unreadable) {
                areas.emplace_back(event.first, event.second);
            }
        }
        EXPECT_EQ(areas, expectedAreas);
    }
}

} // namespace
} // namespace quill::join
