#pragma once

#include "join/FileLayer.h"
#include "join/Join.h"
#include "join/Layout.h"
#include "join/layout/RowRebuild.h"
#include "join/OpenFiles.h"
#include "join/TransferError.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill::join {

// The joined image of a layout, read in place: any range of it, byte for byte
// what a join of the same members would write, without writing it anywhere.
// A mount and a network export serve it on many threads at once, so a read
// keeps no state between calls and reads the members at explicit positions
// only.
//
// With parity, the bytes a member cannot give (it is missing, a read of
// them fails even sector by sector, or its ddrescue mapfile does not mark
// them finished) are rebuilt as the XOR of the same bytes of every other
// member; where one of those cannot be had either, the read fails. Without
// parity there is nothing to rebuild them from, and a read that needs them
// fails.
class View {
public:
    // Opens every member but the missing one as the join does (the same
    // refusals, the same messages) and measures each once: the size and the
    // place of every byte stay as they were at this moment, whatever the
    // files do later. Reads the mapfiles once, too; throws quill::Error
    // for one that cannot be read or is given for no present member.
    explicit View(Layout layout, FileLayer& files = *systemFileLayer(),
                  std::vector<MemberMapfile> mapfiles = {});

    const Layout& layout() const { return m_layout; }
    const StripeMap& map() const { return m_map; }
    // The members as opened, with where their bytes live; the missing one
    // has none.
    const std::vector<OpenImage>& members() const { return m_members.images; }
    // Exact length of the joined image.
    std::int64_t size() const { return m_map.outputSize(); }
    // What a front end warns of: member mapfiles that do not fit their
    // images, as the join's plan gives them.
    const std::vector<std::string>& warnings() const { return m_warnings; }

    // Fills `buffer` with the joined image from `position` on, up to `length`
    // bytes or the image's end, and returns how many bytes that was (0 at or
    // past the end). Throws TransferError carrying the member, the reason,
    // errno and the member position when a member area the range needs
    // cannot be read nor rebuilt, or a member has become shorter than it was
    // when opened (EIO): the buffer's contents are then undefined, never
    // zeros passed off as data.
    std::int64_t read(std::int64_t position, std::byte* buffer, std::int64_t length) const;

    // A part of a range of the joined image: either `length` bytes of a
    // member's own descriptor `fd` from `memberPosition` on, which a reader
    // may move without looking at them (splice), or, with `fd` -1, bytes only
    // read() can give: zeros past a shorter member's end, a missing member's
    // bytes, an area its mapfile leaves unfinished, a member on another
    // machine (whose descriptor only stands for it).
    struct Piece {
        std::int64_t position = 0; // in the joined image
        std::int64_t length = 0;
        int fd = -1;
        std::int64_t memberPosition = 0;
    };
    // The pieces of [position, position + length), cut at the image's end,
    // in order and covering it, adjacent ones of the same kind merged where
    // they follow one another on the member. A descriptor's bytes read this
    // way bypass the file layer, its retries and parity: whoever reads them
    // must, where that read fails or comes back short, read the range with
    // read() instead, which fails or rebuilds as it always does.
    std::vector<Piece> pieces(std::int64_t position, std::int64_t length) const;

private:
    // The bytes one read takes from one member: a run of the member's bytes
    // from `start` on, scattered over the places its blocks have in the
    // caller's buffer.
    struct MemberRun {
        std::size_t member = 0;
        std::int64_t start = 0;
        std::int64_t bytes = 0;
        std::vector<iovec> parts;
    };

    std::int64_t readStriped(std::int64_t position, std::byte* buffer, std::int64_t end) const;
    std::int64_t readWithParity(std::int64_t position, std::byte* buffer, std::int64_t end) const;

    // Reads the run again from `done` bytes into it on, after the read of
    // all of it failed there; how far it got in all.
    ReadResult readAgain(std::size_t member, MemberRun& run, std::int64_t done) const;
    // Reads a whole run of a present member; the ranges of it that could not
    // be had, even sector by sector, or that its mapfile does not mark
    // finished, in order. Their bytes in the buffer are undefined.
    std::vector<MemberRange> readOrFindHoles(const MemberRun& run) const;
    // Fills member bytes [begin, end) of `run` with the XOR of the same bytes
    // of every other member; throws where one of those cannot be had.
    void rebuild(const MemberRun& run, MemberRange range) const;
    // The same for a level of more than one redundancy block (P and Q): each
    // row's piece worked out by the row code from what the others give,
    // which may lack bytes too, up to what the code rebuilds.
    void rebuildByRows(const MemberRun& run, MemberRange range) const;
    // Reads [range.begin, range.end) of a present member into `bytes`,
    // retried sector by sector; the areas that still fail, and those its
    // mapfile leaves unfinished, in the row code's terms.
    std::vector<LackingArea> readLacking(std::size_t member, MemberRange range,
                                         std::byte* bytes) const;
    // Reads [range.begin, range.end) of a present member whole into `bytes`,
    // retried sector by sector; throws where it cannot.
    void readExactly(std::size_t member, MemberRange range, std::byte* bytes,
                     std::size_t rebuilding) const;

    // The first area of `member` that its mapfile leaves unfinished and that
    // overlaps [begin, end), or null.
    const MemberRange* unfinishedIn(std::size_t member, std::int64_t begin, std::int64_t end) const;
    const std::string& nameOf(std::size_t member) const { return m_layout.images[member]; }

    Layout m_layout;
    FileLayer& m_files;
    OpenMembers m_members;
    std::vector<std::int64_t> m_sizes; // as measured when opened, -1 for the missing member
    StripeMap m_map;
    // By member: the areas its mapfile leaves unfinished, in order, merged.
    std::vector<std::vector<MemberRange>> m_unfinished;
    std::vector<std::string> m_mapfiles; // by member, for messages
    std::vector<std::string> m_warnings;
    // Whether any member is missing or has an unfinished area: without, a
    // read never looks for holes.
    bool m_holes = false;
};

} // namespace quill::join
