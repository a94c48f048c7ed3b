#pragma once

#include "join/View.h"
#include "tests/support/ReferenceJoin.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// What a join of given member bytes must produce, and the layouts the view
// and its front ends are checked on.
namespace quill::view::test {

using Bytes = std::vector<unsigned char>;

using quill::test::Origin;

struct Joined {
    Bytes bytes;
    std::vector<Origin> origins; // one per byte
};

// The join's output, and where each of its bytes comes from, by the one
// reference join of the tests.
inline Joined referenceJoin(const std::vector<Bytes>& members, std::size_t blockSize,
                            std::size_t offset)
{
    Joined joined;
    joined.bytes = quill::test::referenceJoin(members, blockSize, offset, &joined.origins);
    return joined;
}

// One layout of the table: block size, member sizes in reading order, offset.
struct LayoutCase {
    std::string what;
    std::int64_t blockSize;
    std::vector<std::size_t> sizes;
    std::int64_t offset = 0;
};

std::vector<LayoutCase> layoutCases();

// Distinct bytes per member and position, so that a byte in the wrong place
// shows.
Bytes memberBytes(std::size_t size, unsigned member);

// Members of the given sizes made of memberBytes().
std::vector<Bytes> makeMembers(const std::vector<std::size_t>& sizes);
// Writes them into `folder` as member0.img, member1.img...; their paths.
std::vector<std::string> writeMembers(const std::string& folder, const std::vector<Bytes>& members);

// A parity array of the front ends' tests: a rotation of parityRotations(),
// how many members, the block size and the offset.
struct ParityCase {
    std::size_t rotation;
    std::size_t members;
    std::size_t blockSize;
    std::int64_t offset;
};

// "left-symmetric 3 members".
std::string describe(const ParityCase& parity);
inline void PrintTo(const ParityCase& parity, std::ostream* out)
{
    *out << describe(parity);
}

// The member of a parity array's `members` that holds data block `index` of
// `row` of `volume`, found by its bytes, apart from any formula: for a
// volume of random bytes and whole rows, where no two blocks of a row are
// alike. Throws std::logic_error where it is not one member.
std::size_t holderOf(const std::vector<Bytes>& members, const Bytes& volume, std::size_t blockSize,
                     std::size_t offset, std::size_t row, std::size_t index);

// What one read of the view gives of [position, position + length).
Bytes readView(const join::View& view, std::int64_t position, std::int64_t length);

// The bytes of `pieces` of the view as a reader that splices them gets
// them: a descriptor's piece read from the descriptor, any other by one
// read of the view. Throws std::runtime_error where a piece does not begin
// where the one before it ended or a descriptor's read comes back short.
Bytes readPieces(const join::View& view, const std::vector<join::View::Piece>& pieces);

// The bytes of [position, position + length) that lie inside `bytes`.
Bytes slice(const Bytes& bytes, std::int64_t position, std::int64_t length);

} // namespace quill::view::test
