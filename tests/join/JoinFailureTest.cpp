/*
 * Checks how a join fails and what it leaves behind: refusals before the start, read and write
 * errors in mid-run, members that shrink, and unreadable sectors filled with zeros. The refusal
 * and mid-run tests take their cases from tables, while others loop over the copy loops and buffer
 * sizes themselves. A typical test writes patterned images into a temporary folder, runs the join
 * with a recording observer, then compares the error, the output bytes and the events with values
 * worked out from the block size. Faults come from a replaced file layer, from an observer that
 * acts during the run, or from the file system itself.
 */
#include "JoinTestSupport.h"
#include "LoopDevice.h"
#include "PacedFiles.h"

#include "common/Error.h"
#include "join/TransferError.h"
#include "join/View.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

namespace quill::join {
namespace {

using test::Bytes;
using test::Event;
using test::StripesLeftChange;
using test::TempDir;

// A join refused before it starts: the request it makes from the images
// img0.img and img1.img in `dir`, and the message it must fail with.
struct Refusal {
    JoinRequest request;
    std::string message;
    // What the command line says: the file at fault and why; empty for
    // refusals that concern no file.
    std::string file = {};
    std::string reason = {};
};

// One row of the refusal table. The text in `what` serves twice: it becomes the test's name
// through caseName and it labels failed checks.
struct RefusalCase {
    const char* what;
    // Called by the test once the images exist, since the expected texts hold paths in the
    // temporary folder. It may also add links, a pipe or a folder there, so it must run before the
    // test records the state it compares with. The lambdas in the table capture nothing, which
    // lets them convert to this plain function pointer.
    Refusal (*make)(const TempDir& dir, const std::vector<std::string>& images);
    bool outputLeftAlone; // else the output was created and must be empty
};

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Gives a request that is sound as it stands: blocks of 512 and an output name that writeImages
// does not use. Each row then spoils one thing, either in the request or in the folder, so that
// the refusal has a single cause.
JoinRequest requestFor(const TempDir& dir, std::vector<std::string> images)
{
    return JoinRequest{std::move(images), dir.file("out.img"), 512};
}

const RefusalCase refusals[] = {
    {"block size 0",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         // Only the message is given here, so the test expects the error's file and reason to be
         // empty.
         JoinRequest request = requestFor(dir, images);
         request.blockSize = 0;
         return Refusal{request, "Не выбран размер блока"};
     },
     true},
    {"negative block size",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         JoinRequest request = requestFor(dir, images);
         request.blockSize = -512;
         return Refusal{request, "Не выбран размер блока"};
     },
     true},
    {"missing image",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         // The missing file stands between two good images, so the error has to name the entry at
         // fault and not simply the first or the last.
         const std::string missing = dir.file("missing.img");
         return Refusal{requestFor(dir, {images[0], missing, images[1]}),
                        "Unable to open file " + quoted(missing), missing,
                        "No such file or directory"};
     },
     true},
    {"folder as image",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         return Refusal{requestFor(dir, {images[0], dir.path()}),
                        "Unable to open file " + quoted(dir.path()), dir.path(), "is a directory"};
     },
     true},
    {"image listed twice, the later entry is named",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         // The extra "/./" makes a different string for the same file, so comparing the paths as
         // text would not find the duplicate. The error must quote the later spelling as the file
         // and the earlier one in the reason.
         const std::string other = dir.path() + "/./img0.img";
         return Refusal{requestFor(dir, {images[0], images[1], other}),
                        "Unable to open file " + quoted(other), other,
                        "is listed twice (also as " + quoted(images[0]) + ")"};
     },
     true},
    {"image listed again through a symbolic link",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         // The link is listed first here, which makes the real img1.img the later entry and so the
         // one to be named. Which of the two is the link plays no part; only the order in the list
         // does.
         std::filesystem::create_symlink(images[1], dir.file("link.img"));
         return Refusal{requestFor(dir, {dir.file("link.img"), images[0], images[1]}),
                        "Unable to open file " + quoted(images[1]), images[1],
                        "is listed twice (also as " + quoted(dir.file("link.img")) + ")"};
     },
     true},
    {"image listed again through a hard link",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         // A hard link is a second name for the same file and has nothing to resolve, so following
         // symbolic links would not reveal this duplicate.
         std::filesystem::create_hard_link(images[0], dir.file("hard.img"));
         return Refusal{requestFor(dir, {images[0], images[1], dir.file("hard.img")}),
                        "Unable to open file " + quoted(dir.file("hard.img")), dir.file("hard.img"),
                        "is listed twice (also as " + quoted(images[0]) + ")"};
     },
     true},
    {"pipe as image",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         // A plain blocking open of a pipe for reading waits for a writer, and there is none here.
         // A join that opened its images that way before checking their type would hang in this
         // case instead of failing.
         const std::string pipe = dir.file("pipe");
         // Throws because the lambda must return a Refusal, whereas the fatal assertions of
         // GoogleTest can only be used in functions that return void.
         if (::mkfifo(pipe.c_str(), 0600) != 0) {
             throw std::runtime_error("cannot make a pipe in the test folder");
         }
         return Refusal{requestFor(dir, {images[0], pipe}), "Unable to open file " + quoted(pipe),
                        pipe, "is not a regular file or block device"};
     },
     true},
    {"output is an image",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         // The match must be found before the output is opened for writing: truncating it would
         // empty img1.img, which the test reads back afterwards.
         JoinRequest request = requestFor(dir, images);
         request.output = images[1];
         return Refusal{request, "Выходной файл совпадает с образом " + quoted(images[1]),
                        images[1], "is the output file"};
     },
     true},
    {"output is an image through a symbolic link",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         // The request's usual output name is now a link to img0.img. Opening it with truncation
         // would follow the link and destroy the image, although the two paths differ.
         std::filesystem::create_symlink(images[0], dir.file("out.img"));
         return Refusal{requestFor(dir, images),
                        "Выходной файл совпадает с образом " + quoted(images[0]), images[0],
                        "is the output file"};
     },
     true},
    {"output is an image through a hard link",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         std::filesystem::create_hard_link(images[1], dir.file("out.img"));
         return Refusal{requestFor(dir, images),
                        "Выходной файл совпадает с образом " + quoted(images[1]), images[1],
                        "is the output file"};
     },
     true},
    {"output folder missing",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         JoinRequest request = requestFor(dir, images);
         // The folder "missing" does not exist, so creating the output fails there. The images
         // themselves are good, and the error names the output path.
         request.output = dir.file("missing/out.img");
         return Refusal{request, "Unable to create file " + quoted(dir.file("missing/out.img")),
                        dir.file("missing/out.img"), "No such file or directory"};
     },
     true},
    {"output is a folder",
     [](const TempDir& dir, const std::vector<std::string>& images) {
         // The folder is made before the test notes whether the output exists, so it counts as
         // existing and must still be there after the refusal.
         std::filesystem::create_directory(dir.file("out.img"));
         return Refusal{requestFor(dir, images),
                        "Unable to create file " + quoted(dir.file("out.img")), dir.file("out.img"),
                        "is a directory"};
     },
     true},
};

class JoinRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(JoinRefusal, IsReportedBeforeAnythingIsAnnouncedAndLeavesEveryFileAsItWas)
{
    const RefusalCase& refusal = GetParam();
    const TempDir dir;
    const std::vector<Bytes> images{test::patternBytes(1500, 1), test::patternBytes(1500, 2)};
    const std::vector<std::string> paths = test::writeImages(dir, images);
    // Has to come before the two records below: a row may itself create out.img as a link or a
    // folder, and that must not look like the join's doing.
    const Refusal expected = refusal.make(dir, paths);
    const std::string output = expected.request.output;
    const bool outputExisted = std::filesystem::exists(output);
    const int openBefore = test::openFileCount();

    // Two images of 1500 bytes in blocks of 512 give 3 stripes, so a 7 that survives the call
    // shows that the counter was never set for a run.
    std::int64_t stripesLeft = 7;
    // The observer is given the same counter as the run, because changing that counter is how an
    // observer stops a run or lengthens it.
    test::RecordingObserver observer(stripesLeft);
    try {
        runJoin(expected.request, stripesLeft, observer);
        ADD_FAILURE() << "no error for: " << refusal.what;
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), expected.message) << refusal.what;
        EXPECT_EQ(error.file(), expected.file) << refusal.what;
        EXPECT_EQ(error.reason(), expected.reason) << refusal.what;
    }
    EXPECT_TRUE(observer.events().empty());
    EXPECT_EQ(stripesLeft, 7);
    EXPECT_EQ(std::filesystem::exists(output), outputExisted);
    // Matters most for the rows where the output is one of the images: the error alone would not
    // show that the data had already been cut off.
    EXPECT_EQ(test::readFile(paths[0]), images[0]);
    EXPECT_EQ(test::readFile(paths[1]), images[1]);
    EXPECT_EQ(test::openFileCount(), openBefore);
}

INSTANTIATE_TEST_SUITE_P(Causes, JoinRefusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<RefusalCase>& row) {
                             return test::caseName(row.param.what);
                         });

// On Linux /dev/full opens normally and fails each write for lack of space. The join therefore
// gets past its checks and fails only while writing, unlike the refusals above.
TEST(JoinFailure, AWriteThatFailsIsReportedWithTheOutputPath)
{
    const TempDir dir;
    const std::vector<std::string> paths =
        test::writeImages(dir, {test::patternBytes(1500, 1), test::patternBytes(1500, 2)});
    for (CopyLoop loop : {CopyLoop::Batched, CopyLoop::OneBlockAtATime}) {
        const int openBefore = test::openFileCount();
        std::int64_t stripesLeft = 0;
        test::RecordingObserver observer(stripesLeft);
        try {
            runJoin(JoinRequest{paths, "/dev/full", 512}, stripesLeft, observer, RunOptions{loop});
            ADD_FAILURE() << "a join into /dev/full succeeded";
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), "Unable to write file \"/dev/full\"");
        }
        // The sizes and the start are announced, and nothing more: no stripe counts as done when
        // its write failed, and no end is reported. The check is fatal because the next line
        // indexes the list.
        ASSERT_EQ(observer.events().size(), 2u);
        EXPECT_EQ(observer.events()[1].kind, Event::RunStarted);
        // Reading threads close their descriptors as they end, just after
        // the run has returned.
        test::expectEveryReadingThreadToEnd();
        EXPECT_EQ(test::openFileCount(), openBefore);
    }
}

// Reading runs ahead of the writing. A read that fails beyond the stripe at
// which the observer stops the run was never needed, so it is not reported,
// whether it falls in the window being written or in one read ahead.
TEST(JoinFailure, AFailingReadBeyondWhereTheObserverStoppedTheRunIsNotReported)
{
    const std::vector<Bytes> images{test::patternBytes(1000 * 512, 1),
                                    test::patternBytes(1000 * 512, 2)};
    const Bytes whole = test::expectedJoin(images, 512);
    // 65536 bytes amount to 64 stripes of 1024 bytes. The failing block lies more than 64 stripes
    // past the stop, so the two cannot share that much output; the default size and the inline
    // reading cover the other arrangements.
    for (const auto& [bufferBytes, reading] : {std::pair{DefaultBufferBytes, Reading::Ahead},
                                               std::pair{std::size_t{65536}, Reading::Ahead},
                                               std::pair{DefaultBufferBytes, Reading::Inline}}) {
        SCOPED_TRACE(testing::Message() << "buffer " << bufferBytes
                                        << (reading == Reading::Ahead ? ", ahead" : ", inline"));
        const TempDir dir;
        const std::vector<std::string> paths = test::writeImages(dir, images);
        const auto files = std::make_shared<test::FaultyFiles>();
        // Byte 300 * 512 begins block 300 of the second image, counted from 0, which belongs to
        // the 301st stripe. The run stops after the 233rd, so this block is not needed for the
        // output.
        files->failReadsAt(paths[1], 300 * 512);
        // A cancel at the first checkpoint, after stripe 233 of 1000.
        const test::JoinOutcome outcome = test::joinFiles(
            dir, paths, 512, RunOptions{CopyLoop::Batched, files, bufferBytes, reading},
            {{StripesLeftChange::AtCheckpoint, 1, 0}});

        EXPECT_EQ(outcome.error, "");
        // 233 stripes of two blocks of 512 make 238592 bytes. Anything written beyond them, even
        // correct data, would fail here.
        EXPECT_EQ(outcome.output, Bytes(whole.begin(), whole.begin() + 233 * 2 * 512));
        ASSERT_FALSE(outcome.events.empty());
        // A run stopped by its observer ends like a complete one, with RunEnded and no error.
        EXPECT_EQ(outcome.events.back().kind, Event::RunEnded);
    }
}

struct MidRunFailure {
    const char* what;
    CopyLoop loop;
    // A stripe here is 3 * 512 = 1536 bytes, so 1024 cannot hold a whole stripe and 100 cannot
    // hold even one block.
    std::size_t bufferBytes;
    bool diskFull; // else a read error in image 1
    Reading reading = Reading::Ahead;
};

class JoinMidRunFailure : public testing::TestWithParam<MidRunFailure> {};

// Three images of 5000 bytes in blocks of 512: a read error at byte 2600 of
// image 1 falls in stripe 5, and a disk that fills at 8000 bytes does too.
TEST_P(JoinMidRunFailure, StopsAtOnceKeepingWhatTheOneBlockLoopWouldHaveWritten)
{
    const MidRunFailure& failure = GetParam();
    const TempDir dir;
    const std::vector<Bytes> images{test::patternBytes(5000, 1), test::patternBytes(5000, 2),
                                    test::patternBytes(5000, 3)};
    const std::vector<std::string> paths = test::writeImages(dir, images);
    const auto files = std::make_shared<test::FaultyFiles>();
    if (failure.diskFull) {
        // Five stripes take 5 * 1536 = 7680 bytes, so the disk fills 320 bytes into the first
        // image's block of the next stripe.
        files->fillDiskAt(8000);
    } else {
        // 2600 is 5 * 512 + 40, so the error lies 40 bytes into the block of image 1 that starts
        // at 2560.
        files->failReadsAt(paths[1], 2600);
    }
    const int openBefore = test::openFileCount();
    const test::JoinOutcome outcome = test::joinFiles(
        dir, paths, 512, RunOptions{failure.loop, files, failure.bufferBytes, failure.reading});

    const Bytes whole = test::expectedJoin(images, 512);
    // For the read error this is 7680 + 512 = 8192: five stripes and image 0's block of the sixth.
    // The 40 bytes of image 1's block that precede the error are not expected. A full disk instead
    // keeps all that fitted, though it ends inside a block.
    const std::size_t kept = failure.diskFull ? 8000 : 5 * 3 * 512 + 512;
    EXPECT_EQ(outcome.output,
              Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(kept)));
    // A failed write is blamed on the output and a failed read on the image being read, whichever
    // loop or reading mode was in use.
    EXPECT_EQ(outcome.error, failure.diskFull
                                 ? "Unable to write file \"" + dir.file("out.img") + "\""
                                 : "Unable to read file \"" + paths[1] + "\"");
    // Five whole stripes were done before the failure; the run never ended.
    std::vector<Event::Kind> kinds;
    for (const Event& event : outcome.events) {
        kinds.push_back(event.kind);
    }
    // The whole list is compared, so a sixth StripeDone or a final RunEnded would fail. No
    // checkpoint is due: 5000 bytes in blocks of 512 make 10 stripes, too few to leave 255.
    std::vector<Event::Kind> expected{Event::SizesAnnounced, Event::RunStarted};
    expected.insert(expected.end(), 5, Event::StripeDone);
    EXPECT_EQ(kinds, expected);
    test::expectEveryReadingThreadToEnd();
    EXPECT_EQ(test::openFileCount(), openBefore);
}

// The expected output depends on diskFull alone. Loop, buffer size and reading mode vary from row
// to row, yet each must stop at the same byte and report the same stripes as the plain loop.
INSTANTIATE_TEST_SUITE_P(
    Loops, JoinMidRunFailure,
    testing::Values(MidRunFailure{"read, plain loop", CopyLoop::OneBlockAtATime, 0, false},
                    MidRunFailure{"read, batched", CopyLoop::Batched, DefaultBufferBytes, false},
                    MidRunFailure{"read, batched, read inline", CopyLoop::Batched,
                                  DefaultBufferBytes, false, Reading::Inline},
                    MidRunFailure{"read, block in pieces", CopyLoop::Batched, 100, false},
                    MidRunFailure{"read, stripe in pieces", CopyLoop::Batched, 1024, false},
                    MidRunFailure{"disk full, plain loop", CopyLoop::OneBlockAtATime, 0, true},
                    MidRunFailure{"disk full, batched", CopyLoop::Batched, DefaultBufferBytes,
                                  true},
                    MidRunFailure{"disk full, batched, read inline", CopyLoop::Batched,
                                  DefaultBufferBytes, true, Reading::Inline},
                    MidRunFailure{"disk full, block in pieces", CopyLoop::Batched, 100, true}),
    [](const testing::TestParamInfo<MidRunFailure>& row) {
        return test::caseName(row.param.what);
    });

} // namespace
} // namespace quill::join

namespace quill::join {
namespace {

// The one-block loop, the batched one in windows and in pieces of 100 bytes.
const std::pair<CopyLoop, std::size_t> everyCopy[] = {
    {CopyLoop::OneBlockAtATime, DefaultBufferBytes},
    {CopyLoop::Batched, DefaultBufferBytes},
    {CopyLoop::Batched, 100}};

// Cuts a member short once it has been measured, as a disk whose image is
// being rewritten by another program would be.
class ShrinkingObserver : public test::RecordingObserver {
public:
    ShrinkingObserver(std::int64_t& stripesLeft, std::string member, std::int64_t size)
        : RecordingObserver(stripesLeft), m_member(std::move(member)), m_size(size)
    {
    }
    // At this call the plan already holds the sizes, as the "5000 bytes when the join started"
    // expected below shows. Cutting the file here leaves it shorter than planned; a cut made
    // before the join would only have been measured as a smaller image.
    void planned(const JoinPlan&) override
    {
        // The size must not be negative, since the cast to an unsigned type would turn it into a
        // huge length.
        std::filesystem::resize_file(m_member, static_cast<std::uintmax_t>(m_size));
    }

private:
    std::string m_member;
    std::int64_t m_size;
};

TEST(JoinFailure, AMemberThatShrinksDuringTheRunIsAReadErrorAtItsNewEnd)
{
    const std::vector<Bytes> images{test::patternBytes(5000, 1), test::patternBytes(5000, 2)};
    for (const auto& [loop, bufferBytes] : everyCopy) {
        SCOPED_TRACE(testing::Message() << (loop == CopyLoop::Batched ? "batched" : "one block")
                                        << ", buffer " << bufferBytes);
        const TempDir dir;
        const std::vector<std::string> paths = test::writeImages(dir, images);
        std::int64_t stripesLeft = 0;
        ShrinkingObserver observer(stripesLeft, paths[1], 2600);
        try {
            // The file layer is null because no fault is simulated: the short read comes from the
            // file itself, now 2600 bytes long.
            runJoin(JoinRequest{paths, dir.file("out.img"), 512}, stripesLeft, observer,
                    RunOptions{loop, nullptr, bufferBytes});
            ADD_FAILURE() << "a member that shrank was joined as if whole";
        } catch (const TransferError& error) {
            EXPECT_EQ(error.what(), "Unable to read file \"" + paths[1] + "\"");
            EXPECT_EQ(error.file(), paths[1]);
            // The position is the member's new end, not 2560, where the block being read starts.
            EXPECT_EQ(error.position(), 2600);
            // Reaching the end of a file is not a system error and sets no errno, so the number is
            // 0 and the reason has to explain the failure in its own words.
            EXPECT_EQ(error.errorNumber(), 0);
            EXPECT_NE(error.reason().find("5000 bytes when the join started"), std::string::npos)
                << error.reason();
        }
        // Five whole stripes, then the first member's block of the sixth.
        const Bytes whole = test::expectedJoin(images, 512);
        // 5 * 1024 + 512 is 5632 bytes. Bytes 2560 to 2599 of the shrunken member still exist, but
        // its incomplete block is not written.
        EXPECT_EQ(test::readFile(dir.file("out.img")),
                  Bytes(whole.begin(), whole.begin() + 5 * 1024 + 512));
    }
}

TEST(JoinFailure, AReadErrorCarriesTheSystemsReasonAndThePositionOnTheMember)
{
    const TempDir dir;
    const std::vector<std::string> paths =
        test::writeImages(dir, {test::patternBytes(5000, 1), test::patternBytes(5000, 2)});
    for (CopyLoop loop : {CopyLoop::OneBlockAtATime, CopyLoop::Batched}) {
        const auto files = std::make_shared<test::FaultyFiles>();
        files->failReadsAt(paths[1], 2600);
        const test::JoinOutcome outcome =
            test::joinFiles(dir, paths, 512, RunOptions{loop, files});
        // Path, system text, errno and position are compared as one string. The position is the
        // failing byte itself, 2600, and not the start of its block at 2560.
        EXPECT_EQ(outcome.errorDetail,
                  paths[1] + ": Input/output error (errno " + std::to_string(EIO) + ") at 2600");
    }
}

TEST(JoinFailure, WithFillUnreadableABadSectorBecomesZerosAndIsReportedWhereItLies)
{
    const std::vector<Bytes> images{test::patternBytes(5000, 1), test::patternBytes(5000, 2)};
    for (const auto& [loop, bufferBytes] : everyCopy) {
        SCOPED_TRACE(testing::Message() << (loop == CopyLoop::Batched ? "batched" : "one block")
                                        << ", buffer " << bufferBytes);
        const TempDir dir;
        const std::vector<std::string> paths = test::writeImages(dir, images);
        const auto files = std::make_shared<test::FaultyFiles>();
        files->failReadsAt(paths[1], 2600);
        // Images and output stay unset here, since joinFiles is given the folder and the paths
        // separately.
        JoinRequest request;
        request.blockSize = 512;
        request.fillUnreadable = true;
        const test::JoinOutcome outcome =
            test::joinFiles(dir, paths, request, RunOptions{loop, files, bufferBytes});

        EXPECT_EQ(outcome.error, "");
        // Byte 2600 of image 1 lies in its block 5, at output byte 5 * 1024
        // + 512 + 88; its sector ends at 3072, 472 bytes on.
        Bytes expected = test::expectedJoin(images, 512);
        // Image 1's block 5 starts at output byte 5 * 1024 + 512 = 5632, and 2600 - 2560 = 40
        // bytes of it can be read. Only bytes 5672 to 6143 become zeros; the 40 before them must
        // keep their data.
        std::fill(expected.begin() + 5632 + 40, expected.begin() + 5632 + 512, 0);
        EXPECT_TRUE(outcome.output == expected);
        const auto area = std::find_if(outcome.events.begin(), outcome.events.end(),
                                       [](const Event& e) { return e.kind == Event::Unreadable; });
        ASSERT_NE(area, outcome.events.end());
        // The area is given by its place in the output, 5632 + 40 = 5672, and its length, 3072 -
        // 2600 = 472.
        EXPECT_EQ(*area, (Event{Event::Unreadable, 5672, 472, 5}));
        EXPECT_EQ(std::next(area)->kind, Event::StripeDone);
        // StripeDone counts stripes from 1, so block 5, counted from 0, belongs to the stripe
        // reported as 6.
        EXPECT_EQ(std::next(area)->first, 6) << "reported before its stripe is done";
        // With a buffer of 100 bytes the 472 unreadable ones cannot fit in one piece, yet they
        // must still be reported as a single area.
        EXPECT_EQ(std::count_if(outcome.events.begin(), outcome.events.end(),
                                [](const Event& e) { return e.kind == Event::Unreadable; }),
                  1);
    }
}

// A device whose capacity cannot be asked, as a driver that refuses the
// question leaves it.
class UnmeasurableDevices : public FileLayer {
public:
    // The failure is passed on as a system call would do it, with -1 as the result and the cause
    // in errno. The tests expect that errno in the error. The other operations are inherited, so
    // the device opens and reads as usual.
    std::int64_t deviceCapacity(int) override
    {
        errno = ENOTTY;
        return -1;
    }
};

TEST(JoinFailure, ADeviceThatCannotBeMeasuredIsRefusedWithItsNameReasonAndErrno)
{
    const TempDir dir;
    const std::vector<std::string> files =
        test::writeImages(dir, {test::patternBytes(8192, 1), test::patternBytes(8192, 2)});
    std::string why;
    // Declared after `dir`, so it is destroyed before the folder that holds its backing file.
    const std::optional<test::LoopDevice> device = test::LoopDevice::attach(files[1], "-r", why);
    // Attaching a loop device needs privileges and kernel support that a test machine may lack, so
    // the test is skipped with the reason instead of failing.
    if (!device) {
        GTEST_SKIP() << why;
    }
    // The device comes second, after an ordinary file that can be measured, so the error has to
    // pick out the right member.
    const std::vector<std::string> members{files[0], device->path()};
    const auto layer = std::make_shared<UnmeasurableDevices>();
    // Shared by the join and the view, which must refuse the device with the same message, file,
    // reason and errno. The caller passes the opening as a function, and returning from it
    // normally counts as a failure.
    const auto expectRefusal = [&](const std::function<void()>& open) {
        try {
            open();
            ADD_FAILURE() << "the device was measured";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to read file \"" + device->path() + "\"");
            EXPECT_EQ(e.file(), device->path());
            EXPECT_EQ(e.reason(), std::strerror(ENOTTY));
            EXPECT_EQ(e.errorNumber(), ENOTTY);
        }
    };
    {
        // Both uses of the lambda fail at the same source lines, so the trace is what tells the
        // join from the view.
        SCOPED_TRACE("join");
        expectRefusal([&] {
            std::int64_t stripesLeft = 0;
            test::RecordingObserver observer(stripesLeft);
            runJoin(JoinRequest{members, dir.file("out.img"), 512}, stripesLeft, observer,
                    RunOptions{CopyLoop::Batched, layer});
        });
        // The devices must be measured before the output is created; otherwise a refused join
        // would leave an empty file behind.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.img")));
    }
    {
        SCOPED_TRACE("view");
        // Constructing the view is enough: the refusal has to come from the constructor, before
        // anything is read through it.
        expectRefusal([&] { View view(Layout{members, 512, 0}, *layer); });
    }
}

} // namespace
} // namespace quill::join
