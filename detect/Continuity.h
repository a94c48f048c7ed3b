#pragma once

#include "detect/Member.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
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
    // The votes of one set of boundaries, kept for the tallies and vote
    // lists asked of it again: every candidate layout of one block size and
    // start asks for the same ones.
    struct PackedVote {
        std::uint32_t boundary; // the how-manieth looked at
        std::uint32_t from;
        std::uint32_t to; // SameStripeBit: in the same stripe
    };
    static constexpr std::uint32_t SameStripeBit = 0x80000000u;
    struct Pass {
        std::int64_t first = 0;   // the position of the first boundary looked at
        std::int64_t spacing = 0; // between two boundaries looked at
        int boundaries = 0;
        std::vector<PackedVote> votes; // by boundary, then by member
    };
    std::shared_ptr<const Pass> pass(std::int64_t blockSize, std::int64_t phase, int limit,
                                     bool withinRows) const;
    Pass countVotes(std::int64_t blockSize, std::int64_t phase, int limit, bool withinRows) const;

    using Histogram = std::array<std::uint8_t, 32>;
    static constexpr std::uint16_t NoDistance = 0xFFFF;
    // A member's sectors, RunSectors at a time, each run's histograms and
    // distances packed: every class (and the distance) as its least value in
    // the run (or half run) plus as many bits as its spread there needs. A
    // run whose sectors are alike (zeros, the hole of a sparse image) takes
    // no bits at all. Sixteen members whose sample was mostly a sparse tail
    // once held 4 MiB each for every region measured, as much as data; at
    // 32 bytes a sector, sixty-four members of the tests' files held 2.2 MiB
    // each, and 1.1 MiB packed.
    static constexpr std::size_t RunSectors = 64;
    struct Run {
        std::uint64_t flat = 0;      // bit k: sector k is of one repeated byte class
        std::uint32_t features = 0;  // where in the member's pages
        std::uint32_t distances = 0; // the same for the distances
        std::uint32_t second = 0;    // of the second half's histograms; 0: one for the run
    };
    const Run& run(std::size_t member, std::int64_t sector) const
    {
        return m_runs[member * m_runsPerMember + static_cast<std::size_t>(sector) / RunSectors];
    }
    Histogram feature(std::size_t member, std::int64_t sector) const;
    bool flat(std::size_t member, std::int64_t sector) const
    {
        return (run(member, sector).flat >> (static_cast<std::size_t>(sector) % RunSectors)) & 1u;
    }
    // Distance from the sector to the one before it on the same member;
    // NoDistance where both are of one repeated byte class.
    std::uint16_t selfDistance(std::size_t member, std::int64_t sector) const;

    std::int64_t m_start;
    std::int64_t m_sectors = 0;
    std::size_t m_members;
    std::size_t m_runsPerMember = 0;
    std::vector<Run> m_runs; // member * m_runsPerMember + run
    // A member's packed runs, PageBytes a page; a run lies in one page.
    static constexpr std::size_t PageBytes = 1 << 16;
    std::vector<std::vector<std::unique_ptr<std::uint8_t[]>>> m_pages; // by member
    const std::uint8_t* packed(std::size_t member, std::uint32_t at) const
    {
        return m_pages[member][at / PageBytes].get() + at % PageBytes;
    }
    double m_mean = 0, m_deviation = 1;
    std::array<double, 128> m_alignedMean{}; // by (position mod 64 KiB) / 512

    // Passes kept, oldest first, up to PassBytes; one being counted is
    // waited for by whoever asks for it meanwhile.
    using PassKey = std::tuple<std::int64_t, std::int64_t, int, bool>;
    struct KeptPass {
        std::shared_future<std::shared_ptr<const Pass>> pass;
        std::size_t bytes = 0;
    };
    static constexpr std::size_t PassBytes = std::size_t{16} << 20;
    mutable std::mutex m_passMutex;
    mutable std::map<PassKey, KeptPass> m_passes;
    mutable std::deque<PassKey> m_passOrder; // the counted ones, oldest first
    mutable std::size_t m_passBytes = 0;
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
