#pragma once

#include "join/layout/RowCode.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One row's blocks worked out together, apart from any reading or writing:
// the bytes some blocks lack are had again from the others where the row
// code can, lost where it cannot, and a row with nothing lacking is checked.
namespace quill::join {

// Why a block lacks bytes, in the order one is named over another where
// several say so of the same bytes: the member missing, a read that failed,
// its mapfile marking them unread.
enum class Lack { Missing, Read, Marked };

// Bytes [begin, end) of a member's block that it cannot give.
struct LackingArea {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    Lack why = Lack::Read;
    bool operator==(const LackingArea&) const = default;
};

// Bytes [begin, end) of a member's block, and why they were lacking.
struct RowArea {
    std::size_t member = 0;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    Lack why = Lack::Read;
    bool operator==(const RowArea&) const = default;
};

struct RowOutcome {
    // Data bytes had again from the others that a read or a mapfile had
    // lost (a missing member's are not news: all of them are rebuilt).
    std::vector<RowArea> rebuilt;
    // Data bytes that nothing could give, set to zeros, in order.
    std::vector<RowArea> lost;
    // The first bytes that nothing could give, to be named where a run may
    // not write zeros in their place: one a member was there to read rather
    // than the missing member's, and possibly a redundancy block's. Set as
    // soon as such bytes are met; the rest of the row is then not worked
    // out.
    std::optional<RowArea> firstLost;
    // The row's blocks disagree where none lacked a byte.
    bool mismatch = false;
    // Then the member whose block alone, were it other, would make the row
    // agree, where the code can tell (P and Q together can).
    std::optional<std::size_t> blamed;
};

// The blocks of one row, `length` bytes each, by member; `order` lists the
// members in the row code's order (data by index, then redundancy) and
// `data` says which members hold data; `weights` are the data blocks'
// weights in the code (RowCode.h). `lacking` by member, in any
// order. With `checkRow`, the bytes no block lacks are checked, unless
// a member is `memberMissing` (its blocks are all rebuilt, so the row says
// nothing), and so are those that fewer blocks lack than the code could
// rebuild, once rebuilt. Stops at the first bytes lost when `stopAtLoss`.
RowOutcome workOutRow(const RowCode& code, std::span<std::byte* const> blocks,
                      std::span<const std::size_t> order, const std::vector<bool>& data,
                      RowWeights weights, std::int64_t length, std::vector<std::vector<LackingArea>> lacking,
                      bool checkRow, bool memberMissing, bool stopAtLoss);

} // namespace quill::join
