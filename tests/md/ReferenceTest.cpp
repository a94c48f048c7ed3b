// The tests' own reference of each level (tests/support), checked against
// arrays the Linux md driver made: where every byte of /dev/mdX lies on the
// members, and what md's parity holds. The engine's tables of random and
// failing members trust these references; here md says whether they are
// right.
#include "tests/md/MdArray.h"
#include "tests/support/ReferenceJoin.h"
#include "tests/support/ReferenceParity.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace quill::test {
namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where two images first differ, said as a failure message, so that a fault
// shows as an offset rather than as 100 MB of bytes.
::testing::AssertionResult sameBytes(const std::string& what, const std::string& got,
                                     const std::string& md)
{
    const std::size_t common = std::min(got.size(), md.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (got[i] != md[i]) {
            return ::testing::AssertionFailure() << what << ": first differs from md at byte " << i;
        }
    }
    if (got.size() != md.size()) {
        return ::testing::AssertionFailure()
               << what << ": " << got.size() << " bytes, md's " << md.size();
    }
    return ::testing::AssertionSuccess();
}

// The rotations the reference knows, by md's names.
std::optional<ParityRotation> rotationOf(const std::string& layout)
{
    for (const auto& [name, rotation] : parityRotations()) {
        if (name == layout) {
            return rotation;
        }
    }
    return std::nullopt;
}

bool equalSizes(const MdRow& row)
{
    return std::all_of(row.sizesMiB.begin(), row.sizesMiB.end(),
                       [&](std::uint64_t s) { return s == row.sizesMiB.front(); });
}

// The rows the references cover: RAID-0 over members of one size, RAID-5 in
// the four rotations; with the superblock before the data (1.0 and 0.90
// keep theirs after it, inside the last rows the references would read).
std::vector<std::string> referenceRows()
{
    std::vector<std::string> names;
    for (const MdRow& row : mdTable()) {
        const bool atStart = row.metadata == "1.2" || row.metadata == "1.1";
        const bool striped = row.level == "0" && row.layout == "-";
        const bool parity = row.level == "5" && rotationOf(row.layout).has_value();
        if (atStart && equalSizes(row) && (striped || parity)) {
            names.push_back(row.name);
        }
    }
    return names;
}

class ReferenceOfMd : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceOfMd, PlacesEveryByteAsMdDid)
{
    const MdArray array = mdArray(GetParam());
    const std::string truth = readAll(array.truth);
    std::vector<std::string> members;
    for (const std::string& m : array.members) {
        members.push_back(readAll(m));
    }
    if (array.layout.empty()) {
        EXPECT_TRUE(sameBytes("the reference join", referenceJoin(members, array.chunk, array.dataOffset),
                              truth));
        return;
    }
    // The reference stripes md's volume again; each member's data area must
    // come out as md wrote it, parity included.
    const std::optional<ParityRotation> rotation = rotationOf(array.layout);
    ASSERT_TRUE(rotation.has_value()) << array.layout;
    const std::vector<std::string> striped =
        stripeWithParity(truth, members.size(), array.chunk, *rotation, array.dataOffset);
    for (std::size_t m = 0; m < members.size(); ++m) {
        const std::string ours = striped[m].substr(array.dataOffset);
        EXPECT_TRUE(sameBytes("member " + std::to_string(m) + " striped by the reference", ours,
                              members[m].substr(array.dataOffset, ours.size())));
    }
}

std::string rowName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReferenceOfMd, ::testing::ValuesIn(referenceRows()), rowName);

} // namespace
} // namespace quill::test
