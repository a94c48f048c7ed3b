#pragma once

#include "join/CopyJob.h"
#include "join/WindowReader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quill::join {

// What a join needs beyond its members' bytes side by side: a missing
// member, areas its member mapfiles mark unreadable, parity.
struct RowSources {
    const OpenMembers& members;
    // By member, in order: areas whose bytes the image does not hold.
    std::vector<std::vector<MemberRange>> marked;
    bool checkParity = true;
};

class RowFill;

// Copies a join row by row (a row: the stripe, block k of every member),
// where the bytes of a row are worked out from all of its blocks together:
//
// - with parity, a block of the row that cannot be had (its member missing,
//   a sector that cannot be read, an area its mapfile marks) is the XOR of
//   the others, exactly, wherever no second block of the row is lost at the
//   same place; where one is, the bytes are lost: a read error, or zeros and
//   an unreadable area with fillUnreadable. With every block read, the row
//   is checked: its blocks XOR to zero, or the observer is told. A member
//   that goes out of reach for good (outOfReach: its server gone) is missing
//   from the byte it was lost at, told to the observer (memberLost), while
//   no other member is missing or lost; else its failure ends the run.
// - striped, such bytes are lost.
//
// Every member is read at once, a window of rows at a time (WindowReader),
// each member's part of it one sequential range; a block larger than a
// window's share is read and written a slice at a time, which needs an
// output that takes writes at positions. Unreadable sectors are always
// looked for, so that the rest of their block can be taken as read.
//
// The observer hears of every row as of a stripe, in order, with its
// unreadable, rebuilt and mismatching areas before it; a change of
// stripesLeft takes effect after the row it was made in, and the output
// then ends with that row. A failure leaves every row before the one at
// fault in the output.
class RowCopy {
public:
    RowCopy(const CopyJob& job, const RowSources& sources, std::size_t windowBytes, int slots);
    ~RowCopy();
    RowCopy(const RowCopy&) = delete;
    RowCopy& operator=(const RowCopy&) = delete;
    void run();

private:
    // A row's news for the observer, gathered over its slices.
    struct RowNews {
        std::vector<UnreadableArea> lost;
        std::vector<UnreadableArea> rebuilt;
        bool mismatch = false;
        std::vector<std::size_t> disagreeing; // copies that disagree, in order met
        std::optional<std::size_t> blamed;
        std::optional<LostMember> memberLost;
        std::int64_t shared = 0; // bytes the output shares with their member
    };

    // Bytes of the output as worked out, in the window's buffer.
    struct Piece {
        std::int64_t outputPosition = 0;
        iovec bytes{};
        // A data block read whole from a member whose file the output may
        // share it with: that member (in the job's images), where the bytes
        // lie on it, and the news of its row.
        std::optional<std::size_t> image = std::nullopt;
        std::int64_t memberPosition = 0;
        std::size_t news = 0;
    };

    struct Window;
    void copyWindow(const Window& window);
    void workOut(const Window& window, std::int64_t step, RowNews& news);
    bool finishRow(std::int64_t row, RowNews& news);
    void writePieces(std::size_t count);
    void writeRun(std::size_t from, std::size_t to);
    // Takes `member`, whose read stopped at `position` with `stop`, as lost
    // from there on, told in `news`, when that is a member out of reach of a
    // parity array whose every other member is there; else the read's
    // failure stands.
    void loseIfOutOfReach(std::size_t member, std::int64_t position, const ReadResult& stop,
                          std::int64_t row, RowNews& news);

    const CopyJob& m_job;
    const RowSources& m_sources;
    const StripeMap& m_map;
    const std::size_t m_memberCount;
    const std::size_t m_parts; // the level's parts of every member, read side by side
    std::int64_t m_sliceBytes;  // a step's share of a block
    std::int64_t m_slicesPerRow;
    std::int64_t m_stepCount;
    std::int64_t m_memberWindowBytes; // each member's part of a window buffer
    bool m_positional;                // slices land apart: written at positions
    bool m_rewindable;
    std::shared_ptr<RowFill> m_fill;
    std::unique_ptr<WindowReader> m_reader;
    std::vector<RowNews> m_news; // by row of the window, or the row in slices
    std::vector<Piece> m_pieces;
    std::vector<iovec> m_gather;
    // A member lost during the run, and the first of its bytes lost.
    std::optional<std::size_t> m_lost;
    std::int64_t m_lostFrom = 0;
};

} // namespace quill::join
