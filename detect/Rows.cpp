#include "detect/Rows.h"

#include "detect/Parallel.h"
#include "join/layout/RowCode.h"

#include <algorithm>
#include <cstring>

namespace quill::detect {
namespace {

constexpr std::size_t Sector = 512;
constexpr std::size_t Words = Sector / 8;
// Rows with data in a row, all holding parity, that start the array's data:
// random bytes, zeros and md superblocks never show it.
constexpr std::int64_t ParityRun = 16;
// Fewest rows with data that show parity (or its absence) at all.
constexpr std::int64_t MinRows = 256;
// Rows that may break parity in an array whose parity holds: sectors
// written to one member and not yet to the others when the array stopped.
constexpr double ParityShare = 0.999;
// Below this share parity does not hold on the array at all; between the
// two, one member may be stale.
constexpr double MostlyShare = 0.5;
// Or parity holds on every row before and after one stretch of rows, and
// those are this share of the rows at least.
constexpr double OutsideShare = 0.2;
// Two members are copies when this share of the data on either is equal.
constexpr double CopyShare = 0.99;
constexpr std::int64_t MinCopySectors = 64;
constexpr std::size_t MaxBroken = 1 << 16;

std::uint64_t word(const std::uint8_t* p, std::size_t i)
{
    std::uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    return w;
}

// One byte repeated (zeros, erased flash) is alike on any two members and
// says nothing about copies.
bool flat(const std::uint8_t* s)
{
    return std::all_of(s + 1, s + Sector, [&](std::uint8_t b) { return b == s[0]; });
}

bool zero(const std::uint8_t* s)
{
    for (std::size_t i = 0; i < Words; ++i)
        if (word(s, i) != 0)
            return false;
    return true;
}

std::uint64_t hashOf(const std::uint8_t* s)
{
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < Words; ++i)
        h = (h ^ word(s, i)) * 0x100000001B3ull + (h >> 29);
    return h;
}

} // namespace

RowEvidence::RowEvidence(std::size_t members)
    : m_members(members), m_data(members, 0), m_same(members * members, 0)
{
}

void RowEvidence::add(std::int64_t position,
                      const std::vector<std::span<const std::uint8_t>>& bytes)
{
    std::size_t length = 0;
    for (const auto& b : bytes)
        length = std::max(length, b.size());
    const std::size_t rows = length / Sector;
    // Each row is measured on its own, on every core, a stretch of rows to
    // a piece with counts of its own (whole numbers, the same summed in any
    // order); what the rows say of the array's start depends on the rows
    // before, so that follows here in their order. One thread measured
    // sixty-four members' rows for as long as the rest of the detection
    // took on every core.
    struct Seen {
        bool held = false; // a member holds more than zeros
        bool parity = false;
        bool telling = false;
    };
    std::vector<Seen> seen(rows);
    const std::size_t pairs = std::max<std::size_t>(m_members * m_members, 1);
    // A piece is worth a thread from about 2^14 members' sectors on (a few
    // members' rows take less than starting threads, which on a busy
    // machine may wait long for their turn), and its counts of equal
    // sectors stay within 16 MiB in all.
    const std::size_t pieces =
        std::min({rows, scoringThreads() * 2, std::max<std::size_t>(1, rows * m_members >> 14),
                  std::max<std::size_t>(1, (std::size_t{16} << 20) / (pairs * 8))});
    std::vector<std::vector<std::int64_t>> data(pieces), same(pieces);
    forEachIndex(pieces, [&](std::size_t piece) {
        data[piece].assign(m_members, 0);
        same[piece].assign(m_members * m_members, 0);
        std::vector<const std::uint8_t*> sector(m_members);
        std::vector<std::uint64_t> hash(m_members);
        std::vector<bool> hasData(m_members);
        std::vector<const void*> present;
        for (std::size_t row = rows * piece / pieces; row < rows * (piece + 1) / pieces; ++row) {
            const std::size_t at = row * Sector;
            bool withData = false;
            std::size_t held = 0;
            present.clear();
            for (std::size_t m = 0; m < m_members; ++m) {
                const bool here = bytes[m].size() >= at + Sector && !zero(bytes[m].data() + at);
                sector[m] = here ? bytes[m].data() + at : nullptr;
                hasData[m] = false;
                if (!here)
                    continue;
                ++held;
                present.push_back(sector[m]);
                hasData[m] = !flat(sector[m]);
                if (hasData[m]) {
                    withData = true;
                    ++data[piece][m];
                    hash[m] = hashOf(sector[m]);
                }
            }
            if (held == 0)
                continue;
            const bool parity = join::xorsToZero(present, Sector);
            countSame(sector, hash, hasData, same[piece]);
            // Only some rows tell parity from chance. Sectors of one byte
            // repeated (a fill on two members) cancel out as often on a
            // stripe set, and so do two sectors alike with zeros on the
            // rest: a row of parity with one block of data, or the same
            // bytes on two members of a stripe set (a file written twice,
            // metadata kept twice), which copies make as many of as they
            // like. Such rows may start the array's data but are not
            // counted. A row where parity fails counts whatever it holds:
            // fills that break it are a member's damage (a stretch of 0xFF
            // wiped to zeros) as much as data is.
            seen[row] = Seen{true, parity, !parity || (withData && held != 2)};
        }
    });
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        for (std::size_t m = 0; m < m_members; ++m)
            m_data[m] += data[piece][m];
        for (std::size_t k = 0; k < same[piece].size(); ++k)
            m_same[k] += same[piece][k];
    }
    for (std::size_t row = 0; row < rows; ++row) {
        if (!seen[row].held)
            continue;
        const std::int64_t here = position + static_cast<std::int64_t>(row * Sector);
        const bool parity = seen[row].parity;
        const bool telling = seen[row].telling;
        if (m_start < 0) {
            m_before += telling;
            if (telling)
                m_early.push_back(here | (parity ? 0 : 1));
            if (!parity) {
                m_run = m_runTelling = 0;
            } else if (m_run++ == 0) {
                m_runStart = here;
            }
            m_runTelling += parity && telling;
            if (m_run == ParityRun) {
                m_start = m_runStart;
                m_rows = m_parity = m_runTelling;
            }
        } else if (telling) {
            ++m_rows;
            if (parity) {
                ++m_parity;
                ++m_sinceBroken;
            } else {
                if (m_rows == m_parity + 1)
                    m_beforeBroken = m_parity;
                m_sinceBroken = 0;
                if (m_broken.size() < MaxBroken)
                    m_broken.push_back(here);
            }
        }
    }
}

void RowEvidence::countSame(const std::vector<const std::uint8_t*>& sector,
                            const std::vector<std::uint64_t>& hash,
                            const std::vector<bool>& hasData, std::vector<std::int64_t>& same) const
{
    for (std::size_t a = 0; a < m_members; ++a) {
        if (sector[a] == nullptr || !hasData[a])
            continue;
        for (std::size_t b = a + 1; b < m_members; ++b)
            if (sector[b] != nullptr && hasData[b] && hash[a] == hash[b] &&
                std::memcmp(sector[a], sector[b], Sector) == 0) {
                ++same[a * m_members + b];
                ++same[b * m_members + a];
            }
    }
}

std::int64_t RowEvidence::rowsFrom(std::int64_t offset) const
{
    if (m_start < 0)
        return rows();
    return m_rows + std::count_if(m_early.begin(), m_early.end(),
                                  [&](std::int64_t e) { return e >= offset && e < m_start; });
}

std::int64_t RowEvidence::parityRowsFrom(std::int64_t offset) const
{
    if (m_start < 0)
        return parityRows();
    return parityRows() + std::count_if(m_early.begin(), m_early.end(), [&](std::int64_t e) {
               return e >= offset && e < m_start && (e & 1) == 0;
           });
}

std::int64_t RowEvidence::brokenBeforeStart(std::int64_t offset) const
{
    return static_cast<std::int64_t>(brokenBeforeStartRows(offset, m_early.size()).size());
}

std::vector<std::int64_t> RowEvidence::brokenBeforeStartRows(std::int64_t offset,
                                                             std::size_t max) const
{
    std::vector<std::int64_t> found;
    for (const std::int64_t e : m_early)
        if (found.size() < max && (e & 1) != 0 && e >= offset && (m_start < 0 || e < m_start))
            found.push_back(e & ~std::int64_t{1});
    return found;
}

bool RowEvidence::parityHolds() const
{
    const std::int64_t r = rows();
    return m_members >= 3 && r >= MinRows && static_cast<double>(parityRows()) >= ParityShare * r;
}

bool RowEvidence::parityMostly() const
{
    const std::int64_t r = rows();
    if (m_members < 3 || r < MinRows || parityHolds())
        return false;
    // A member stale over one stretch breaks every row there, however many
    // of the rows with data it holds (a volume filled at its start, a
    // member stale over most of that): parity holding on every row before
    // and after the stretch, on a good share of them, is what no stripe set
    // shows (metadata kept on two members twice over cancels out on a few
    // rows of one).
    const std::int64_t outside = m_beforeBroken + m_sinceBroken;
    return static_cast<double>(parityRows()) >= MostlyShare * r ||
           (outside >= MinRows && static_cast<double>(outside) >= OutsideShare * r);
}

bool RowEvidence::copies(std::size_t a, std::size_t b) const
{
    const std::int64_t same = sameSectors(a, b);
    return same >= MinCopySectors &&
           static_cast<double>(same) >=
               CopyShare * static_cast<double>(std::max(m_data[a], m_data[b]));
}

} // namespace quill::detect
