#pragma once

#include "detect/Member.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::detect {

// What the members hold at the same position, sector by sector: whether
// their XOR is zero (every row of a parity array, on data of any kind) and
// which members are byte for byte the same (copies, or one image given
// twice). Gathered while the anchors are scanned, so it costs no reads.
class RowEvidence {
public:
    explicit RowEvidence(std::size_t members = 0);

    // The same `length` bytes at `position` of every member (a whole number
    // of sectors); an empty span for a member that holds nothing there.
    void add(std::int64_t position, const std::vector<std::span<const std::uint8_t>>& bytes);

    std::size_t members() const { return m_members; }
    // Sectors where some member holds data, from the first stretch where
    // parity holds on (what lies before is a metadata area of each member's
    // own), and those of them whose XOR over the members is zero.
    std::int64_t rows() const;
    std::int64_t parityRows() const;
    // Parity holds on nearly every row that holds data.
    bool parityHolds() const;
    // Parity holds on most rows but not all: one member may be stale.
    bool parityMostly() const;
    // Sectors of data on `member` that are not one byte repeated, and how
    // many of them are equal on members a and b.
    std::int64_t dataSectors(std::size_t member) const { return m_data[member]; }
    std::int64_t sameSectors(std::size_t a, std::size_t b) const
    {
        return m_same[a * m_members + b];
    }
    // Members a and b hold the same bytes wherever either holds data.
    bool copies(std::size_t a, std::size_t b) const;
    // Member positions of rows where parity fails, after the start of the
    // array's data (up to 65536 of them), for the stale check.
    std::vector<std::int64_t> brokenRows() const;

private:
    struct Stretch {
        std::int64_t start = 0;
        std::int64_t rows = 0;
        std::int64_t parity = 0;
        std::int64_t lead = 0;         // rows with data before the first where parity holds
        std::int64_t firstParity = -1; // position of that row
    };
    const Stretch* firstParityStretch() const;
    std::size_t m_members;
    std::vector<Stretch> m_stretches; // one per add()
    std::vector<std::int64_t> m_data;
    std::vector<std::int64_t> m_same; // members * members
    std::vector<std::int64_t> m_broken;
};

} // namespace quill::detect
