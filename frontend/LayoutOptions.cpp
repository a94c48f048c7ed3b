/*
 * Turns typed layout options into a join::Layout, and a layout back into options. parseLayoutWords
 * first refuses words that exclude one another, then reads the sizes, the level and the members,
 * and last the offsets of single members, which have to be matched against the member list. The
 * level comes from parseLevelWords as a row of the level table, and the layout keeps that row's
 * address. Refusals are thrown as Error, and an option they mention goes by the name in the
 * caller's OptionNames.
 */
#include "frontend/LayoutOptions.h"

#include "common/Error.h"
#include "frontend/Sizes.h"
#include "frontend/Text.h"

#include <array>

namespace quill::frontend {

namespace {

// Levels md knows that are not joined yet, by the words that name them.
struct NotYet {
    std::string_view word;
    std::string_view what;
};
constexpr std::array<NotYet, 2> NotJoinedYet{{
    {"linear", "linear (the members one after another)"},
    {"raid-linear", "linear (the members one after another)"},
}};

// "--level 5", "level=5".
std::string withValue(std::string_view option, std::string_view value)
{
    return std::string(option) + (option.ends_with('=') ? "" : " ") + std::string(value);
}

// md's names of the layouts of `level`'s md level, for a message.
std::string layoutNames(const join::Level& level)
{
    // Rows without a layout name are skipped, so the result is empty for a level that has no named
    // layout; parseLevelWords relies on that to tell such a level apart.
    std::string names;
    std::string shortNames;
    for (const join::Level* row : join::levelsOf(level.mdLevel)) {
        if (row->layoutName.empty()) {
            continue;
        }
        names += (names.empty() ? "" : ", ") + std::string(row->layoutName);
        if (!row->layoutShortName.empty()) {
            shortNames += (shortNames.empty() ? "" : ", ") + std::string(row->layoutShortName);
        }
    }
    return shortNames.empty() ? names : names + "; or " + shortNames;
}

} // namespace

const join::Level& parseLevelWords(const std::optional<std::string>& level,
                                   const std::optional<std::string>& layout,
                                   const OptionNames& names)
{
    // No level counts as "0", so a parity layout typed alone is checked against plain striping and
    // refused below with the level it goes with.
    const std::string word = level.value_or("0");
    const join::Level* row = parseLevel(word);
    if (row == nullptr) {
        for (const NotYet& notYet : NotJoinedYet) {
            if (word == notYet.word) {
                throw Error("level " + printable(word) + " is " + std::string(notYet.what) +
                            ", which this program does not join yet (" + joinedLevels() + ")");
            }
        }
        throw Error(badLevel(word));
    }
    // With no layout word the row parseLevel chose stands: for a level with several, the first
    // that levelsOf lists.
    if (!layout) {
        return *row;
    }
    // Looked up among all rows of the same md level, so the result may be another row than `row`.
    // From here on every path throws; the checks below only choose the message.
    if (const join::Level* named = parseParityLayout(*row, *layout)) {
        return *named;
    }
    // A parity layout given with no parity: the array would be read with
    // its parity blocks as data.
    const join::Level* parity = join::parityLayoutNamed(*layout);
    if (!row->hasRedundancy() && parity != nullptr) {
        throw Error(std::string(names.layout) + " goes with " +
                    withValue(names.level, std::to_string(parity->mdLevel)) + ": " +
                    printable(*layout) + " is where a parity block lies");
    }
    // Has to come before the last message, which would otherwise list no names between its
    // brackets.
    if (layoutNames(*row).empty()) {
        throw Error(std::string(names.layout) + " goes with " + withValue(names.level, "0") +
                    ", " + withValue(names.level, "5") + " or " + withValue(names.level, "10") +
                    ": level " + printable(word) + " has one layout");
    }
    throw Error((row->hasRedundancy() && !join::keepsCopies(*row)
                     ? std::string("not a parity layout: ")
                     : "not a layout of RAID-" + std::to_string(row->mdLevel) + ": ") +
                printable(*layout) + " (" + layoutNames(*row) + ")");
}

LayoutGiven parseLayoutWords(const LayoutWords& words, const OptionNames& names,
                             bool zerosAllowed)
{
    LayoutGiven given;
    given.autoBlock = words.block == "auto";
    if (given.autoBlock && (words.level || words.layout)) {
        throw Error(std::string(names.block) +
                    " auto finds the level and the layout too: no " + std::string(names.level) +
                    " or " + std::string(names.layout) + " with it");
    }
    if (given.autoBlock && !words.memberOffsets.empty()) {
        throw Error(std::string(names.block) + " auto finds the offset too: no " +
                    std::string(names.memberOffset) + " with it");
    }
    // With auto, blockSize keeps its default, so a caller must look at autoBlock before using the
    // layout. The offset and the member size are still parsed below, and a malformed one is
    // refused.
    if (!given.autoBlock) {
        const std::optional<std::int64_t> blockSize = parseBlockSize(words.block);
        if (!blockSize) {
            throw Error(badBlockSize(words.block));
        }
        given.layout.blockSize = *blockSize;
    }
    const std::optional<std::int64_t> offset = parseOffset(words.offset);
    if (!offset) {
        throw Error(badOffset(words.offset));
    }
    given.layout.offset = *offset;
    if (words.memberSize) {
        const std::optional<std::int64_t> size = parseOffset(*words.memberSize);
        // parseOffset is shared with the offsets, where 0 is a valid value; a data area of 0 bytes
        // is not, hence the second test.
        if (!size || *size == 0) {
            throw Error(std::string(names.memberSize) +
                        " is the length of the data area on every member, above 0: " +
                        printable(*words.memberSize));
        }
        given.layout.memberSize = *size;
    }
    const join::Level& level = parseLevelWords(words.level, words.layout, names);
    // Stored as an address because layoutOptions compares it with &join::PlainStriping; a copy of
    // the row would not be recognised there.
    given.layout.level = &level;
    // With -b auto the level is found; only the count of missing members
    // is checked here.
    MemberList members = parseMembers(words.members, given.autoBlock ? join::PlainStriping : level,
                                      zerosAllowed || given.autoBlock);
    // Each member's own offset, over the one for all.
    std::vector<bool> placed(members.images.size(), false);
    for (const std::string& typed : words.memberOffsets) {
        // Split at the last '=', so an image path may contain one itself: "a=b.img=1M" is the
        // image "a=b.img" with the offset "1M".
        const std::size_t equals = typed.rfind('=');
        const std::optional<std::int64_t> bytes =
            equals == std::string::npos ? std::nullopt : parseOffset(typed.substr(equals + 1));
        if (equals == std::string::npos || equals == 0 || !bytes) {
            throw Error(std::string(names.memberOffset) +
                        " is given as IMAGE=BYTES, the units of " + std::string(names.block) +
                        ": " + printable(typed));
        }
        const std::string image = typed.substr(0, equals);
        const std::optional<std::size_t> member = memberNamed(image, members);
        if (!member) {
            throw Error(std::string(names.memberOffset) + " is given for \"" + printable(image) +
                        "\", which is none of the members");
        }
        // Marked by the member's position rather than the typed name, so one file given under two
        // paths is also caught as given twice.
        if (placed[*member]) {
            throw Error(std::string(names.memberOffset) + " is given twice for \"" +
                        printable(image) + "\": give it once");
        }
        // memberOffsets is either empty or has one entry per member. The first own offset fills it
        // with the common one: three members with offset 1M and 2M for the second give 1M, 2M, 1M.
        if (given.layout.memberOffsets.empty()) {
            given.layout.memberOffsets.assign(members.images.size(), given.layout.offset);
        }
        placed[*member] = true;
        given.layout.memberOffsets[*member] = *bytes;
    }
    // Moved out only now: the loop above still needs the images, for memberNamed and for the
    // count.
    given.layout.images = std::move(members.images);
    given.layout.missing = members.missing;
    given.layout.alsoMissing = members.alsoMissing;
    return given;
}

std::vector<std::string> layoutOptions(const join::Layout& layout, const OptionNames& names)
{
    std::vector<std::string> options;
    // An option name ending in '=' makes one element, "level=5"; any other makes two, "--level"
    // and "5".
    const auto add = [&](std::string_view option, const std::string& value) {
        if (option.ends_with('=')) {
            options.push_back(std::string(option) + value);
        } else {
            options.emplace_back(option);
            options.push_back(value);
        }
    };
    add(names.block, sizeText(layout.blockSize));
    // Plain striping is what parseLevelWords takes when no level is given, so it needs no option.
    if (layout.level != &join::PlainStriping) {
        add(names.level, std::to_string(layout.level->mdLevel));
        if (!layout.level->layoutName.empty()) {
            add(names.layout, std::string(layout.level->layoutName));
        }
    }
    if (layout.offset != 0) {
        add(names.offset, sizeText(layout.offset));
    }
    if (layout.memberSize) {
        add(names.memberSize, sizeText(*layout.memberSize));
    }
    for (std::size_t member = 0; member < layout.memberOffsets.size(); ++member) {
        // Members at the common offset are left out, as parseLayoutWords fills that in again.
        if (layout.memberOffsets[member] != layout.offset) {
            add(names.memberOffset,
                layout.images[member] + "=" + sizeText(layout.memberOffsets[member]));
        }
    }
    return options;
}

} // namespace quill::frontend
