/*
 * Judges a joined volume by trying the known formats on it and collecting their findings in one
 * Verdict. Partition tables are tried at byte 0 first, then file systems, and the first format
 * that accepts ends the search. The other functions are tools for such checks: they test files by
 * inflating them, compute positions within bounds and word the evidence.
 */
#include "detect/Checks.h"

#include "detect/Format.h"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace quill::detect {
namespace {

constexpr std::size_t InflatedBytes = 1 << 20;

std::string range(std::int64_t first, std::int64_t last)
{
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

} // namespace

// True means one gzip stream that ends exactly with the data, false a damaged or cut one, empty
// input included. No value means undecided: bytes follow the stream, or the output passed
// InflatedBytes before its end.
std::optional<bool> wholeGzip(Bytes data)
{
    struct Stream {
        z_stream z{};
        Stream()
        {
            // Adding 16 to the window bits makes zlib accept a gzip header and trailer only, and
            // check the trailer's CRC and length.
            if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
                throw std::bad_alloc();
        }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        ~Stream() { inflateEnd(&z); }
    } stream;
    z_stream& z = stream.z;
    // zlib declares its input pointer without const, but inflate does not write through it.
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    for (;;) {
        std::uint8_t scratch[16384];
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_STREAM_END)
            return z.avail_in == 0 ? std::optional<bool>(true) : std::nullopt;
        // Tested before the error below, so a stream that fails after this much output is
        // undecided, not broken.
        if (z.total_out > InflatedBytes)
            return std::nullopt;
        // Each round takes input or gives output; with neither the stream
        // is cut short.
        if (status != Z_OK || (z.avail_in == 0 && z.avail_out > 0))
            return false;
    }
}

// A broken file weighs as many bad marks as it has sectors, rounded up: 1300 bytes count 3, and an
// empty file still counts 1.
void countBrokenFile(Check& check, std::int64_t bytes)
{
    check.out.bad += static_cast<int>(std::clamp<std::int64_t>((bytes + 511) / 512, 1, 1 << 20));
}

void checkGzipFiles(Check& check, const std::vector<FileExtents>& files, std::size_t keep,
                    std::int64_t budget, const std::string& what)
{
    keep = std::min(files.size(), keep);
    int found = 0, broken = 0;
    // The budget is checked between files only, so the last file read may overrun it.
    for (std::size_t k = 0; k < keep && budget > 0; ++k) {
        // Spreads the sample over the whole list: 4 of 10 files are numbers 0, 2, 5 and 7.
        const FileExtents& file = files[k * files.size() / keep];
        Buffer data;
        for (const auto& [at, length] : file) {
            const Buffer part = check.v.read(at, length);
            data.insert(data.end(), part.begin(), part.end());
            budget -= length;
        }
        const std::optional<bool> whole = wholeGzip(data);
        if (!whole)
            continue;
        if (*whole) {
            ++found;
            ++check.out.good;
            for (const auto& [at, length] : file)
                check.v.confirm(at, length);
        } else {
            ++broken;
            std::int64_t bytes = 0;
            for (const auto& extent : file)
                bytes += extent.second;
            countBrokenFile(check, bytes);
        }
    }
    if (found > 0)
        check.out.evidence.push_back(std::to_string(found) + " gzip files inflate whole where " +
                                     what + " put them");
    if (broken > 0)
        check.out.problems.push_back(std::to_string(broken) + " gzip files do not inflate where " +
                                     what + " put them");
}

// Dividing the room left, instead of multiplying first, keeps a huge count from overflowing. With
// base 1000, unit 4096 and limit 10000, count 2 gives 9192 and count 3 gives -1.
std::int64_t positionOf(std::int64_t base, std::uint64_t count, std::int64_t unit,
                        std::int64_t limit)
{
    if (unit <= 0 || base < 0 || base > limit ||
        count > static_cast<std::uint64_t>((limit - base) / unit))
        return -1;
    return base + static_cast<std::int64_t>(count) * unit;
}

// Numbers must come in ascending order, since a run's end is simply overwritten: 5 and 6 on one
// member, then 7 on another, make the runs 5-6 and 7.
void RunsByMember::add(std::int64_t number, std::size_t member)
{
    if (!m_runs.empty() && m_runs.back().member == member)
        m_runs.back().last = number;
    else if (m_runs.size() < 8)
        m_runs.push_back(Run{number, number, member});
}

std::string RunsByMember::text(const Volume& v, const std::string& what) const
{
    // A single run shows no passage from one member to another, so there is nothing to tell.
    if (m_runs.size() < 2)
        return {};
    const Run& a = m_runs[0];
    const Run& b = m_runs[1];
    std::string s = what + " " + range(a.first, a.last) + " on " + v.memberName(a.member) +
                    " continue with " + range(b.first, b.last) + " on " + v.memberName(b.member);
    if (m_runs.size() > 2)
        s += ", then " + range(m_runs[2].first, m_runs[2].last) + " on " +
             v.memberName(m_runs[2].member);
    return s;
}

bool Check::fileSystemAt(std::int64_t base, const std::string& where)
{
    const std::size_t before = out.evidence.size();
    for (const Format& format : formats()) {
        if (format.partitionTable || !format.check(*this, base))
            continue;
        // The place is appended to the first evidence line added during this call; lines from
        // before it stay as they are.
        if (!where.empty() && before < out.evidence.size())
            out.evidence[before] += " (" + where + ")";
        return true;
    }
    return false;
}

// All attempts share one verdict, so whatever a rejected format has counted stays in it.
Verdict checkVolume(Volume& volume)
{
    Verdict verdict;
    Check check{volume, verdict};
    for (const Format& format : formats())
        if (format.partitionTable && format.check(check, 0)) {
            verdict.anchored = true;
            return verdict;
        }
    verdict.anchored = check.fileSystemAt(0, {});
    return verdict;
}

} // namespace quill::detect
