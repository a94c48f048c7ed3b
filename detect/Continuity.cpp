#include "detect/Continuity.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <numeric>

namespace quill::detect {
namespace {

constexpr std::size_t Classes = 32;
constexpr int MinMargin = 24;    // second-best minus best distance for a vote
constexpr int MaxDistance = 200; // a best match farther than this continues nothing
// A member's own next block is one candidate start where every other member
// offers two, so on data that continues nowhere it wins half as often: its
// votes count twice, and such data spreads its votes evenly over the members.
constexpr int SelfWeight = 2;

constexpr std::array<std::uint8_t, 256> classTable()
{
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        std::uint8_t c = 0;
        if (b == 0)
            c = 0;
        else if (b <= 0x08)
            c = 1;
        else if (b == 0x09 || b == 0x0A || b == 0x0D)
            c = 2;
        else if (b < 0x20)
            c = 3;
        else if (b == 0x20)
            c = 4;
        else if (b <= 0x2F)
            c = 5;
        else if (b <= 0x39)
            c = 6;
        else if (b <= 0x40)
            c = 7;
        else if (b <= 'M')
            c = 8;
        else if (b <= 'Z')
            c = 9;
        else if (b <= 0x60)
            c = 10;
        else if (b <= 'e')
            c = 11;
        else if (b <= 'j')
            c = 12;
        else if (b <= 'o')
            c = 13;
        else if (b <= 't')
            c = 14;
        else if (b <= 'z')
            c = 15;
        else if (b <= 0x7F)
            c = 16;
        else if (b == 0xFF)
            c = 31;
        else
            c = static_cast<std::uint8_t>(17 + std::min((b - 0x80) / 9, 13));
        table[static_cast<std::size_t>(b)] = c;
    }
    return table;
}

constexpr auto ByteClass = classTable();

using Histogram = std::array<std::uint8_t, Classes>;

Histogram histogram(const std::uint8_t* sector)
{
    std::array<std::uint16_t, Classes> counts{};
    for (int i = 0; i < 512; ++i)
        ++counts[ByteClass[sector[i]]];
    Histogram h{};
    for (std::size_t c = 0; c < Classes; ++c)
        h[c] = static_cast<std::uint8_t>(std::min(counts[c] / 2, 255));
    return h;
}

int distance(const Histogram& a, const Histogram& b)
{
    int sum = 0;
    for (std::size_t c = 0; c < Classes; ++c)
        sum += std::abs(int{a[c]} - int{b[c]});
    return sum;
}

bool isFlat(const Histogram& h)
{
    return std::any_of(h.begin(), h.end(), [](std::uint8_t count) { return count >= 250; });
}

} // namespace

int Tally::row(std::size_t from) const
{
    int sum = 0;
    for (std::size_t to = 0; to < members; ++to)
        sum += count(from, to);
    return sum;
}

int Tally::total() const
{
    return std::accumulate(counts.begin(), counts.end(), 0);
}

Continuity::Continuity(const std::vector<const MemberSource*>& members, std::int64_t start,
                       std::int64_t length, const std::function<void(std::int64_t)>& progress)
    : m_start(start), m_sectors(length / 512), m_members(members.size())
{
    constexpr std::int64_t Chunk = 1 << 18;
    static_assert(Chunk % (512 * RunSectors) == 0);
    const auto sectors = static_cast<std::size_t>(m_sectors);
    m_runsPerMember = (sectors + RunSectors - 1) / RunSectors;
    m_runs.resize(m_members * m_runsPerMember);
    // Every member's sample at once, each read on a thread of its own: one
    // disk after the other would take as long as all of them together.
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> failed{false};
    auto sample = [&](std::size_t m) {
        try {
            Run* runs = m_runs.data() + m * m_runsPerMember;
            std::vector<std::uint8_t> buffer(static_cast<std::size_t>(Chunk));
            std::array<Histogram, RunSectors> features{};
            for (std::int64_t at = 0; at < m_sectors * 512 && !failed; at += Chunk) {
                const std::int64_t part = std::min(Chunk, m_sectors * 512 - at);
                members[m]->read(start + at,
                                 std::span(buffer).first(static_cast<std::size_t>(part)));
                const auto count = static_cast<std::size_t>(part / 512);
                for (std::size_t first = 0; first < count; first += RunSectors) {
                    const std::size_t inRun = std::min(RunSectors, count - first);
                    for (std::size_t s = 0; s < inRun; ++s)
                        features[s] = histogram(buffer.data() + (first + s) * 512);
                    Run& r =
                        runs[static_cast<std::size_t>(at / 512 + static_cast<std::int64_t>(first)) /
                             RunSectors];
                    r.feature = features[0];
                    if (!std::all_of(features.begin(),
                                     features.begin() + static_cast<std::ptrdiff_t>(inRun),
                                     [&](const Histogram& h) { return h == features[0]; })) {
                        r.features = std::make_unique<Histogram[]>(RunSectors);
                        std::copy_n(features.begin(), inRun, r.features.get());
                    }
                }
                done += part;
            }
            std::array<std::uint16_t, RunSectors> distances{};
            for (std::size_t first = 0; first < sectors; first += RunSectors) {
                const std::size_t inRun = std::min(RunSectors, sectors - first);
                for (std::size_t k = 0; k < inRun; ++k) {
                    const std::size_t s = first + k;
                    distances[k] = NoDistance;
                    if (s == 0)
                        continue;
                    const Histogram& before = feature(m, static_cast<std::int64_t>(s - 1));
                    const Histogram& after = feature(m, static_cast<std::int64_t>(s));
                    if (!isFlat(before) || !isFlat(after))
                        distances[k] = static_cast<std::uint16_t>(distance(before, after));
                }
                Run& r = runs[first / RunSectors];
                r.distance = distances[0];
                if (std::any_of(distances.begin(),
                                distances.begin() + static_cast<std::ptrdiff_t>(inRun),
                                [&](std::uint16_t d) { return d != distances[0]; })) {
                    r.distances = std::make_unique<std::uint16_t[]>(RunSectors);
                    std::copy_n(distances.begin(), inRun, r.distances.get());
                }
            }
        } catch (...) {
            failed = true;
            throw;
        }
    };
    std::vector<std::future<void>> work;
    for (std::size_t m = 0; m < m_members; ++m)
        work.push_back(std::async(std::launch::async, sample, m));
    // The caller hears of the progress on its own thread; every read ends
    // before the first failure is passed on.
    for (auto& w : work)
        while (w.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            progress(done);
    for (auto& w : work)
        w.get();
    progress(done);
    double sum = 0, squares = 0;
    std::int64_t count = 0;
    std::array<double, 128> classSum{};
    std::array<std::int64_t, 128> classCount{};
    for (std::size_t m = 0; m < m_members; ++m) {
        for (std::size_t s = 1; s < sectors; ++s) {
            const std::uint16_t d = selfDistance(m, static_cast<std::int64_t>(s));
            if (d == NoDistance)
                continue;
            const auto alignment = static_cast<std::size_t>(
                ((m_start + static_cast<std::int64_t>(s) * 512) % 65536) / 512);
            classSum[alignment] += d;
            ++classCount[alignment];
            sum += d;
            squares += double(d) * d;
            ++count;
        }
    }
    if (count > 1) {
        m_mean = sum / static_cast<double>(count);
        m_deviation =
            std::sqrt(std::max(squares / static_cast<double>(count) - m_mean * m_mean, 1.0));
    }
    for (std::size_t c = 0; c < 128; ++c)
        m_alignedMean[c] =
            classCount[c] > 0 ? classSum[c] / static_cast<double>(classCount[c]) : m_mean;
}

double Continuity::boundaryScore(std::int64_t blockSize, std::int64_t phase, bool aligned) const
{
    const std::int64_t lowest = m_start + 512;
    const std::int64_t first = lowest + (((phase - lowest) % blockSize) + blockSize) % blockSize;
    double excess = 0;
    std::int64_t count = 0;
    for (std::int64_t p = first; p < m_start + m_sectors * 512; p += blockSize) {
        const auto s = static_cast<std::size_t>((p - m_start) / 512);
        const double expected =
            aligned ? m_alignedMean[static_cast<std::size_t>((p % 65536) / 512)] : m_mean;
        for (std::size_t m = 0; m < m_members; ++m) {
            const std::uint16_t d = selfDistance(m, static_cast<std::int64_t>(s));
            if (d != NoDistance) {
                excess += d - expected;
                ++count;
            }
        }
    }
    if (count == 0)
        return 0;
    return excess / (m_deviation * std::sqrt(static_cast<double>(count)));
}

void Continuity::forEachVote(std::int64_t blockSize, std::int64_t phase, int limit, bool withinRows,
                             const std::function<void(const Vote&)>& onVote, int& boundaries) const
{
    // Boundaries with a whole block before them in the region.
    const std::int64_t lowest = m_start + blockSize;
    const std::int64_t first = lowest + (((phase - lowest) % blockSize) + blockSize) % blockSize;
    const std::int64_t end = m_start + m_sectors * 512;
    const std::int64_t available = first < end ? (end - 1 - first) / blockSize + 1 : 0;
    // Spread the boundaries looked at over the whole region.
    const std::int64_t step = std::max<std::int64_t>(1, available / std::max(limit, 1));
    for (std::int64_t k = 0; k < available; k += step) {
        const std::int64_t p = first + k * blockSize;
        const std::int64_t s = (p - m_start) / 512;
        const std::int64_t blockStart = s - blockSize / 512;
        ++boundaries;
        for (std::size_t i = 0; i < m_members; ++i) {
            const Histogram& end_ = feature(i, s - 1);
            if (isFlat(end_))
                continue;
            // Every start that may continue the block is a candidate of its
            // own: the next stripe's block on any member (on its own: the
            // block that does not continue it), and the same stripe's block
            // on another. Taking each member's nearer of its two starts would
            // favour the other members on data that continues nowhere.
            int best = std::numeric_limits<int>::max();
            int second = best;
            std::size_t bestMember = 0;
            bool bestSame = false;
            auto consider = [&](std::size_t member, std::int64_t sector, bool sameStripe) {
                const int d = distance(end_, feature(member, sector));
                if (d < best) {
                    second = best;
                    best = d;
                    bestMember = member;
                    bestSame = sameStripe;
                } else if (d < second) {
                    second = d;
                }
            };
            for (std::size_t j = 0; j < m_members; ++j) {
                if (!withinRows)
                    consider(j, s, false);
                if (j != i)
                    consider(j, blockStart, true);
            }
            if (best <= MaxDistance && second - best >= MinMargin)
                onVote(Vote{p, i, bestMember, bestSame});
        }
    }
}

Tally Continuity::tally(std::int64_t blockSize, std::int64_t phase, int limit,
                        bool withinRows) const
{
    Tally t;
    t.members = m_members;
    t.counts.assign(m_members * m_members, 0);
    forEachVote(
        blockSize, phase, limit, withinRows,
        [&](const Vote& v) {
            t.counts[v.from * m_members + v.to] += v.to == v.from ? SelfWeight : 1;
        },
        t.boundaries);
    return t;
}

std::vector<Vote> Continuity::votes(std::int64_t blockSize, std::int64_t phase, int limit) const
{
    std::vector<Vote> all;
    int boundaries = 0;
    forEachVote(
        blockSize, phase, limit, false, [&](const Vote& v) { all.push_back(v); }, boundaries);
    return all;
}

int rankScore(const Tally& tally)
{
    int score = 0;
    for (std::size_t i = 0; i < tally.members; ++i) {
        int best = 0;
        for (std::size_t k = 0; k < tally.members; ++k)
            if (k != i)
                best = std::max(best, tally.count(i, k));
        score += best - (tally.row(i) - best);
    }
    return score;
}

std::vector<std::size_t> bestCycle(const Tally& tally)
{
    const std::size_t n = tally.members;
    std::vector<std::size_t> successor(n);
    if (n <= 16) {
        // best[mask][j]: most votes of a path from member 0 through the
        // members of mask (bit k-1 for member k), ending at j.
        const std::size_t subsets = std::size_t{1} << (n - 1);
        constexpr int None = std::numeric_limits<int>::min() / 2;
        std::vector<int> best(subsets * n, None);
        std::vector<std::uint8_t> from(subsets * n, 0);
        best[0 * n + 0] = 0;
        for (std::size_t mask = 0; mask < subsets; ++mask) {
            for (std::size_t j = 0; j < n; ++j) {
                const int here = best[mask * n + j];
                if (here == None)
                    continue;
                for (std::size_t k = 1; k < n; ++k) {
                    const std::size_t bit = std::size_t{1} << (k - 1);
                    if (mask & bit)
                        continue;
                    const int value = here + tally.count(j, k);
                    const std::size_t next = (mask | bit) * n + k;
                    if (value > best[next]) {
                        best[next] = value;
                        from[next] = static_cast<std::uint8_t>(j);
                    }
                }
            }
        }
        const std::size_t full = subsets - 1;
        std::size_t last = n - 1;
        int bestValue = None;
        for (std::size_t j = 1; j < n; ++j) {
            const int value = best[full * n + j] + tally.count(j, 0);
            if (value > bestValue) {
                bestValue = value;
                last = j;
            }
        }
        if (n == 1) {
            successor[0] = 0;
            return successor;
        }
        successor[last] = 0;
        std::size_t mask = full;
        std::size_t j = last;
        while (j != 0) {
            const std::size_t previous = from[mask * n + j];
            successor[previous] = j;
            mask &= ~(std::size_t{1} << (j - 1));
            j = previous;
        }
        return successor;
    }
    // Greedy: follow each member's strongest unused successor.
    std::vector<bool> used(n, false);
    std::size_t current = 0;
    used[0] = true;
    for (std::size_t step = 1; step < n; ++step) {
        std::size_t next = n;
        for (std::size_t k = 0; k < n; ++k)
            if (!used[k] && (next == n || tally.count(current, k) > tally.count(current, next)))
                next = k;
        successor[current] = next;
        used[next] = true;
        current = next;
    }
    successor[current] = 0;
    return successor;
}

} // namespace quill::detect
