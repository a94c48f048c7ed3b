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
    // Sectors where some member holds data other than one byte repeated
    // and that are not the same bytes on two members and zeros on the rest
    // (rows of zeros, fills and copies say nothing of parity), from where
    // the array's data start (the first stretch of rows that all hold
    // parity; what lies before is a metadata area of each member's own),
    // and those of them whose XOR over the members is zero. Without such a
    // stretch, every such sector, and none.
    std::int64_t rows() const { return m_start < 0 ? m_before : m_rows; }
    std::int64_t parityRows() const { return m_parity; }
    // Parity holds on nearly every row that holds data.
    bool parityHolds() const;
    // Parity holds on most rows but not all, or on all but one stretch of
    // them: one member may be stale.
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
    const std::vector<std::int64_t>& brokenRows() const { return m_broken; }

    // The same counted from `offset`, where a layout puts the array's data:
    // the rows before the first stretch of parity rows that lie at or after
    // it are the array's too. A member damaged at its start (wiped, or
    // overwritten) breaks parity there, and without a layout those rows
    // pass for a metadata area.
    std::int64_t rowsFrom(std::int64_t offset) const;
    std::int64_t parityRowsFrom(std::int64_t offset) const;
    // Of those, the rows before the first stretch of parity rows where
    // parity fails, and the positions of up to `max` of them.
    std::int64_t brokenBeforeStart(std::int64_t offset) const;
    std::vector<std::int64_t> brokenBeforeStartRows(std::int64_t offset, std::size_t max) const;

private:
    // Counts the members whose sectors of one row are the same, into `same`
    // (members * members).
    void countSame(const std::vector<const std::uint8_t*>& sector,
                   const std::vector<std::uint64_t>& hash, const std::vector<bool>& hasData,
                   std::vector<std::int64_t>& same) const;

    std::size_t m_members;
    // Where the array's data start: the first of ParityRun rows with data
    // in a row on which parity holds; -1 while there is none. Rows before
    // it are a metadata area of each member's own.
    std::int64_t m_start = -1;
    std::int64_t m_run = 0, m_runStart = 0, m_runTelling = 0;
    std::int64_t m_before = 0;             // rows with data before the start
    std::int64_t m_rows = 0, m_parity = 0; // from the start on
    // Of those, the rows holding parity before the first that breaks it
    // and after the last.
    std::int64_t m_beforeBroken = 0, m_sinceBroken = 0;
    std::vector<std::int64_t> m_data;
    std::vector<std::int64_t> m_same; // members * members
    std::vector<std::int64_t> m_broken;
    // The counted rows before the start, by position (whole sectors), the
    // lowest bit set where parity fails there.
    std::vector<std::int64_t> m_early;
};

} // namespace quill::detect
