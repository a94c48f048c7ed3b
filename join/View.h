#pragma once

#include "join/FileLayer.h"
#include "join/Layout.h"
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
class View {
public:
    // Opens every member as the join does (the same refusals, the same
    // messages) and measures each once: the size and the place of every byte
    // stay as they were at this moment, whatever the files do later.
    explicit View(Layout layout, FileLayer& files = *systemFileLayer());

    const Layout& layout() const { return m_layout; }
    const StripeMap& map() const { return m_map; }
    // The members as opened, with where their bytes live.
    const std::vector<OpenImage>& members() const { return m_members; }
    // Exact length of the joined image.
    std::int64_t size() const { return m_map.outputSize(); }

    // Fills `buffer` with the joined image from `position` on, up to `length`
    // bytes or the image's end, and returns how many bytes that was (0 at or
    // past the end). Throws TransferError carrying the member, the reason,
    // errno and the member position when a member area the range needs
    // cannot be read, or a member has become shorter than it was when opened
    // (EIO): the buffer's contents are then undefined, never zeros passed off
    // as data.
    std::int64_t read(std::int64_t position, std::byte* buffer, std::int64_t length) const;

private:
    // The bytes one read takes from one member: a run of the member's bytes
    // from `start` on, scattered over the places its blocks have in the
    // caller's buffer.
    struct MemberRun {
        std::int64_t start = 0;
        std::int64_t bytes = 0;
        std::vector<iovec> parts;
    };

    // Reads the run again from `done` bytes into it on, after the read of
    // all of it failed there; how far it got in all.
    ReadResult readAgain(std::size_t member, MemberRun& run, std::int64_t done) const;

    Layout m_layout;
    FileLayer& m_files;
    std::vector<OpenImage> m_members;
    std::vector<std::int64_t> m_sizes; // as measured when opened
    StripeMap m_map;
};

} // namespace quill::join
