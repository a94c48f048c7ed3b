#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// A level of a striped volume, as one row of a table: what it is called
// (md's numbers and names), how many members it takes and can lose, where
// each block of an array row lies on the members, and the row code that
// ties a row's blocks together. Nothing outside this folder asks which level
// it is: it asks the row.
namespace quill::join {

struct RowCode;

// A block on a member: the member, and the block's number on it counted in
// blocks from the member's offset. The member block need not be the row's
// number: levels that keep copies further on (a second half, a later row)
// place them there.
struct Spot {
    std::size_t member = 0;
    std::int64_t block = 0;
    bool operator==(const Spot&) const = default;
};

// What one member block holds: copy `copy` of data block `index` of array
// row `row`, or, with `redundancy`, redundancy block `index` of that row
// (0 is P, 1 is Q).
struct Role {
    std::int64_t row = 0;
    std::size_t index = 0;
    std::size_t copy = 0;
    bool redundancy = false;
    bool operator==(const Role&) const = default;
};

// A level's arithmetic for one join: members of known sizes, a block size.
// Made by the level (Level::arrange) and asked by StripeMap.
class Arrangement {
public:
    virtual ~Arrangement() = default;

    // Array rows the members hold.
    virtual std::int64_t rows() const = 0;
    // Data blocks in an array row (the first rows' where rows differ, as
    // md's zones do), and copies of each.
    virtual std::size_t dataBlocks() const = 0;
    // Data blocks in row `row`, the data blocks of the rows before it, and
    // the row that holds data block `block` of the volume: where every row
    // is as wide, from dataBlocks().
    virtual std::size_t dataBlocksIn(std::int64_t row) const;
    virtual std::int64_t rowStart(std::int64_t row) const;
    virtual std::int64_t rowOf(std::int64_t block) const;
    // The first rows in which data block i of row k is block k of member i
    // (the plain stripe set's order): all of them for the plain stripe set,
    // the first zone's for md's zones.
    virtual std::int64_t plainRows() const { return rows(); }
    // Whether a member shorter than the rows leaves zeros in its place (the
    // plain stripe set); else each row takes only what its members hold.
    virtual std::size_t copies() const { return 1; }
    // Redundancy blocks in an array row (P, then Q).
    virtual std::size_t redundancyBlocks() const { return 0; }
    // Where copy `copy` of data block `index` of `row` lies.
    virtual Spot data(std::int64_t row, std::size_t index, std::size_t copy) const = 0;
    // Where redundancy block `index` of `row` lies; index < redundancyBlocks().
    virtual Spot redundancy(std::int64_t row, std::size_t index) const;
    // The weight of data block `index` of `row` in the row code (a power of
    // the generator in Q, RowCode.h): the index itself unless the level
    // says otherwise.
    virtual std::uint8_t weight(std::int64_t row, std::size_t index) const
    {
        (void)row;
        return static_cast<std::uint8_t>(index);
    }
    virtual bool zerosWhereShort() const { return false; }
    // What block `block` of `member` holds; none for a block no row uses.
    virtual std::optional<Role> role(std::size_t member, std::int64_t block) const = 0;
    // How each member is read, in parts side by side: part p of row r is
    // blocks partStart(p) + r*K to partStart(p) + r*K + K-1 of every member,
    // K the blocks a row takes. One part from block 0, but where copies lie
    // a fixed distance further on each member (md's far layouts keep copy k
    // in the k-th part of every member); one block a row, but where a row's
    // copies lie in the blocks after it (md's offset layouts).
    virtual std::size_t parts() const { return 1; }
    virtual std::int64_t partStart(std::size_t /*part*/) const { return 0; }
    virtual std::int64_t blocksPerRow() const { return 1; }
    // The blocks of each member the rows take, every part of them.
    std::int64_t memberBlocks() const
    {
        return partStart(parts() - 1) + rows() * blocksPerRow();
    }
    // The part that holds `spot` of `row`.
    std::size_t partOf(const Spot& spot, std::int64_t row) const;
    // The blocks of `row` that the row code checks and rebuilds together,
    // each group in the code's order: with copies, every data block with
    // its copies (the copies of one block agree, not those of two); else
    // the whole row, data by index, then redundancy.
    std::vector<std::vector<Spot>> codeGroups(std::int64_t row) const;

    // The bytes each member gives after the offset, as the level counts
    // them: a missing member's as long as the level takes it to be.
    const std::vector<std::int64_t>& memberBytes() const { return m_memberBytes; }

protected:
    explicit Arrangement(std::vector<std::int64_t> memberBytes)
        : m_memberBytes(std::move(memberBytes))
    {
    }

private:
    std::vector<std::int64_t> m_memberBytes;
};

struct Level;

// What a level family knows; one file per family, its rows in Table.cpp.
class Family {
public:
    virtual ~Family() = default;
    // The arithmetic for members of `memberBytes` after the offset (in
    // reading order; `missing` by member, as long as memberBytes) and a
    // block size. The level's fewest members are there.
    virtual std::unique_ptr<const Arrangement> arrange(const Level& level, std::int64_t blockSize,
                                                       std::vector<std::int64_t> memberBytes,
                                                       const std::vector<bool>& missing) const = 0;
    // Read `rows` array rows later, does the same array read as the order
    // turned by the answer (member k of the later reading is member
    // (k + turn) mod N of the earlier)? None where no turn does it; the
    // plain stripe sets, whose reading may start at any member, are not
    // asked.
    virtual std::optional<std::size_t> turnAfter(const Level& level, std::int64_t rows,
                                                 std::size_t members) const;
};

// One row of the level table.
struct Level {
    // md's level number (-1 linear, 0, 1, 4, 5, 6, 10) and its layout number
    // within the level (md's "algorithm"; 0 where it has none).
    int mdLevel = 0;
    int mdLayout = 0;
    // md's name of the layout ("left-symmetric") and its short form ("ls");
    // empty where the level has one layout only.
    std::string_view layoutName;
    std::string_view layoutShortName;
    // The fewest members, and how many of them the array can lose and still
    // give every byte.
    std::size_t fewestMembers = 1;
    std::size_t canLose = 0;
    // Whether a member may be missing as zeros where nothing rebuilds it:
    // only where its place does not depend on its size.
    bool lostAsZeros = false;
    const RowCode* code = nullptr;
    const Family* family = nullptr;
    // The family's own number for the row's variant (its rotation).
    int variant = 0;

    // Whether the level keeps anything beyond the data (parity, copies):
    // then rows can be checked and a lost block rebuilt.
    bool hasRedundancy() const { return canLose > 0; }
    bool canLoseMembers(std::size_t count) const { return count <= canLose; }
    std::unique_ptr<const Arrangement> arrange(std::int64_t blockSize,
                                               std::vector<std::int64_t> memberBytes,
                                               const std::vector<bool>& missing) const
    {
        return family->arrange(*this, blockSize, std::move(memberBytes), missing);
    }
};

// The rows of the table (Table.cpp), in the order they are offered.
std::span<const Level* const> levels();

// The plain stripe set of the window: the first member sets the stripe
// count, shorter members give zeros where they lack bytes. The level of a
// Layout that names none.
extern const Level PlainStriping;

// The row of md level `mdLevel` whose layout is called `name` (md's name or
// its short form); for a level of one layout, an empty name. None for
// another word.
const Level* levelNamed(int mdLevel, std::string_view name);
// The RAID-5 row of md's name of a parity layout or its short form ("ls");
// none for another word.
const Level* parityLayoutNamed(std::string_view name);
// The row md describes with these numbers; none for a level or layout the
// table lacks.
const Level* levelOfMd(int mdLevel, int mdLayout);
// Whether the level keeps copies of its blocks rather than parity: what
// the others stand in for is then read from another copy.
bool keepsCopies(const Level& level);
// The rows of md level `mdLevel`, in the table's order.
std::vector<const Level*> levelsOf(int mdLevel);

} // namespace quill::join
