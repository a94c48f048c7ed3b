/*
 * Searches the head of each member for structures that mark the start of a volume, and turns the
 * matches into anchors that tie a volume position to a place on a member. The scan moves through
 * all members in step, up to 1 MiB at a time: threads read and test the sectors, then the calling
 * thread gathers the matches, passes the same buffers on as rows and can test their XOR as one
 * more member. The buffers are reused, so a stretch is finished before the next one begins.
 */
#include "detect/Anchors.h"

#include "detect/Format.h"
#include "join/layout/RowCode.h"

#include <algorithm>
#include <future>
#include <utility>

namespace quill::detect {

// Every format is asked, so one sector can yield several anchors; among boot sector matches the
// first one in the order of formats() is kept.
std::vector<Anchor> anchorsInSector(Bytes s, std::size_t member, std::int64_t position)
{
    std::vector<SectorAnchor> inSector;
    std::vector<Anchor> found;
    bool bootSector = false;
    for (const Format& format : formats()) {
        inSector.clear();
        format.anchors(s, inSector);
        for (const SectorAnchor& anchor : inSector) {
            // A sector is the boot sector of one format at most.
            if (anchor.bootSector && std::exchange(bootSector, true))
                continue;
            found.push_back(Anchor{anchor.what, anchor.volumePosition, member, position,
                                   anchor.strength, format.partitionTable});
        }
    }
    return found;
}

// Anchors come out stretch by stretch, within a stretch by member and then by position, those of
// the XOR last under index n. With no members the loop never runs and the result is empty.
std::vector<Anchor> findAnchors(const std::vector<const MemberSource*>& members,
                                const std::function<void(std::int64_t)>& progress,
                                RowEvidence* rows, bool scanMissing)
{
    constexpr std::int64_t Chunk = 1 << 20;
    const std::size_t n = members.size();
    std::vector<std::vector<std::uint8_t>> buffers(n,
                                                   std::vector<std::uint8_t>(std::size_t{Chunk}));
    std::vector<std::vector<Anchor>> found(n);
    std::vector<std::int64_t> limits(n);
    std::int64_t end = 0;
    for (std::size_t m = 0; m < n; ++m) {
        limits[m] = std::min(members[m]->size(), AnchorScanBytes);
        end = std::max(end, limits[m]);
    }
    std::vector<Anchor> anchors;
    std::int64_t scanned = 0;
    std::vector<std::span<const std::uint8_t>> bytes(n);
    std::vector<std::uint8_t> missingBuffer(scanMissing ? std::size_t{Chunk} : 0);
    // The same stretch of every member at once, each member read on a
    // thread of its own: the rows the members share are compared as they
    // go by, and a slow member does not hold up the scan of the others.
    for (std::int64_t at = 0; at < end;) {
        std::vector<std::int64_t> lengths(n, 0);
        std::int64_t next = end;
        for (std::size_t m = 0; m < n; ++m) {
            if (at >= limits[m])
                continue;
            const std::int64_t data = members[m]->dataFrom(at) / 512 * 512;
            const std::int64_t stop = std::min(at + Chunk, limits[m]);
            // For example, at 0 a dataFrom of 5000000 rounds down to 4999680, and the member asks
            // to resume at 4194304, the start of the chunk holding that byte.
            if (data >= stop) {
                // A hole: nothing to find until the chunk that holds data.
                const std::int64_t resume =
                    data >= limits[m] ? end : std::max(at + Chunk, data / Chunk * Chunk);
                // The smallest wish wins: a hole is skipped only as far as no other member needs
                // reading.
                next = std::min(next, resume);
                continue;
            }
            lengths[m] = stop - at;
            next = std::min(next, at + Chunk);
        }
        std::vector<std::future<void>> work;
        for (std::size_t m = 0; m < n; ++m) {
            if (lengths[m] == 0)
                continue;
            // The loop changes m while the thread runs, so it is captured by value. Each thread
            // writes only its own buffers[m] and found[m], which needs no lock.
            work.push_back(std::async(std::launch::async, [&, m] {
                const auto length = static_cast<std::size_t>(lengths[m]);
                members[m]->read(at, std::span(buffers[m]).first(length));
                for (std::size_t sector = 0; sector + 512 <= length; sector += 512) {
                    const Bytes s(buffers[m].data() + sector, 512);
                    for (Anchor& anchor :
                         anchorsInSector(s, m, at + static_cast<std::int64_t>(sector)))
                        found[m].push_back(std::move(anchor));
                }
            }));
        }
        // Every read ends before the first failure is passed on.
        for (auto& w : work)
            w.wait();
        for (auto& w : work)
            w.get();
        for (std::size_t m = 0; m < n; ++m) {
            // Skipped holes count as scanned, so the progress still ends at the sum of the limits.
            if (lengths[m] == 0 && at < limits[m])
                scanned += std::min(next, limits[m]) - at;
            // A member in a hole or past its limit gets an empty span, which leaves the XOR below
            // unchanged, just as zeros would.
            bytes[m] = std::span<const std::uint8_t>(buffers[m])
                           .first(static_cast<std::size_t>(lengths[m]));
            scanned += lengths[m];
            for (Anchor& anchor : found[m])
                anchors.push_back(std::move(anchor));
            found[m].clear();
        }
        if (rows != nullptr)
            rows->add(at, bytes);
        if (scanMissing) {
            // The row's XOR over the members given is the missing member's
            // block: its anchors are found there.
            std::fill(missingBuffer.begin(), missingBuffer.end(), 0);
            std::size_t length = 0;
            for (const auto& b : bytes) {
                // The buffer is both source and target, so the XOR builds up member by member.
                const void* const both[] = {missingBuffer.data(), b.data()};
                join::xorOf(both, missingBuffer.data(), b.size());
                length = std::max(length, b.size());
            }
            for (std::size_t sector = 0; sector + 512 <= length; sector += 512)
                for (Anchor& anchor : anchorsInSector(Bytes(missingBuffer.data() + sector, 512), n,
                                                      at + static_cast<std::int64_t>(sector)))
                    anchors.push_back(std::move(anchor));
        }
        progress(scanned);
        at = next;
    }
    return anchors;
}

} // namespace quill::detect
