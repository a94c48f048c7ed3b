// quillomere-join checks the layout it is given against the structures of
// the volume in the members before it creates the output: run as the real
// program on members striped here from an ext4 volume made by mke2fs. A
// join's parity check cannot tell these layouts apart: every row's XOR is
// the same whoever holds which block.

#include "tests/cli/Process.h"
#include "tests/detect/TestArrays.h"
#include "tests/support/ReferenceJoin.h"
#include "tests/support/ReferenceParity.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quill::cli::test {
namespace {

namespace fs = std::filesystem;
using detect::test::VolumeImage;

const std::string Program = QUILL_JOIN_PROGRAM;

struct Outcome {
    int exitCode = -1;
    std::string err;
};

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Arguments written as one line, split at spaces.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> result;
    std::istringstream stream(line);
    for (std::string word; stream >> word;)
        result.push_back(word);
    return result;
}

Outcome run(const std::vector<std::string>& args, const std::string& folder)
{
    std::vector<std::string> full{Program};
    full.insert(full.end(), args.begin(), args.end());
    const std::string err = folder + "/stderr.txt";
    const int outFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Outcome outcome;
    {
        Process process(full, outFd, errFd, folder);
        outcome.exitCode = process.wait();
    }
    ::close(outFd);
    ::close(errFd);
    outcome.err = readFile(err);
    return outcome;
}

// The volume the members read as given, worked out apart from the engine:
// row after row, the data blocks in the rotation's order.
std::string parityJoin(const std::vector<std::string>& members, std::size_t block,
                       quill::test::ParityRotation rotation)
{
    const std::size_t n = members.size();
    const std::size_t rows = members.front().size() / block;
    std::string joined;
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t turn = row % n;
        const std::size_t parity = rotation.left ? n - 1 - turn : turn;
        for (std::size_t d = 0; d + 1 < n; ++d) {
            const std::size_t member =
                rotation.symmetric ? (parity + 1 + d) % n : (d < parity ? d : d + 1);
            joined += members[member].substr(row * block, block);
        }
    }
    return joined;
}

quill::test::ParityRotation rotationNamed(const std::string& name)
{
    for (const auto& [full, rotation] : quill::test::parityRotations())
        if (full == name)
            return rotation;
    throw std::invalid_argument("no rotation " + name);
}

// An ext4 volume of 48 MiB, made once per test process.
class LayoutCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!detect::test::canMake("ext4"))
            return;
        s_scratch = new quill::test::TempFolder(QUILL_TEST_SCRATCH);
        s_volume = detect::test::makeVolume("ext4", 48, s_scratch->path()).release();
    }
    static void TearDownTestSuite()
    {
        delete s_volume;
        delete s_scratch;
        s_volume = nullptr;
        s_scratch = nullptr;
    }
    void SetUp() override
    {
        if (s_volume == nullptr)
            GTEST_SKIP() << "mke2fs is not installed";
#ifdef QUILL_SANITIZED
        GTEST_SKIP() << "the check has a few seconds to read the members, which a sanitized "
                        "build does not keep to; the plain build runs this";
#endif
    }
    std::string path(const std::string& name) const
    {
        return m_folder.file(name);
    }
    std::string volumeBytes() const
    {
        return std::string(reinterpret_cast<const char*>(s_volume->data()),
                           static_cast<std::size_t>(s_volume->size()));
    }
    // Writes the members m0, m1 ... in their places; their bytes.
    std::vector<std::string> write(const detect::test::Array& array) const
    {
        std::vector<std::string> bytes;
        for (std::size_t i = 0; i < array.owned.size(); ++i) {
            const std::string name = path("m" + std::to_string(i));
            detect::test::writeMember(*array.owned[i], name);
            bytes.push_back(readFile(name));
        }
        return bytes;
    }

    static inline quill::test::TempFolder* s_scratch = nullptr;
    static inline VolumeImage* s_volume = nullptr;
    quill::test::TempFolder m_folder{QUILL_TEST_SCRATCH};
};

struct GivenCase {
    const char* name;
    const char* layout; // the options of the layout given, before -o
    const char* order;  // the members in the order given
    // What the given layout reads the members as, for the join as given.
    const char* rotation;
    std::size_t block;
};

// RAID-5 over four members, left-symmetric with 64 KiB blocks, given with
// two members swapped, another rotation, another block size, and all three.
TEST_F(LayoutCheck, AParityLayoutThatTheStructuresContradictIsRefusedUnlessAsGiven)
{
    const detect::test::Array array = detect::test::parityArray(
        *s_volume, 4, 65536, 0, detect::test::Prefix::Zeros, "left-symmetric", 7);
    const std::vector<std::string> members = write(array);
    const std::string output = path("out.img");

    const Outcome right = run(words("-q -l 5 -b 64K -o out.img m0 m1 m2 m3"), m_folder.path());
    ASSERT_EQ(right.exitCode, 0) << right.err;
    EXPECT_EQ(right.err, "");
    EXPECT_TRUE(readFile(output) == volumeBytes()) << "the right layout does not give the volume";
    fs::remove(output);

    const GivenCase cases[] = {
        {"two members swapped", "-l 5 -b 64K", "m1 m0 m2 m3", "left-symmetric", 65536},
        {"another rotation", "-l 5 --layout right-asymmetric -b 64K", "m0 m1 m2 m3",
         "right-asymmetric", 65536},
        {"another block size", "-l 5 -b 32K", "m0 m1 m2 m3", "left-symmetric", 32768},
        {"all three", "-l 5 --layout left-asymmetric -b 128K", "m0 m2 m1 m3", "left-asymmetric",
         131072},
    };
    for (const GivenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Quiet or not, the refusal is said.
        const Outcome refused =
            run(words(std::string("-q ") + c.layout + " -o out.img " + c.order), m_folder.path());
        EXPECT_EQ(refused.exitCode, 3) << refused.err;
        EXPECT_FALSE(fs::exists(output));
        EXPECT_NE(refused.err.find("quillomere-join: the data show another layout than the one "
                                   "given (confidence "),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("\n  found: level 5 (left-symmetric parity), block 64K, "
                                   "offset 0, order m0 m1 m2 m3\n"),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("\nEvidence:\n  - "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("\nWith the layout found:\n  quillomere-join -b 64K --level 5 "
                                   "--layout left-symmetric -q -o out.img m0 m1 m2 m3\n"),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("give --as-given to join as given"), std::string::npos)
            << refused.err;

        const Outcome asGiven =
            run(words(std::string("-q --as-given ") + c.layout + " -o out.img " + c.order),
                m_folder.path());
        // Every row's parity holds in each of these layouts: exit 0 proves
        // nothing of them.
        EXPECT_EQ(asGiven.exitCode, 0) << asGiven.err;
        std::vector<std::string> given;
        for (const std::string& name : words(c.order))
            given.push_back(members.at(static_cast<std::size_t>(name[1] - '0')));
        const std::string joined = readFile(output);
        EXPECT_TRUE(joined == parityJoin(given, c.block, rotationNamed(c.rotation)))
            << "not joined as given";
        EXPECT_FALSE(joined == volumeBytes());
        fs::remove(output);
    }

    // The command the refusal gives joins the volume.
    const Outcome found = run(words("-q -l 5 -b 64K --layout left-symmetric -o out.img m0 m1 "
                                    "m2 m3"),
                              m_folder.path());
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_TRUE(readFile(output) == volumeBytes());
}

// A member given as missing where the data put it is the layout found; in
// another place it is not.
TEST_F(LayoutCheck, AMissingMemberInItsPlaceIsNoContradiction)
{
    const detect::test::Array array = detect::test::parityArray(
        *s_volume, 4, 65536, 0, detect::test::Prefix::Zeros, "left-symmetric", 7);
    write(array);
    const std::string output = path("out.img");

    const Outcome inPlace =
        run(words("-q -l 5 -b 64K -o out.img m0 missing m2 m3"), m_folder.path());
    EXPECT_EQ(inPlace.exitCode, 0) << inPlace.err;
    EXPECT_TRUE(readFile(output) == volumeBytes());
    fs::remove(output);

    const Outcome elsewhere =
        run(words("-q -l 5 -b 64K -o out.img m0 m2 missing m3"), m_folder.path());
    EXPECT_EQ(elsewhere.exitCode, 3) << elsewhere.err;
    EXPECT_FALSE(fs::exists(output));
    EXPECT_NE(elsewhere.err.find("\n  given: level 5 (left-symmetric parity), block 64K, offset 0, "
                                 "order m0 m2 missing m3\n"),
              std::string::npos)
        << elsewhere.err;
}

TEST_F(LayoutCheck, StripedMembersSwappedAreRefusedUnlessAsGiven)
{
    const detect::test::Array array =
        detect::test::stripedArray(*s_volume, 3, 16384, 0, detect::test::Prefix::Zeros, 3);
    const std::vector<std::string> members = write(array);
    const std::string output = path("out.img");

    const Outcome right = run(words("-b 16K -o out.img m0 m1 m2"), m_folder.path());
    EXPECT_EQ(right.exitCode, 0) << right.err;
    EXPECT_TRUE(readFile(output) == volumeBytes());
    fs::remove(output);

    const Outcome refused =
        run(words("--fill-unreadable -b 16K -o out.img m1 m0 m2"), m_folder.path());
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    EXPECT_FALSE(fs::exists(output));
    // The options that are not the layout's come with the command.
    EXPECT_NE(refused.err.find("\n  quillomere-join -b 16K --fill-unreadable -o out.img m0 m1 "
                               "m2\n"),
              std::string::npos)
        << refused.err;

    const Outcome asGiven = run(words("--as-given -b 16K -o out.img m1 m0 m2"), m_folder.path());
    EXPECT_EQ(asGiven.exitCode, 0) << asGiven.err;
    EXPECT_TRUE(readFile(output) ==
                quill::test::referenceJoin(
                    std::vector<std::string>{members[1], members[0], members[2]}, 16384));
}

// Nothing found in random bytes: nothing contradicts the layout given. One
// member read alone shows no layout at all: nothing is checked, nor said.
TEST_F(LayoutCheck, RandomBytesJoinWithoutAWord)
{
    std::mt19937_64 random(5);
    std::vector<std::string> members(3, std::string(std::size_t{4} << 20, '\0'));
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (char& byte : members[i])
            byte = static_cast<char>(random());
        std::ofstream(path("r" + std::to_string(i)), std::ios::binary) << members[i];
    }
    const std::pair<const char*, int> cases[] = {
        {"-b 64K -o out.img r0 r1 r2", 0},
        {"-b 4K -o out.img r2 r0 r1", 0},
        // The lost member's blocks are zeros: done with unreadable areas.
        {"-b 64K --fill-unreadable -o out.img missing r1", 4},
    };
    for (const auto& [given, exitCode] : cases) {
        SCOPED_TRACE(given);
        const Outcome r = run(words(given), m_folder.path());
        EXPECT_EQ(r.exitCode, exitCode) << r.err;
        EXPECT_EQ(r.err.find("layout"), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace quill::cli::test
