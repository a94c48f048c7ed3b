#pragma once

#include "detect/Member.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quill::detect {

// Votes at the block boundaries of one block size: count(i, j) is how often
// the end of a block on member i was continued best by a block start on
// member j (j == i: by its own next block, which the true layout never does;
// such a vote counts twice, as the member offers one start where the others
// offer two).
struct Tally {
    std::size_t members = 0;
    std::vector<int> counts; // members * members, row = member whose block ends
    int boundaries = 0;      // boundaries looked at, informative or not

    int count(std::size_t from, std::size_t to) const { return counts[from * members + to]; }
    int row(std::size_t from) const;
    int total() const;
};

// One member's vote at one block boundary (`position`, on every member):
// the end of its block before it is continued best by the start of `to`'s
// block in the same stripe, or else in the next.
struct Vote {
    std::int64_t position = 0;
    std::size_t from = 0, to = 0;
    bool sameStripe = false;
};

// Continuity of the data across the sector boundaries of one region of the
// members, [start, start + length) on each.
//
// Each sector is reduced to a histogram of 32 byte classes (zero, control,
// white space, digits, letters in five groups, punctuation, high bytes in 14
// groups, 0xFF); two sectors are alike when their histograms are close.
//
// Block size: inside a block each sector continues the one before it on the
// same member, at a block boundary it does not (the next block on a member
// is N blocks further on in the volume). So the block size is where the
// member's own sector-to-sector distance jumps at every boundary; its
// multiples jump at fewer boundaries and its fractions only at some.
//
// Order: the end of member i's block k is continued by the start of block k
// of the member read after i, or for the last member by the start of block
// k + 1 of the first. At each boundary every member votes for the start that
// is clearly the most alike, its own next block included; on data that
// continues nowhere the votes fall evenly on every member.
class Continuity {
public:
    Continuity(const std::vector<const MemberSource*>& members, std::int64_t start,
               std::int64_t length, const std::function<void(std::int64_t)>& progress);

    std::int64_t start() const { return m_start; }
    std::int64_t length() const { return m_sectors * 512; }
    std::size_t members() const { return m_members; }

    // How strongly the members' own continuity breaks at the boundaries
    // position ≡ phase (mod blockSize): a z-score against all sector
    // boundaries of the region, or with `aligned` against the boundaries at
    // the same place within 64 KiB. File systems break continuity on their
    // own block and cluster boundaries; the second score sees past that to
    // large blocks.
    double boundaryScore(std::int64_t blockSize, std::int64_t phase, bool aligned = false) const;

    // The votes at up to `limit` boundaries of this block size and phase.
    // `withinRows`: only the same stripe's blocks on other members are
    // candidates. With parity the parity blocks of successive rows look
    // alike and would vote for each other across rows, in the direction the
    // parity rotates; within a row only data continues data.
    Tally tally(std::int64_t blockSize, std::int64_t phase, int limit = 16384,
                bool withinRows = false) const;

    // Each vote at those boundaries, for a layout whose blocks do not
    // follow one cycle (parity rotates): it weighs them row by row.
    std::vector<Vote> votes(std::int64_t blockSize, std::int64_t phase, int limit = 16384) const;

private:
    void forEachVote(std::int64_t blockSize, std::int64_t phase, int limit, bool withinRows,
                     const std::function<void(const Vote&)>& onVote, int& boundaries) const;

    using Histogram = std::array<std::uint8_t, 32>;
    static constexpr std::uint16_t NoDistance = 0xFFFF;
    // A member's sectors, RunSectors at a time. A run whose sectors are
    // alike (zeros, the hole of a sparse image) keeps one histogram and one
    // distance: sixteen members whose sample is mostly a sparse tail held
    // 4 MiB each for every region measured, as much as data.
    static constexpr std::size_t RunSectors = 64;
    struct Run {
        std::unique_ptr<Histogram[]> features;      // null: every sector is `feature`
        std::unique_ptr<std::uint16_t[]> distances; // null: every sector's is `distance`
        Histogram feature{};
        std::uint16_t distance = NoDistance;
    };
    const Run& run(std::size_t member, std::int64_t sector) const
    {
        return m_runs[member * m_runsPerMember + static_cast<std::size_t>(sector) / RunSectors];
    }
    const Histogram& feature(std::size_t member, std::int64_t sector) const
    {
        const Run& r = run(member, sector);
        return r.features ? r.features[static_cast<std::size_t>(sector) % RunSectors] : r.feature;
    }
    // Distance from the sector to the one before it on the same member;
    // NoDistance where both are of one repeated byte class.
    std::uint16_t selfDistance(std::size_t member, std::int64_t sector) const
    {
        const Run& r = run(member, sector);
        return r.distances ? r.distances[static_cast<std::size_t>(sector) % RunSectors]
                           : r.distance;
    }

    std::int64_t m_start;
    std::int64_t m_sectors = 0;
    std::size_t m_members;
    std::size_t m_runsPerMember = 0;
    std::vector<Run> m_runs; // member * m_runsPerMember + run
    double m_mean = 0, m_deviation = 1;
    std::array<double, 128> m_alignedMean{}; // by (position mod 64 KiB) / 512
};

// How much better the best cycle explains the votes than members continuing
// themselves or others: cycle votes minus all the rest. Used to rank block
// sizes; an approximation of the cycle by each row's best is good enough.
int rankScore(const Tally& tally);

// The reading order as a cycle that collects the most votes: successor[i] is
// the member read after member i. Exact (dynamic programming over subsets)
// up to 16 members, greedy beyond.
std::vector<std::size_t> bestCycle(const Tally& tally);

} // namespace quill::detect
