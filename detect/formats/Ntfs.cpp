/*
 * Recognises NTFS volumes and checks that their MFT lies where the boot sector points. `check`
 * accepts the sector by its signature and the text at offset 3, then `run` works out the cluster
 * and record sizes, locates the MFT and its mirror, and reads records in batches. `recordHolds`
 * decides for a record that starts with "FILE" whether it is whole and in its place, and stretches
 * of good ones are confirmed together. Bad records and a differing mirror count against the volume
 * but do not make `run` return false.
 */
#include "detect/Format.h"

#include <algorithm>

namespace quill::detect {
namespace {

struct NtfsCheck : Check {
    bool run(std::int64_t base, Bytes boot);
    // Whether MFT record `r` is whole and carries its own number; counts
    // `bad` for a numbered record that is not.
    static bool recordHolds(Bytes r, std::int64_t number, std::int64_t recordSize,
                            std::int64_t& bad);
};

bool NtfsCheck::recordHolds(Bytes r, std::int64_t number, std::int64_t recordSize,
                            std::int64_t& badRecords)
{
    const std::size_t usa = le16(r, 4);
    const std::size_t count = le16(r, 6);
    // The update sequence array cannot start before 0x30, since the record number occupies 0x2C to
    // 0x2F. It holds one check value plus one word per 512 bytes, so a 1024-byte record needs a
    // count of 3.
    bool ok = usa >= 0x30 && usa + 2 * count <= r.size() &&
              count == static_cast<std::size_t>(recordSize / 512 + 1) &&
              le32(r, 0x2C) == static_cast<std::uint32_t>(number);
    // Each 512-byte piece ends in the check value while on disk: for 1024 bytes, the words at 510
    // and 1022. A piece from elsewhere is likely to break this.
    for (std::size_t k = 1; ok && k < count; ++k)
        ok = le16(r, k * 512 - 2) == le16(r, usa);
    // Formatting leaves some reserved records numbered 0: they show nothing
    // either way.
    if (!ok && le32(r, 0x2C) != 0)
        ++badRecords;
    return ok;
}

bool NtfsCheck::run(std::int64_t base, Bytes boot)
{
    const std::int64_t bps = le16(boot, 11);
    const std::uint8_t spcRaw = boot[13];
    // Above 0x80 the count is a power of two; no cluster is above 2 MiB.
    if (spcRaw > 0x80 && 256 - spcRaw > 12)
        return false;
    // For example, 0xF4 is 244, which gives 1 << 12 = 4096 sectors, or 2 MiB at 512 bytes each.
    const std::int64_t spc = spcRaw <= 0x80 ? spcRaw : std::int64_t{1} << (256 - spcRaw);
    const std::int64_t cluster = bps * spc;
    const auto perRecord = static_cast<std::int8_t>(boot[64]);
    // A negative byte is a power of two: 0xF6 is -10, hence 1024-byte records. The cap at 20 keeps
    // the shift in range, and a size that large is refused below.
    const std::int64_t recordSize =
        perRecord > 0 ? perRecord * cluster : std::int64_t{1} << std::min(-perRecord, 20);
    const std::int64_t mft = positionOf(base, le64(boot, 48), cluster, v.size());
    const std::int64_t mirror = positionOf(base, le64(boot, 56), cluster, v.size());
    if (cluster <= 0 || recordSize < 256 || recordSize > 65536 || mft <= base || mft >= v.size())
        return false;
    out.evidence.push_back("NTFS boot sector at " + v.placeText(base));

    constexpr std::int64_t MaxRecords = 8192;
    constexpr std::int64_t Batch = 256;
    RunsByMember runs;
    std::int64_t goodRecords = 0, badRecords = 0, runStart = -1, quiet = 0;
    std::int64_t lastGood = -1;
    // Ends early after 64 records in a row without "FILE". The signature alone restarts `quiet`,
    // even on a record that does not hold.
    for (std::int64_t first = 0; first < MaxRecords && quiet < 64; first += Batch) {
        const Buffer batch = v.read(mft + first * recordSize, Batch * recordSize);
        for (std::int64_t i = 0; i < Batch && quiet < 64; ++i) {
            const std::int64_t number = first + i;
            const Bytes r(batch.data() + i * recordSize, static_cast<std::size_t>(recordSize));
            bool ok = false;
            if (hasText(r, 0, "FILE")) {
                ok = recordHolds(r, number, recordSize, badRecords);
                quiet = 0;
            } else {
                ++quiet;
            }
            const std::int64_t at = mft + number * recordSize;
            if (ok) {
                ++goodRecords;
                ++out.good;
                runs.add(number, v.memberAt(at));
                if (runStart < 0)
                    runStart = at;
                lastGood = number;
            } else if (runStart >= 0) {
                v.confirm(runStart, at - runStart);
                runStart = -1;
            }
        }
    }
    // A run can be open here only if the last record examined held, as 64 quiet ones would have
    // closed it.
    if (runStart >= 0)
        v.confirm(runStart, mft + (lastGood + 1) * recordSize - runStart);
    out.bad += static_cast<int>(badRecords);
    if (goodRecords > 0) {
        out.evidence.push_back(std::to_string(goodRecords) +
                               " MFT records each carry their own number, from " +
                               v.placeText(mft));
        if (const std::string text = runs.text(v, "MFT records"); !text.empty())
            out.evidence.push_back(text);
    }
    if (badRecords > 0)
        out.problems.push_back(std::to_string(badRecords) + " MFT records out of place");
    // $MFTMirr holds copies of the first four records.
    if (mirror > base && mirror < v.size()) {
        const Buffer a = v.read(mft, 4 * recordSize);
        const Buffer b = v.read(mirror, 4 * recordSize);
        // Without the "FILE" test two equal blank areas would pass as a mirror.
        if (a == b && hasText(a, 0, "FILE")) {
            good(mirror, 4 * recordSize);
            out.evidence.push_back("$MFTMirr at " + v.placeText(mirror) +
                                   " repeats the first MFT records");
        } else {
            bad();
        }
    }
    return true;
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (hasText(s, 3, "NTFS    ") && hasBootSignature(s) && plausibleBpb(s))
        found.push_back({"NTFS boot sector", 0, 4, true});
}

bool check(Check& c, std::int64_t base)
{
    const Buffer boot = c.v.read(base, 512);
    if (!hasBootSignature(boot) || !hasText(boot, 3, "NTFS    "))
        return false;
    return NtfsCheck{c}.run(base, boot);
}

} // namespace

extern const Format NtfsFormat{"NTFS", false, anchors, check};

} // namespace quill::detect
