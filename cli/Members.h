#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quill::cli {

// Sizes of the member images in reading order, as the engine measures them
// (-1 for a name that cannot be found), and what a join of them writes.
class Members {
public:
    Members(std::vector<std::string> images, std::int64_t blockSize);

    // Bytes the join has written after its first `stripes` stripes: every
    // image gives whole blocks until it runs out.
    std::int64_t bytesAfter(std::int64_t stripes) const;
    // Bytes of the whole join; the first image sets the stripe count.
    std::int64_t bytesInAll() const { return bytesAfter(m_stripeCount); }

    // One line for every later image that is shorter or longer than the
    // first, saying which of its bytes the output will lack or leave out.
    std::vector<std::string> lengthWarnings() const;

private:
    std::vector<std::string> m_images;
    std::vector<std::int64_t> m_sizes;
    std::int64_t m_blockSize;
    std::int64_t m_stripeCount;
};

} // namespace quill::cli
