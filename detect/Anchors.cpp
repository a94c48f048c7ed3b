#include "detect/Anchors.h"

#include "detect/Format.h"

#include <algorithm>
#include <utility>

namespace quill::detect {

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
            found.push_back(
                Anchor{anchor.what, anchor.volumePosition, member, position, anchor.strength});
        }
    }
    return found;
}

std::vector<Anchor> findAnchors(const std::vector<const MemberSource*>& members,
                                const std::function<void(std::int64_t)>& progress)
{
    constexpr std::int64_t Chunk = 1 << 20;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(Chunk));
    std::vector<Anchor> anchors;
    std::int64_t scanned = 0;
    for (std::size_t m = 0; m < members.size(); ++m) {
        const std::int64_t limit = std::min(members[m]->size(), AnchorScanBytes);
        for (std::int64_t at = 0; at < limit; at += Chunk) {
            const std::int64_t data = members[m]->dataFrom(at) / 512 * 512;
            if (data >= std::min(at + Chunk, limit)) {
                // A hole: nothing to find; skip to the chunk that holds data.
                const std::int64_t next = std::min(limit, data / Chunk * Chunk);
                scanned += next - at;
                progress(scanned);
                if (next >= limit)
                    break;
                at = next - Chunk; // the loop steps on to `next`
                continue;
            }
            const std::int64_t length = std::min(Chunk, limit - at);
            members[m]->read(at, std::span(buffer).first(static_cast<std::size_t>(length)));
            for (std::int64_t sector = 0; sector + 512 <= length; sector += 512) {
                const Bytes s(buffer.data() + sector, 512);
                for (Anchor& anchor : anchorsInSector(s, m, at + sector))
                    anchors.push_back(std::move(anchor));
            }
            scanned += length;
            progress(scanned);
        }
    }
    return anchors;
}

} // namespace quill::detect
