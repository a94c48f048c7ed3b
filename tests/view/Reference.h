#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a join of given member bytes must produce, worked out here stripe by
// stripe from the rules of the output, apart from the code under test, and
// the layouts the view and its front ends are checked on.
namespace quill::view::test {

using Bytes = std::vector<unsigned char>;

// Where one byte of the joined image comes from: a member and its position
// there, or member -1 for a zero standing where a shorter member lacks bytes.
struct Origin {
    int member = -1;
    std::int64_t position = 0;
};

struct Joined {
    Bytes bytes;
    std::vector<Origin> origins; // one per byte
};

// The first member after the offset sets the stripe count (rounded up to
// whole blocks). In every stripe each member in turn gives the block at
// offset + stripe * block, padded with zeros to the stripe's width: a whole
// block, or in the last stripe the first member's block there; a longer
// member's block in the last stripe is not cut. The output ends with the last
// byte read from any member.
Joined referenceJoin(const std::vector<Bytes>& members, std::size_t blockSize, std::size_t offset);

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

// The bytes of [position, position + length) that lie inside `bytes`.
Bytes slice(const Bytes& bytes, std::int64_t position, std::int64_t length);

} // namespace quill::view::test
