#pragma once

#include "join/BlockSizes.h"
#include "join/Layout.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The join engine: block sizes, the join plan and the block-by-block join of
// the member images of a striped volume into one output image.
namespace quill::join {

// BlockSizes[index]. An index outside the table (the list can be left with no
// selection, index -1) throws quill::Error("Не выбран размер блока").
std::int32_t blockSizeAt(int index);

// A join needs at least two images; with fewer nothing at all happens.
bool mayStart(std::size_t imageCount);

// The directory text, "/", then the file name text, exactly as typed.
std::string outputPath(const std::string& directory, const std::string& fileName);

// The image size rounded up to whole blocks; 0 for an image size of -1.
std::int64_t stripeCount(std::int64_t imageSize, std::int64_t blockSize);

// What the output would reach if every image were as long as the first.
std::int64_t finalSize(std::int64_t imageSize, std::size_t imageCount);

// A file a front end writes for a run besides its output (a mapfile).
struct OtherOutput {
    std::string path; // handed to the system as it is
    std::string role; // what messages call it: "mapfile"
};

// GNU ddrescue's mapfile of how a member image was made: what it does not
// mark finished counts as unreadable, though the image holds zeros there.
struct MemberMapfile {
    std::size_t member = 0; // in list order
    std::string path;
};

struct JoinRequest {
    std::vector<std::string> images; // in reading order; entry 0 is the first image
    std::string output;              // the output's path, handed to the system as it is
    std::int64_t blockSize = 0;      // bytes, greater than 0
    std::int64_t offset = 0;         // bytes skipped at the start of every member
    const Level* level = &PlainStriping; // a row of the level table, never null
    // The data area's length on every member after the offset; none: all
    // of the member.
    std::optional<std::int64_t> memberSize = std::nullopt;
    // By member, where its data area starts, where not at `offset` on all
    // (empty: it is).
    std::vector<std::int64_t> memberOffsets = {};
    // The member whose image is lost: rebuilt from the row's redundancy, or
    // zeros (which needs fillUnreadable) where the level keeps none.
    std::optional<std::size_t> missing = std::nullopt;
    // A second one, for a level that can lose two (RAID-6).
    std::optional<std::size_t> alsoMissing = std::nullopt;
    // With parity and every member there: check that every row's blocks
    // XOR to zero, and tell the observer of each row that does not.
    bool checkParity = true;
    std::vector<MemberMapfile> memberMapfiles = {};
    // A read that fails is retried sector by sector and what still fails is
    // written as zeros, reported to the observer; else it ends the run.
    bool fillUnreadable = false;
    // Refused as the output is, before the output is created: none may be
    // an image, reach an image's bytes, or be or reach the output or another.
    std::vector<OtherOutput> otherOutputs = {};
    // Every byte read into the process and written: the output shares no
    // blocks with the members, and every member byte is read, so that a
    // sector that cannot be read shows. Else a member's blocks are shared
    // with the output or copied in the kernel where the file systems allow.
    bool plainCopy = false;
};

// Everything known about a join once its members are open, before anything
// is written.
struct JoinPlan {
    Layout layout;
    std::string output;
    // Every member's size in bytes, measured once from the open file.
    std::vector<std::int64_t> memberSizes;
    // Where every member byte lands, and how long the output will be.
    StripeMap stripes;
    // The first member's size and that times the number of members: the
    // sizes the window announces.
    std::int64_t imageSize = 0;
    std::int64_t finalSize = 0;
    // Later members with fewer or more bytes than the first, in list order.
    std::vector<std::size_t> shorterMembers;
    std::vector<std::size_t> longerMembers;
    // What the front end warns of before the run besides the members'
    // lengths: member mapfiles that do not fit their images, in English.
    std::vector<std::string> warnings;

    std::int64_t stripeCount() const { return stripes.stripeCount(); }
    std::int64_t outputSize() const { return stripes.outputSize(); }
    std::int64_t bytesAfter(std::int64_t stripesDone) const
    {
        return stripes.bytesAfter(stripesDone);
    }
};

// The plan for members of the given sizes (in list order). Throws
// std::invalid_argument for a block size below 1 or a negative offset.
JoinPlan makePlan(Layout layout, std::string output, std::vector<std::int64_t> memberSizes);

// How far a run has come. A front end may run a join on past the plan's
// stripes by raising stripesLeft; such stripes add nothing to the output.
struct JoinProgress {
    std::int64_t stripesDone = 0;
    std::int64_t stripeCount = 0;  // the plan's
    std::int64_t bytesWritten = 0; // bytes in the output, zeros included
    // Of bytesWritten: bytes whose blocks the output shares with a member's
    // file, and bytes the kernel copied from one; neither passed through the
    // process, and a shared byte was never read. The rest were written.
    std::int64_t bytesShared = 0;
    std::int64_t bytesCopied = 0;
    // Times the file system refused to share or copy a member's bytes in the
    // kernel: that member's bytes were then written as read.
    std::int64_t kernelRefusals = 0;
};

// Bytes of a member that could not be read even sector by sector, written as
// zeros at `outputPosition` (a join with fillUnreadable only).
struct UnreadableArea {
    std::size_t member = 0;
    std::int64_t memberPosition = 0;
    std::int64_t outputPosition = 0;
    std::int64_t length = 0;
};

// A row whose blocks, every one of them read, do not agree with their
// parity (XOR, or P and Q): a member holds other bytes than when the parity
// was written. The row's place in the output, and on every member; with P
// and Q, the member whose block alone differs, where one does. Or a row
// whose copies of a block differ.
struct ParityMismatch {
    std::int64_t stripe = 0;
    std::int64_t outputPosition = 0;
    std::int64_t length = 0;
    std::int64_t memberPosition = 0;
    std::int64_t memberLength = 0;
    std::optional<std::size_t> member = std::nullopt;
    // The members whose copies of a block disagree, in order; empty for a
    // parity row.
    std::vector<std::size_t> members = {};
};

// With parity, a member that went out of reach for good during the run (its
// server gone, its connection lost, no answer for the timeout): from
// `memberPosition` on its bytes are rebuilt from the others, as a missing
// member's are. `reason` is the system's, with its errno.
struct LostMember {
    std::size_t member = 0;
    std::int64_t memberPosition = 0;
    std::int64_t stripe = 0; // the row it was lost in
    int errorNumber = 0;
    std::string reason;
};

// Watches a run. Calls arrive in this order: planned, sizesAnnounced,
// runStarted, then per stripe its unreadable areas if any, stripeDone,
// wantsRecord (and recordProgress when it is wanted), checkpoint after the
// stripes that leave stripesLeft at 255 modulo 256, and runEnded once the
// last stripe is written and flushed to the disk. Every
// call comes on the thread that called runJoin, although the run reads its
// images ahead on a thread of its own.
class JoinObserver {
public:
    virtual ~JoinObserver() = default;
    // The members are open and measured and the output judged (a run
    // refused for it never gets here); the output is not touched yet, so
    // an exception thrown here refuses the join with nothing written.
    virtual void planned(const JoinPlan& /*plan*/) {}
    virtual void sizesAnnounced(const JoinPlan& plan) = 0;
    virtual void runStarted(const JoinPlan& plan) = 0;
    // After each stripe, which is then in the output.
    virtual void stripeDone(const JoinProgress& progress) = 0;
    // The moment at which a front end may process its pending events; setting
    // stripesLeft to 0 in here (or in stripeDone) cancels the run before its
    // next stripe.
    virtual void checkpoint(const JoinProgress& progress) = 0;
    virtual void runEnded(const JoinProgress& progress) = 0;
    // Now and then while a stripe too large for one batch is copied in
    // pieces, with the bytes written so far; for progress shown by time.
    virtual void copying(const JoinProgress& /*progress*/) {}
    // Before the stripeDone of the stripe that holds the area.
    virtual void unreadable(const UnreadableArea& /*area*/) {}
    // Bytes of a member that could not be read (or its mapfile marks), whose
    // place in the output was filled exactly from the rest of their row;
    // also before the stripeDone. A missing member's blocks are not told.
    virtual void rebuilt(const UnreadableArea& /*area*/) {}
    // Before the stripeDone of the row.
    virtual void parityMismatch(const ParityMismatch& /*row*/) {}
    // Once, before the stripeDone of the row in which the member was lost.
    virtual void memberLost(const LostMember& /*lost*/) {}
    // Whether the front end would now record how far the run has come (a
    // mapfile kept current); asked after every stripeDone. When it would,
    // the output is flushed to the disk as far as it is written, then
    // recordProgress() is called: no record made there can claim bytes that
    // a power loss would take back.
    virtual bool wantsRecord(const JoinProgress& /*progress*/) { return false; }
    virtual void recordProgress(const JoinProgress& /*progress*/) {}
    // Between two stripes, about every 100 ms while the run waits for a
    // member whose reads are slow or hang (a dying disk can take half a
    // minute a read): a front end may process its pending events here, as at
    // a checkpoint. Setting stripesLeft to 0 in here ends the run before its
    // next stripe, without waiting for the read. Never called while every
    // read is quick. Also while the output is flushed after the last stripe,
    // with the stripes done as they stand (stripesLeft no longer matters).
    virtual void waiting(const JoinProgress& /*progress*/) {}
};

// Runs one whole join. Does nothing when mayStart() refuses the image count.
// stripesLeft belongs to the caller: the run sets it to the stripe count,
// decrements it after every stripe, and ends once it is 0 or less; a change
// made by the observer takes effect right after the stripe it was made in.
//
// The output holds, stripe by stripe, a block of every member in list order
// as the plan's StripeMap places it: zeros where a member shorter than the
// first lacks bytes that another member's bytes follow, nothing past the last
// byte read. It is flushed to the disk before runEnded.
//
// Failures throw quill::Error; every file the run opened is closed by then and
// what was written stays. Before anything is announced: a block size of 0 or
// less, an image that cannot be opened, is no regular file or block device,
// is listed twice or shares bytes with an earlier one through another name
// (a loop device and its backing file, a disk and its partition; the later
// entry is named), an output or other output that is one of the images or
// member mapfiles, shares bytes with one, lies on a file system inside one
// or holds the file system one lies on (a joined image of this program's
// mount counts as its members), an other output that is the output or reaches it so (nothing is
// opened for writing, created or truncated then), an output that cannot be
// created, or what planned() throws. These carry the file and
// an English reason besides the window's message. During the run, as a TransferError: a
// read that fails or ends before the size the member had at the start, a
// write or the flush that fails, after exactly the bytes a block-by-block copy
// would have written.
void runJoin(const JoinRequest& request, std::int64_t& stripesLeft, JoinObserver& observer);

} // namespace quill::join
