/*
 * Reads level names and the list of members, and finds a member again by its image. parseMembers
 * records a lost member by its position and leaves the word "missing" in the list, so positions in
 * `images` stay those the user typed. parseMemberMapfile and memberNamed work on the MemberList it
 * returns and answer with such a position.
 */
#include "frontend/Members.h"

#include "common/Error.h"
#include "frontend/Text.h"

#include <algorithm>
#include <iterator>
#include <sys/stat.h>

namespace quill::frontend {

namespace {

std::string countWord(std::size_t count)
{
    // Words up to five, digits from there on: 3 gives "three", 6 gives "6".
    constexpr const char* Words[] = {"no", "one", "two", "three", "four", "five"};
    return count < std::size(Words) ? Words[count] : std::to_string(count);
}

} // namespace

const join::Level* parseLevel(std::string_view text)
{
    // Compared letter for letter, so "RAID5" is unknown and gives null. A level with several
    // layouts gives its first row; parseParityLayout picks another by name.
    if (text == "0" || text == "raid0") {
        return &join::PlainStriping;
    }
    if (text == "4" || text == "raid4") {
        return join::levelsOf(4).front();
    }
    if (text == "5" || text == "raid5") {
        return join::levelsOf(5).front();
    }
    if (text == "1" || text == "raid1") {
        return join::levelsOf(1).front();
    }
    if (text == "10" || text == "raid10") {
        return join::levelsOf(10).front();
    }
    if (text == "6" || text == "raid6") {
        return join::levelsOf(6).front();
    }
    return nullptr;
}

const join::Level* parseParityLayout(const join::Level& level, std::string_view text)
{
    // Some rows have an empty layout name, so an empty word is turned away before it can be
    // compared with theirs.
    return text.empty() ? nullptr : join::levelNamed(level.mdLevel, text);
}

std::string joinedLevels()
{
    // The levels of the table, each once, in its order.
    std::vector<int> numbers;
    for (const join::Level* level : join::levels()) {
        if (std::find(numbers.begin(), numbers.end(), level->mdLevel) == numbers.end()) {
            numbers.push_back(level->mdLevel);
        }
    }
    std::string list;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // The numbers 0, 4 and 5 become "0, 4 or 5"; testing for the first one first keeps a
        // single number free of any separator.
        list += (i == 0 ? "" : i + 1 == numbers.size() ? " or " : ", ") + std::to_string(numbers[i]);
    }
    return list;
}

std::string badLevel(std::string_view text)
{
    return "not a level this program joins: " + printable(text) + " (" + joinedLevels() + ")";
}

MemberList parseMembers(std::vector<std::string> typed, const join::Level& level,
                        bool zerosAllowed)
{
    MemberList list;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        if (typed[i] != join::MissingMember) {
            continue;
        }
        // `missing` takes the first lost position and `alsoMissing` the second, so `alsoMissing`
        // is never set alone. A second is accepted only where the level can lose two, a third
        // nowhere.
        if (list.missing && !level.canLoseMembers(2)) {
            throw Error("only one member can be missing: a second one leaves rows that nothing "
                        "can rebuild");
        }
        if (list.alsoMissing) {
            throw Error("at most two members can be missing: a third one leaves rows that "
                        "nothing can rebuild");
        }
        (list.missing ? list.alsoMissing : list.missing) = i;
    }
    // The words "missing" count as members here: two images and one "missing" are three.
    if (typed.size() < level.fewestMembers) {
        throw Error("a RAID-" + std::to_string(level.mdLevel) + " array has at least " +
                    countWord(level.fewestMembers) + " members; " +
                    std::to_string(typed.size()) + " given");
    }
    // Tested before zerosAllowed, which cannot lift this refusal; otherwise the user would be told
    // to give --fill-unreadable where it does not help.
    if (list.missing && !level.hasRedundancy() && !level.lostAsZeros) {
        throw Error("a member of md's RAID-0 zones cannot be missing: where the others' blocks "
                    "lie depends on its size");
    }
    if (list.missing && !level.hasRedundancy() && !zerosAllowed) {
        throw Error("a RAID-0 member missing leaves its blocks as zeros: give --fill-unreadable "
                    "to join what is left (a file named missing is ./missing)");
    }
    list.images = std::move(typed);
    return list;
}

join::MemberMapfile parseMemberMapfile(std::string_view typed, const MemberList& members)
{
    // The last '=' divides the two, so the image's path may contain one but the mapfile's may not.
    // An empty name on either side is refused.
    const std::size_t equals = typed.rfind('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == typed.size()) {
        throw Error("a member mapfile is given as IMAGE=MAPFILE: " + printable(typed));
    }
    const std::string image(typed.substr(0, equals));
    const std::string mapfile(typed.substr(equals + 1));
    const std::optional<std::size_t> found = memberNamed(image, members);
    if (!found) {
        throw Error("the mapfile \"" + printable(mapfile) + "\" is given for \"" +
                    printable(image) + "\", which is none of the members");
    }
    return join::MemberMapfile{*found, mapfile};
}

std::optional<std::size_t> memberNamed(const std::string& image, const MemberList& members)
{
    // All names are compared before any file is looked up, so an exact name wins over an earlier
    // member that is the same file under another path.
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < members.images.size() && !found; ++i) {
        // An unset optional differs from every index, so with nothing missing no member is
        // skipped. Lost positions are passed over, so the word "missing" never names one.
        if (i != members.missing && i != members.alsoMissing && members.images[i] == image) {
            found = i;
        }
    }
    // The same file under another name.
    struct stat wanted {};
    // stat follows links, and device and inode together identify the file. An image that stat
    // cannot reach simply stays unfound.
    if (!found && ::stat(image.c_str(), &wanted) == 0) {
        for (std::size_t i = 0; i < members.images.size() && !found; ++i) {
            struct stat status {};
            if (i != members.missing && i != members.alsoMissing &&
                ::stat(members.images[i].c_str(), &status) == 0 &&
                status.st_dev == wanted.st_dev && status.st_ino == wanted.st_ino) {
                found = i;
            }
        }
    }
    return found;
}

} // namespace quill::frontend
