// When the detection's layout stands against the one a user gave: by what
// the two put where, so that the same array read from a later row is none,
// and what the refusal says.

#include "frontend/LayoutCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quill::frontend {
namespace {

// One block of 64 KiB. Used as an offset it is one row further into each member, so 2 * K64 skips
// two rows and 4 * K64 four, a whole turn of the parity over four members.
constexpr std::int64_t K64 = 65536;

// `missing` is a place counted from 0, and `images` still needs an entry there (the tests write
// "missing"), so that the later members keep their places. The layout holds the rotation by
// pointer and does not own it.
join::Layout parity(std::vector<std::string> images, std::int64_t block, std::int64_t offset,
                    const join::Level* rotation, std::optional<std::size_t> missing = std::nullopt)
{
    return join::Layout{std::move(images), block, offset, rotation, missing};
}

// The level stays at the layout's own default, which is the plain stripe: the refusal below prints
// it as "level 0 (striped)".
join::Layout striped(std::vector<std::string> images, std::int64_t block, std::int64_t offset)
{
    return join::Layout{std::move(images), block, offset};
}

// The default confidence of 0.97 is high enough for a contradiction to count; the table's last row
// passes 0.89 to show the same kind of difference ignored.
detect::Detection found(join::Layout layout, double confidence = 0.97)
{
    detect::Detection d;
    d.found = true;
    d.layout = std::move(layout);
    // Taken from d.layout, since `layout` was moved from on the line before. The level pointer
    // must not be null here.
    d.level = d.layout.level->mdLevel;
    d.confidence = confidence;
    return d;
}

// Two layouts agree when they put the same blocks in the same places from the given start on.
// Left-symmetric over a b c d has its parity on d in row 0; in row 1 it is on c, with the data
// running d, a, b. Read from row 1, the order d a b c says just that, while a b c d would look for
// the parity on d. Right-symmetric moves the parity the other way, so its order turns to b c d a.
TEST(LayoutCheck, ContradictsByWhatTheLayoutsPutWhere)
{
    // Left-asymmetric does not start a row's data after the parity: row 1 holds a, b, d with the
    // parity on c, while d a b c read from there expects d, a, b. No turn of the order makes up
    // for one row, so only a whole turn of four rows gives the same layout again.
    const join::Layout ls = parity({"a", "b", "c", "d"}, K64, 0, join::parityLayoutNamed("left-symmetric"));
    const join::Layout la = parity({"a", "b", "c", "d"}, K64, 0, join::parityLayoutNamed("left-asymmetric"));
    // Without parity every row has the same order, so a start any number of whole rows later
    // agrees with the order unchanged, and a turned order is a contradiction.
    const join::Layout r0 = striped({"a", "b", "c"}, K64, 0);
    // The two rows whose found start is 1 MiB are 16 blocks of 64K apart from the given start of
    // 0, four whole turns for four members. The rotation would thus agree; they contradict because
    // the given layout reads the bytes before the found start as data.
    struct Case {
        const char* name;
        join::Layout given;
        detect::Detection found;
        bool contradicts;
    } const cases[] = {
        {"the same layout", ls, found(ls), false},
        {"two members swapped", parity({"b", "a", "c", "d"}, K64, 0, join::parityLayoutNamed("left-symmetric")),
         found(ls), true},
        {"another rotation", parity({"a", "b", "c", "d"}, K64, 0, join::parityLayoutNamed("right-asymmetric")),
         found(ls), true},
        {"another block size", parity({"a", "b", "c", "d"}, 32768, 0, join::parityLayoutNamed("left-symmetric")),
         found(ls), true},
        {"striped where the data have parity", striped({"a", "b", "c", "d"}, K64, 0), found(ls),
         true},
        // A partition one row into the disk: the same array, its order
        // turned one place towards its start.
        {"left-symmetric read from a row later, turned",
         parity({"d", "a", "b", "c"}, K64, K64, join::parityLayoutNamed("left-symmetric")), found(ls), false},
        {"left-symmetric read from a row later, not turned",
         parity({"a", "b", "c", "d"}, K64, K64, join::parityLayoutNamed("left-symmetric")), found(ls), true},
        {"right-symmetric read from a row later, turned the other way",
         parity({"b", "c", "d", "a"}, K64, K64, join::parityLayoutNamed("right-symmetric")),
         found(parity({"a", "b", "c", "d"}, K64, 0, join::parityLayoutNamed("right-symmetric"))), false},
        {"asymmetric read from a whole turn of rows later",
         parity({"a", "b", "c", "d"}, K64, 4 * K64, join::parityLayoutNamed("left-asymmetric")), found(la),
         false},
        {"asymmetric read from a row later",
         parity({"d", "a", "b", "c"}, K64, K64, join::parityLayoutNamed("left-asymmetric")), found(la), true},
        {"read from a start before the one found",
         parity({"a", "b", "c", "d"}, K64, 0, join::parityLayoutNamed("left-symmetric")),
         found(parity({"a", "b", "c", "d"}, K64, 1 << 20, join::parityLayoutNamed("left-symmetric"))), true},
        {"missing where the data put it",
         parity({"a", "missing", "c", "d"}, K64, 0, join::parityLayoutNamed("left-symmetric"), 1),
         found(parity({"a", "missing", "c", "d"}, K64, 0, join::parityLayoutNamed("left-symmetric"), 1)), false},
        {"missing elsewhere",
         parity({"a", "c", "missing", "d"}, K64, 0, join::parityLayoutNamed("left-symmetric"), 2),
         found(parity({"a", "missing", "c", "d"}, K64, 0, join::parityLayoutNamed("left-symmetric"), 1)), true},
        {"striped, the same", r0, found(r0), false},
        {"striped, the order turned", striped({"b", "c", "a"}, K64, 0), found(r0), true},
        {"striped, read from two stripes later", striped({"a", "b", "c"}, K64, 2 * K64), found(r0),
         false},
        {"striped, from the start where the data show a metadata area",
         striped({"a", "b", "c"}, K64, 0), found(striped({"a", "b", "c"}, K64, 1 << 20)), true},
        {"swapped, at a confidence below the threshold", striped({"b", "a", "c"}, K64, 0),
         found(r0, 0.89), false},
    };
    // The trace adds the row's name to a failure, which would otherwise show only the two truth
    // values.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contradicts(c.given, c.found), c.contradicts);
        // A layout never contradicts itself, however it is read.
        EXPECT_FALSE(contradicts(c.given, found(c.given)));
    }
    // The layout and the confidence stay filled in, so the cleared flag alone must keep the
    // swapped order from counting as a contradiction.
    detect::Detection undecided = found(r0);
    undecided.found = false;
    EXPECT_FALSE(contradicts(striped({"b", "a", "c"}, K64, 0), undecided));
    // An empty detection is what detectWithin leaves when it could not read the members; it has
    // nothing to hold against the given layout.
    EXPECT_FALSE(contradicts(striped({"b", "a", "c"}, K64, 0), std::nullopt));
}

// The detection rebuilds a stale member; the given layout reads it, which
// the join's parity check reports. The layout is the same.
TEST(LayoutCheck, AStaleMemberFoundIsNoContradictionOfItsLayout)
{
    // Place 1 holds the word "missing", so this layout by itself does not say which image belongs
    // there.
    detect::Detection d =
        found(parity({"a", "missing", "c", "d"}, K64, 0, join::parityLayoutNamed("left-symmetric"), 1));
    // Counted from 0 like the layout's missing member, so both name the second place. The image's
    // name is kept in staleImage, which lets "b" in place 1 of the given layout pass, while "b" in
    // place 0 is still a contradiction.
    d.stale = 1;
    d.staleImage = "b";
    EXPECT_FALSE(contradicts(parity({"a", "b", "c", "d"}, K64, 0, join::parityLayoutNamed("left-symmetric")), d));
    EXPECT_TRUE(contradicts(parity({"b", "a", "c", "d"}, K64, 0, join::parityLayoutNamed("left-symmetric")), d));
}

// The refusal is compared whole, so a change to its wording, spacing or order of lines has to be
// made here too.
TEST(LayoutCheck, TheRefusalNamesBothLayoutsTheEvidenceAndTheCommandKeepingTheOptions)
{
    // The name with a space shows the quoting: it is put in single quotes in the orders and the
    // commands, while names that need none stay bare.
    const join::Layout given = striped({"b.img", "a b.img", "c.img"}, 65536, 0);
    // The values come out in different forms: 1 << 20 is 1048576 in the report but 1M in the
    // command, and the missing index 2 is told to the user as place 3.
    detect::Detection d = found(
        parity({"a b.img", "b.img", "missing"}, 16384, 1 << 20, join::parityLayoutNamed("right-symmetric"), 2));
    d.evidence = {"ext superblock at offset 1024 of \"a b.img\""};
    // In order: the program, options kept before the images, arguments that follow the images, and
    // options added only for a parity array with all its members.
    const CommandShape shape{
        "quillomere-mount", {"--timeout", "5"}, {"/mnt/x y"}, {"--no-parity-check"}};

    // The verb "mount" is used both in "nothing mounted" and in the advice on --as-given. The
    // found layout lacks a member, so its command leaves --no-parity-check out.
    EXPECT_EQ(
        contradictionText(given, d, shape, "mount"),
        "quillomere-mount: the data show another layout than the one given (confidence "
        "0.97); nothing mounted\n"
        "  given: level 0 (striped), block 64K, offset 0, order b.img 'a b.img' c.img\n"
        "  found: level 5 (right-symmetric parity), block 16K, offset 1048576, order "
        "'a b.img' b.img missing\n"
        "  the member in place 3 of the order found is lost; its blocks are rebuilt from "
        "the others\n"
        "Evidence:\n"
        "  - ext superblock at offset 1024 of \"a b.img\"\n"
        "With the layout found:\n"
        "  quillomere-mount -b 16K --level 5 --layout right-symmetric --offset 1M --timeout 5 "
        "'a b.img' b.img missing '/mnt/x y'\n"
        "or give --as-given to mount as given (a parity check does not tell the order, the "
        "rotation or the block size)\n");
    // The parity check's options go with every member of a parity array
    // only; with one missing, or striped, they would be a wrong command line.
    EXPECT_EQ(layoutCommand(given, shape),
              "quillomere-mount -b 64K --timeout 5 b.img 'a b.img' c.img '/mnt/x y'");
    // All three members are present, so --no-parity-check appears, after the other options. A
    // block of 512 is no whole number of K and stays in bytes, and an offset of 0 is not written.
    EXPECT_EQ(layoutCommand(parity({"a", "b", "c"}, 512, 0, join::parityLayoutNamed("left-symmetric")), shape),
              "quillomere-mount -b 512 --level 5 --layout left-symmetric --timeout 5 "
              "--no-parity-check a b c '/mnt/x y'");
}

// A mirror is said as copies, in md's name of its layout, never as parity.
TEST(LayoutCheck, MirrorsAreSaidAsCopies)
{
    // Only the descriptions of the two layouts matter here, so the command has no further options
    // or arguments.
    const CommandShape shape{"quillomere-join", {}, {}, {}};
    const std::string farCopies =
        contradictionText(parity({"a", "b", "c", "d"}, K64, 0, join::levelNamed(1, "")),
                          found(parity({"a", "b", "c", "d"}, K64, 0, join::levelNamed(10, "f2"))),
                          shape, "join");
    EXPECT_NE(farCopies.find("given: level 1 (copies), block 64K"), std::string::npos) << farCopies;
    EXPECT_NE(farCopies.find("found: level 10 (md's f2 copies), block 64K"), std::string::npos)
        << farCopies;
    // The closing bracket is part of the search: a parity level is described as "(right-symmetric
    // parity)", whereas the refusal's advice may speak of "a parity check" whatever the level.
    EXPECT_EQ(farCopies.find("parity)"), std::string::npos) << farCopies;
}

// A failure to read comes back in the result and is not thrown: the detection is empty and
// `failure` names the image.
TEST(LayoutCheck, ADetectionThatCannotReadSaysWhy)
{
    // The 60 seconds are a limit and not a wait; paths that do not exist should fail long before
    // it.
    const BoundedDetection d =
        detectWithin({"/nonexistent/a.img", "/nonexistent/b.img"}, std::chrono::seconds(60));
    EXPECT_FALSE(d.detection.has_value());
    EXPECT_NE(d.failure.find("/nonexistent/a.img"), std::string::npos) << d.failure;
}

} // namespace
} // namespace quill::frontend
