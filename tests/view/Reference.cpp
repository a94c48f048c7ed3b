/*
 * Makes the member images a view is tested on and reads a view back in two ways, by plain reads
 * and piece by piece. Sizes from the layout table pass through makeMembers() and writeMembers(),
 * so the same bytes lie in memory for a reference join and on disk for the view. What readView()
 * or readPieces() returns can be compared with slice() of the expected bytes, which stops at their
 * end. Nothing is kept between calls: a member's bytes depend on its size and number alone.
 */
#include "Reference.h"

#include "tests/support/ReferenceParity.h"

#include <algorithm>
#include <fstream>
#include <string>

#include <unistd.h>
#include <stdexcept>

namespace quill::view::test {

// The sizes are picked for where members end. 10 * K + 100 is 20 blocks of 512 with 100 bytes
// over; 5000 and 4700 both hold 9 whole blocks of 512, with 392 and 92 bytes left for the last
// stripe. A size of 1000 under an offset of 2048 is a member that ends before its data begins.
// Each `what` is made into a test name, so no two may be alike.
std::vector<LayoutCase> layoutCases()
{
    constexpr std::size_t K = 1024;
    constexpr std::size_t M = 1024 * K;
    return {
        {"512 two members whole blocks", 512, {64 * K, 64 * K}},
        {"512 three members part block", 512, {10 * K + 100, 10 * K + 100, 10 * K + 100}},
        {"4K six members",
         4 * K,
         {200 * K + 1, 200 * K + 1, 200 * K + 1, 200 * K + 1, 200 * K + 1, 200 * K + 1}},
        {"64K four members", 64 * K, {1 * M + 3 * K, 1 * M + 3 * K, 1 * M + 3 * K, 1 * M + 3 * K}},
        {"1M two members", 1 * M, {3 * M + 512, 3 * M + 512}},
        {"1M five members", 1 * M, {2 * M, 2 * M, 2 * M, 2 * M, 2 * M}},
        {"512 offset", 512, {32 * K, 32 * K, 32 * K}, 1536},
        {"64K offset not a block multiple", 64 * K, {300 * K, 300 * K}, 12345},
        {"second member shorter", 4 * K, {100 * K, 61 * K + 7, 100 * K}},
        {"last member shorter in the last stripe", 512, {5000, 5000, 4700}},
        {"later member longer", 4 * K, {50 * K + 10, 90 * K, 50 * K + 10}},
        {"later member longer in the last stripe only", 4 * K, {50 * K + 10, 50 * K + 3000}},
        {"member empty", 512, {8 * K, 0, 8 * K}},
        {"shorter member with offset", 1 * M, {3 * M, 2 * M + 5, 3 * M}, 4096},
        {"member ends inside the offset", 512, {20 * K, 1000, 20 * K, 20 * K}, 2048},
        {"first member ends inside the offset", 512, {1000, 20 * K}, 2048},
    };
}

Bytes memberBytes(std::size_t size, unsigned member)
{
    Bytes bytes(size);
    // The member number sets the start, plus one so that member 0 does not start from zero. The
    // arithmetic is meant to wrap at 32 bits.
    std::uint32_t state = (member + 1) * 2654435761u;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat soon: the lowest
        // byte would come round every 256 steps, and blocks of 512 would then look alike.
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

std::vector<Bytes> makeMembers(const std::vector<std::size_t>& sizes)
{
    std::vector<Bytes> members;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The index picks the sequence, so members of equal size still differ.
        members.push_back(memberBytes(sizes[i], static_cast<unsigned>(i)));
    }
    return members;
}

std::vector<std::string> writeMembers(const std::string& folder, const std::vector<Bytes>& members)
{
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < members.size(); ++i) {
        paths.push_back(folder + "/member" + std::to_string(i) + ".img");
        std::ofstream out(paths.back(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(members[i].data()),
                  static_cast<std::streamsize>(members[i].size()));
        // The stream buffers, so a full disk may show only at the flush. A failed open or write
        // also leaves the stream failed and is caught here. An empty member still gets its empty
        // file.
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + paths.back());
        }
    }
    return paths;
}

std::string describe(const ParityCase& parity)
{
    return quill::test::parityRotations()[parity.rotation].first + " " +
           std::to_string(parity.members) + " members";
}

std::size_t holderOf(const std::vector<Bytes>& members, const Bytes& volume, std::size_t blockSize,
                     std::size_t offset, std::size_t row, std::size_t index)
{
    // One block of each row is parity and is not in the volume. With 4 members and blocks of 512 a
    // row gives 1536 bytes, so row 2, index 1 begins at volume byte 3584, while every member's
    // block of that row begins at offset + 1024.
    const std::size_t rowBytes = (members.size() - 1) * blockSize;
    const auto wanted =
        volume.begin() + static_cast<std::ptrdiff_t>(row * rowBytes + index * blockSize);
    std::vector<std::size_t> found;
    for (std::size_t m = 0; m < members.size(); ++m) {
        const auto start =
            members[m].begin() + static_cast<std::ptrdiff_t>(offset + row * blockSize);
        // The comparison has no bounds of its own: the row must lie whole in every member.
        if (std::equal(start, start + static_cast<std::ptrdiff_t>(blockSize), wanted)) {
            found.push_back(m);
        }
    }
    if (found.size() != 1) {
        throw std::logic_error("a data block found on " + std::to_string(found.size()) +
                               " members");
    }
    return found.front();
}

Bytes readView(const join::View& view, std::int64_t position, std::int64_t length)
{
    Bytes buffer(static_cast<std::size_t>(length));
    const std::int64_t got =
        view.read(position, reinterpret_cast<std::byte*>(buffer.data()), length);
    // Cut to what the view gave, so a read over the end compares equal to slice().
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
}

Bytes readPieces(const join::View& view, const std::vector<join::View::Piece>& pieces)
{
    Bytes bytes;
    for (const join::View::Piece& piece : pieces) {
        // The first piece sets the base. If it begins at 1000 and 24 bytes are gathered, the next
        // must begin at 1024.
        if (!bytes.empty() && pieces.front().position + static_cast<std::int64_t>(bytes.size()) !=
                                  piece.position) {
            throw std::runtime_error("a piece at " + std::to_string(piece.position) +
                                     " does not follow the one before it");
        }
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(piece.length));
        // A negative descriptor marks bytes that only the view can give. pread leaves the
        // descriptor's own position alone, so threads can share it.
        const std::int64_t got =
            piece.fd < 0
                ? view.read(piece.position, reinterpret_cast<std::byte*>(bytes.data() + at),
                            piece.length)
                : ::pread(piece.fd, bytes.data() + at, static_cast<std::size_t>(piece.length),
                          static_cast<off_t>(piece.memberPosition));
        if (got != piece.length) {
            throw std::runtime_error("the piece at " + std::to_string(piece.position) +
                                     " gave " + std::to_string(got) + " of its " +
                                     std::to_string(piece.length) + " bytes");
        }
    }
    return bytes;
}

Bytes slice(const Bytes& bytes, std::int64_t position, std::int64_t length)
{
    const auto size = static_cast<std::int64_t>(bytes.size());
    // A position past the end gives an empty result: of 100 bytes, position 150 makes both ends
    // 100, and position 90 with length 20 gives the last 10. Position and length must not be
    // negative.
    const std::int64_t from = std::min(position, size);
    const std::int64_t to = std::min(size, position + length);
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

} // namespace quill::view::test
