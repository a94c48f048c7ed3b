#include "detect/Continuity.h"

#include "detect/Parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quill::detect {
namespace {

constexpr std::size_t Classes = 32;
constexpr int MinMargin = 24;    // second-best minus best distance for a vote
constexpr int MaxDistance = 200; // a best match farther than this continues nothing
// A member's own next block is one candidate start where every other member
// offers two, so on data that continues nowhere it wins half as often: its
// votes count twice, and such data spreads its votes evenly over the members.
constexpr int SelfWeight = 2;

// Bytes 0x80 to 0xFE fall into groups of nine, classes 17 to 30: 0x88 gives 17, 0x89 gives 18.
// 0xFE would land in a group of its own (126 / 9 = 14), so the min keeps it in class 30 and leaves
// 31 to 0xFF.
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
    // Halving fits the counts into a byte; a sector of a single class gives 256, which the min
    // brings down to 255.
    for (std::size_t c = 0; c < Classes; ++c)
        h[c] = static_cast<std::uint8_t>(std::min(counts[c] / 2, 255));
    return h;
}

// The sum of the classes' differences; each vote compares every member's
// block end with every start, so this is where the detection's time goes.
int distance(const Histogram& a, const Histogram& b)
{
#if defined(__SSE2__)
    const auto* pa = reinterpret_cast<const __m128i*>(a.data());
    const auto* pb = reinterpret_cast<const __m128i*>(b.data());
    const __m128i sums =
        _mm_add_epi64(_mm_sad_epu8(_mm_loadu_si128(pa), _mm_loadu_si128(pb)),
                      _mm_sad_epu8(_mm_loadu_si128(pa + 1), _mm_loadu_si128(pb + 1)));
    return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
#else
    int sum = 0;
    for (std::size_t c = 0; c < Classes; ++c)
        sum += std::abs(int{a[c]} - int{b[c]});
    return sum;
#endif
}

// True when one class holds at least 500 of the 512 bytes, as the counts are halved.
bool isFlat(const Histogram& h)
{
    return std::any_of(h.begin(), h.end(), [](std::uint8_t count) { return count >= 250; });
}

// Values of up to 16 bits, each `width` bits from bit `at` on, lowest first;
// the bytes end with two of padding, so that three may always be read.
unsigned readBits(const std::uint8_t* bytes, std::size_t at, unsigned width)
{
    const std::uint8_t* p = bytes + at / 8;
    const std::uint32_t word = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
    return (word >> (at % 8)) & ((1u << width) - 1);
}

// Bytes written one after the other into a run's buffer, and bits into
// them lowest first.
class RunWriter {
public:
    explicit RunWriter(std::uint8_t* out) : m_out(out) {}
    void byte(unsigned value)
    {
        flush();
        m_out[m_size++] = static_cast<std::uint8_t>(value);
    }
    void bits(unsigned value, unsigned width)
    {
        m_word |= std::uint64_t{value} << m_bits;
        m_bits += width;
        while (m_bits >= 8) {
            m_out[m_size++] = static_cast<std::uint8_t>(m_word);
            m_word >>= 8;
            m_bits -= 8;
        }
    }
    std::size_t size()
    {
        flush();
        return m_size;
    }

private:
    void flush()
    {
        if (m_bits > 0)
            m_out[m_size++] = static_cast<std::uint8_t>(m_word);
        m_word = 0;
        m_bits = 0;
    }
    std::uint8_t* m_out;
    std::size_t m_size = 0;
    std::uint64_t m_word = 0;
    unsigned m_bits = 0;
};

// A group of a run's histograms: which classes' least values are not zero
// (4 bytes), the bits each class's spread takes (a nibble each, 16 bytes),
// the bits a sector takes (2 bytes), the least values not zero, then each
// sector's classes above their least values.
struct Spread {
    Histogram least{};
    std::array<unsigned, Classes> widths{};
    std::uint32_t nonZero = 0;
    unsigned bits = 0;

    Spread(const Histogram* features, std::size_t count)
    {
        least = features[0];
        Histogram most = features[0];
        for (std::size_t s = 1; s < count; ++s)
            for (std::size_t c = 0; c < Classes; ++c) {
                least[c] = std::min(least[c], features[s][c]);
                most[c] = std::max(most[c], features[s][c]);
            }
        for (std::size_t c = 0; c < Classes; ++c) {
            widths[c] = static_cast<unsigned>(std::bit_width(unsigned{most[c]} - least[c]));
            bits += widths[c];
            if (least[c] != 0)
                nonZero |= std::uint32_t{1} << c;
        }
    }
    std::size_t bytes(std::size_t count) const
    {
        return 22 + static_cast<std::size_t>(std::popcount(nonZero)) + (bits * count + 7) / 8;
    }
};

void packFeatures(const Histogram* features, std::size_t count, RunWriter& out)
{
    const Spread spread(features, count);
    for (unsigned shift = 0; shift < 32; shift += 8)
        out.byte((spread.nonZero >> shift) & 0xFFu);
    for (std::size_t c = 0; c < Classes; c += 2)
        out.byte(spread.widths[c] | (spread.widths[c + 1] << 4));
    out.byte(spread.bits & 0xFFu);
    out.byte(spread.bits >> 8);
    for (const std::uint8_t value : spread.least)
        if (value != 0)
            out.byte(value);
    for (std::size_t s = 0; s < count && spread.bits > 0; ++s)
        for (std::size_t c = 0; c < Classes; ++c)
            if (spread.widths[c] > 0)
                out.bits(features[s][c] - spread.least[c], spread.widths[c]);
}

Histogram unpackFeature(const std::uint8_t* packed, std::size_t sector)
{
    const std::uint32_t nonZero = packed[0] | (std::uint32_t{packed[1]} << 8) |
                                  (std::uint32_t{packed[2]} << 16) |
                                  (std::uint32_t{packed[3]} << 24);
    const unsigned bits = packed[20] | (unsigned{packed[21]} << 8);
    const std::uint8_t* least = packed + 22;
    const std::uint8_t* data = least + std::popcount(nonZero);
    Histogram h;
    std::size_t at = sector * bits;
    for (std::size_t c = 0; c < Classes; ++c) {
        h[c] = (nonZero >> c) & 1u ? *least++ : 0;
        const unsigned width = (packed[4 + c / 2] >> (4 * (c % 2))) & 15u;
        if (width > 0) {
            h[c] = static_cast<std::uint8_t>(h[c] + readBits(data, at, width));
            at += width;
        }
    }
    return h;
}

// A run's distances: the least (2 bytes), the bits of the spread (1 byte),
// then each sector's above the least.
void packDistances(const std::uint16_t* distances, std::size_t count, RunWriter& out)
{
    const auto [least, most] = std::minmax_element(distances, distances + count);
    const auto width = static_cast<unsigned>(std::bit_width(unsigned{*most} - *least));
    out.byte(*least & 0xFFu);
    out.byte(*least >> 8);
    out.byte(width);
    for (std::size_t s = 0; s < count && width > 0; ++s)
        out.bits(distances[s] - *least, width);
}

std::uint16_t unpackDistance(const std::uint8_t* packed, std::size_t sector)
{
    const unsigned least = packed[0] | (unsigned{packed[1]} << 8);
    const unsigned width = packed[2];
    return static_cast<std::uint16_t>(
        width == 0 ? least : least + readBits(packed + 3, sector * width, width));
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
    // Read 64 KiB at a time: every member's buffer is held at once (16 MiB
    // for 64 members at 256 KiB); the kernel, and an NBD member, read ahead
    // of reads in order.
    constexpr std::int64_t Chunk = 1 << 16;
    static_assert(Chunk % (512 * RunSectors) == 0);
    const auto sectors = static_cast<std::size_t>(m_sectors);
    m_runsPerMember = (sectors + RunSectors - 1) / RunSectors;
    m_runs.resize(m_members * m_runsPerMember);
    m_pages.resize(m_members);
    // Every member's sample at once, each read on a thread of its own: one
    // disk after the other would take as long as all of them together.
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> failed{false};
    // Each member's sums of its distances, by the sector's place within
    // 64 KiB too; whole numbers, so that their total is the same in any
    // order.
    struct Sums {
        std::int64_t sum = 0, squares = 0, count = 0;
        std::array<std::int64_t, 128> classSum{}, classCount{};
    };
    std::vector<Sums> sums(m_members);
    auto sample = [&](std::size_t m) {
        try {
            Run* runs = m_runs.data() + m * m_runsPerMember;
            std::vector<std::unique_ptr<std::uint8_t[]>>& pages = m_pages[m];
            // One run's bytes, packed here before they go to a page: at most
            // every class and distance in full, and two bytes for readBits.
            std::array<std::uint8_t,
                       2 * (22 + Classes) + RunSectors * Classes + 3 + RunSectors * 2 + 2>
                packed{};
            std::size_t used = PageBytes;
            std::vector<std::uint8_t> buffer(static_cast<std::size_t>(Chunk));
            std::array<Histogram, RunSectors> features{};
            std::array<std::uint16_t, RunSectors> distances{};
            Histogram before{};
            for (std::int64_t at = 0; at < m_sectors * 512 && !failed; at += Chunk) {
                const std::int64_t part = std::min(Chunk, m_sectors * 512 - at);
                members[m]->read(start + at,
                                 std::span(buffer).first(static_cast<std::size_t>(part)));
                const auto count = static_cast<std::size_t>(part / 512);
                for (std::size_t first = 0; first < count; first += RunSectors) {
                    const std::size_t inRun = std::min(RunSectors, count - first);
                    const std::size_t sector = static_cast<std::size_t>(at / 512) + first;
                    Run& r = runs[sector / RunSectors];
                    for (std::size_t k = 0; k < inRun; ++k) {
                        features[k] = histogram(buffer.data() + (first + k) * 512);
                        const bool flatHere = isFlat(features[k]);
                        if (flatHere)
                            r.flat |= std::uint64_t{1} << k;
                        distances[k] = NoDistance;
                        if (sector + k > 0 && (!isFlat(before) || !flatHere)) {
                            const int d = distance(before, features[k]);
                            distances[k] = static_cast<std::uint16_t>(d);
                            const auto alignment = static_cast<std::size_t>(
                                ((m_start + static_cast<std::int64_t>(sector + k) * 512) % 65536) /
                                512);
                            Sums& own = sums[m];
                            own.classSum[alignment] += d;
                            ++own.classCount[alignment];
                            own.sum += d;
                            own.squares += std::int64_t{d} * d;
                            ++own.count;
                        }
                        before = features[k];
                    }
                    RunWriter writer(packed.data());
                    // In two halves where a change of the data within the
                    // run (the end of a file) widens every spread.
                    const std::size_t half = RunSectors / 2;
                    const bool split =
                        inRun > half &&
                        Spread(features.data(), half).bytes(half) +
                                Spread(features.data() + half, inRun - half).bytes(inRun - half) <
                            Spread(features.data(), inRun).bytes(inRun);
                    std::size_t secondAt = 0;
                    if (split) {
                        packFeatures(features.data(), half, writer);
                        secondAt = writer.size();
                        packFeatures(features.data() + half, inRun - half, writer);
                    } else {
                        packFeatures(features.data(), inRun, writer);
                    }
                    const std::size_t distancesAt = writer.size();
                    packDistances(distances.data(), inRun, writer);
                    writer.byte(0); // for readBits
                    writer.byte(0);
                    const std::size_t size = writer.size();
                    // Pages of one size: a vector grown to its end would
                    // leave every size it had behind in its thread's heap.
                    if (used + size > PageBytes) {
                        pages.push_back(std::make_unique<std::uint8_t[]>(PageBytes));
                        used = 0;
                    }
                    std::copy_n(packed.begin(), size, pages.back().get() + used);
                    const std::size_t where = (pages.size() - 1) * PageBytes + used;
                    r.features = static_cast<std::uint32_t>(where);
                    r.distances = static_cast<std::uint32_t>(where + distancesAt);
                    r.second = split ? static_cast<std::uint32_t>(where + secondAt) : 0;
                    used += size - 2;
                }
                done += part;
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
    Sums all;
    for (const Sums& own : sums) {
        all.sum += own.sum;
        all.squares += own.squares;
        all.count += own.count;
        for (std::size_t c = 0; c < 128; ++c) {
            all.classSum[c] += own.classSum[c];
            all.classCount[c] += own.classCount[c];
        }
    }
    const std::int64_t count = all.count;
    const std::array<std::int64_t, 128>& classSum = all.classSum;
    const std::array<std::int64_t, 128>& classCount = all.classCount;
    if (count > 1) {
        m_mean = static_cast<double>(all.sum) / static_cast<double>(count);
        m_deviation = std::sqrt(std::max(
            static_cast<double>(all.squares) / static_cast<double>(count) - m_mean * m_mean, 1.0));
    }
    for (std::size_t c = 0; c < 128; ++c)
        m_alignedMean[c] = classCount[c] > 0 ? static_cast<double>(classSum[c]) /
                                                   static_cast<double>(classCount[c])
                                             : m_mean;
}

Continuity::Histogram Continuity::feature(std::size_t member, std::int64_t sector) const
{
    const Run& r = run(member, sector);
    const std::size_t k = static_cast<std::size_t>(sector) % RunSectors;
    if (r.second != 0 && k >= RunSectors / 2)
        return unpackFeature(packed(member, r.second), k - RunSectors / 2);
    return unpackFeature(packed(member, r.features), k);
}

std::uint16_t Continuity::selfDistance(std::size_t member, std::int64_t sector) const
{
    return unpackDistance(packed(member, run(member, sector).distances),
                          static_cast<std::size_t>(sector) % RunSectors);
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

Continuity::Pass Continuity::countVotes(std::int64_t blockSize, std::int64_t phase, int limit,
                                        bool withinRows) const
{
    // Boundaries with a whole block before them in the region.
    const std::int64_t lowest = m_start + blockSize;
    const std::int64_t first = lowest + (((phase - lowest) % blockSize) + blockSize) % blockSize;
    const std::int64_t end = m_start + m_sectors * 512;
    const std::int64_t available = first < end ? (end - 1 - first) / blockSize + 1 : 0;
    // Spread the boundaries looked at over the whole region.
    const std::int64_t step = std::max<std::int64_t>(1, available / std::max(limit, 1));
    Pass pass;
    pass.first = first;
    pass.spacing = step * blockSize;
    pass.boundaries = static_cast<int>((available + step - 1) / step);
    // The boundaries in pieces, a few for each thread; each piece's votes
    // in a list of its own, joined in the pieces' order.
    const auto boundaries = static_cast<std::size_t>(pass.boundaries);
    // A piece is worth a thread from about 2^18 comparisons of an end with
    // a start on: a few members' passes take less than starting threads,
    // which on a busy machine may wait long for their turn.
    const std::size_t n = m_members;
    const std::size_t pieces = std::min(
        {boundaries, scoringThreads() * 4, std::max<std::size_t>(1, boundaries * n * 2 * n >> 18)});
    std::vector<std::vector<PackedVote>> found(pieces);
    forEachIndex(pieces, [&](std::size_t piece) {
        std::vector<Histogram> ends(n), nexts(n), starts(n);
        std::vector<bool> flatEnd(n);
        for (std::size_t b = boundaries * piece / pieces; b < boundaries * (piece + 1) / pieces;
             ++b) {
            const std::int64_t p = first + static_cast<std::int64_t>(b) * pass.spacing;
            const std::int64_t s = (p - m_start) / 512;
            const std::int64_t blockStart = s - blockSize / 512;
            for (std::size_t m = 0; m < n; ++m) {
                flatEnd[m] = flat(m, s - 1);
                if (!flatEnd[m])
                    ends[m] = feature(m, s - 1);
                if (!withinRows)
                    nexts[m] = feature(m, s);
                starts[m] = feature(m, blockStart);
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (flatEnd[i])
                    continue;
                // Every start that may continue the block is a candidate of
                // its own: the next stripe's block on any member (on its
                // own: the block that does not continue it), and the same
                // stripe's block on another. Taking each member's nearer of
                // its two starts would favour the other members on data that
                // continues nowhere.
                int best = std::numeric_limits<int>::max();
                int second = best;
                std::size_t bestMember = 0;
                bool bestSame = false;
                auto consider = [&](std::size_t member, const Histogram& start, bool sameStripe) {
                    const int d = distance(ends[i], start);
                    if (d < best) {
                        second = best;
                        best = d;
                        bestMember = member;
                        bestSame = sameStripe;
                    } else if (d < second) {
                        second = d;
                    }
                };
                for (std::size_t j = 0; j < n; ++j) {
                    if (!withinRows)
                        consider(j, nexts[j], false);
                    if (j != i)
                        consider(j, starts[j], true);
                }
                if (best <= MaxDistance && second - best >= MinMargin)
                    found[piece].push_back(PackedVote{
                        static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(i),
                        static_cast<std::uint32_t>(bestMember) | (bestSame ? SameStripeBit : 0)});
            }
        }
    });
    std::size_t total = 0;
    for (const auto& part : found)
        total += part.size();
    pass.votes.reserve(total);
    for (const auto& part : found)
        pass.votes.insert(pass.votes.end(), part.begin(), part.end());
    return pass;
}

std::shared_ptr<const Continuity::Pass> Continuity::pass(std::int64_t blockSize, std::int64_t phase,
                                                         int limit, bool withinRows) const
{
    const PassKey key{blockSize, phase, limit, withinRows};
    std::promise<std::shared_ptr<const Pass>> promise;
    {
        std::unique_lock lock(m_passMutex);
        if (const auto it = m_passes.find(key); it != m_passes.end()) {
            const auto kept = it->second.pass;
            lock.unlock();
            return kept.get();
        }
        m_passes.emplace(key, KeptPass{promise.get_future().share(), 0});
    }
    std::shared_ptr<const Pass> counted;
    try {
        counted = std::make_shared<const Pass>(countVotes(blockSize, phase, limit, withinRows));
    } catch (...) {
        promise.set_exception(std::current_exception());
        const std::lock_guard lock(m_passMutex);
        m_passes.erase(key);
        throw;
    }
    promise.set_value(counted);
    const std::lock_guard lock(m_passMutex);
    const std::size_t bytes = counted->votes.size() * sizeof(PackedVote) + sizeof(Pass);
    m_passes.at(key).bytes = bytes;
    m_passBytes += bytes;
    m_passOrder.push_back(key);
    // The oldest go first: candidates are confirmed in the order they were
    // found, block size by block size.
    while (m_passBytes > PassBytes && m_passOrder.front() != key) {
        const auto old = m_passes.find(m_passOrder.front());
        m_passBytes -= old->second.bytes;
        m_passes.erase(old);
        m_passOrder.pop_front();
    }
    return counted;
}

Tally Continuity::tally(std::int64_t blockSize, std::int64_t phase, int limit,
                        bool withinRows) const
{
    const std::shared_ptr<const Pass> counted = pass(blockSize, phase, limit, withinRows);
    Tally t;
    t.members = m_members;
    t.counts.assign(m_members * m_members, 0);
    t.boundaries = counted->boundaries;
    for (const PackedVote& v : counted->votes) {
        const std::uint32_t to = v.to & ~SameStripeBit;
        t.counts[v.from * m_members + to] += to == v.from ? SelfWeight : 1;
    }
    return t;
}

std::vector<Vote> Continuity::votes(std::int64_t blockSize, std::int64_t phase, int limit) const
{
    const std::shared_ptr<const Pass> counted = pass(blockSize, phase, limit, false);
    std::vector<Vote> all;
    all.reserve(counted->votes.size());
    for (const PackedVote& v : counted->votes)
        all.push_back(
            Vote{counted->first + static_cast<std::int64_t>(v.boundary) * counted->spacing, v.from,
                 v.to & ~SameStripeBit, (v.to & SameStripeBit) != 0});
    return all;
}

// Each row adds its strongest link to another member and subtracts everything else, self votes
// included: a row of 4 self votes, 30 and 2 gives 30 - 6 = 24. Two rows may pick the same
// successor here, which bestCycle rules out.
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

// Needs at least one member. The cycle is fixed to begin at member 0, which loses nothing since a
// cycle can be entered anywhere, and leaves 2^(n-1) subsets instead of 2^n: with 16 members, 32768
// * 16 states.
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
        // Adding a member sets a new bit, so every transition leads to a larger mask and each
        // state is final when the ascending loop reaches it.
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
            // The closing link back to member 0 is added only here; a path that is best without it
            // may lose with it.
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
            // The walk goes backwards from the last member. `from` is indexed by the mask that
            // still includes j, so it must be read before the bit of j is cleared.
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
        // next == n means none is chosen yet, so the first unused member is taken even with no
        // votes and every step places one; ties go to the lower index.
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
