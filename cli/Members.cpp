/*
 * Measures the member images once, at construction, and works out from those sizes how many bytes
 * a join gives and where a later image differs in length from the first. The first image alone
 * sets the stripe count, so the order of the list matters.
 */
#include "cli/Members.h"

#include "join/Join.h"

#include <algorithm>
#include <utility>

namespace quill::cli {

Members::Members(std::vector<std::string> images, std::int64_t blockSize)
    : m_images(std::move(images)), m_blockSize(blockSize)
{
    m_sizes.reserve(m_images.size());
    for (const std::string& image : m_images)
        m_sizes.push_back(join::imageSize(image));
    // front() is undefined on an empty vector, so an empty list gets 0 stripes here.
    m_stripeCount = m_sizes.empty() ? 0 : join::stripeCount(m_sizes.front(), m_blockSize);
}

std::int64_t Members::bytesAfter(std::int64_t stripes) const
{
    const std::int64_t reach = stripes * m_blockSize;
    std::int64_t bytes = 0;
    // Blocks of 100 and 2 stripes make a reach of 200: sizes 250, 150 and -1 give 200 + 150 + 0 =
    // 350.
    for (const std::int64_t size : m_sizes)
        bytes += std::clamp<std::int64_t>(size, 0, reach);
    return bytes;
}

std::vector<std::string> Members::lengthWarnings() const
{
    std::vector<std::string> warnings;
    if (m_sizes.empty() || m_sizes.front() < 0)
        return warnings;
    const std::int64_t first = m_sizes.front();
    // The last stripe takes whole blocks, so a later image is read up to
    // here even where the first image ends inside that block.
    const std::int64_t reach = m_stripeCount * m_blockSize;
    for (std::size_t i = 1; i < m_sizes.size(); ++i) {
        const std::int64_t size = m_sizes[i];
        // A missing image is the engine's to report, with its own message.
        if (size < 0 || size == first)
            continue;
        // With a first image of 250 and a reach of 300, a size of 240 lacks bytes 240 to 249, 280
        // is taken whole, and 320 has 300 to 319 ignored.
        std::string line = "\"" + m_images[i] + "\" is " + (size < first ? "shorter" : "longer") +
                           " than the first image (" + std::to_string(size) + " bytes, not " +
                           std::to_string(first) + "): ";
        if (size < first)
            line += "the output will lack its bytes " + std::to_string(size) + " to " +
                    std::to_string(first - 1) + " (" + std::to_string(first - size) + " bytes)";
        else if (size > reach)
            line += "its bytes " + std::to_string(reach) + " to " + std::to_string(size - 1) +
                    " (" + std::to_string(size - reach) + " bytes) will be ignored";
        else
            line += "the last stripe still takes all of it";
        warnings.push_back(std::move(line));
    }
    return warnings;
}

} // namespace quill::cli
