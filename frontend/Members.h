#pragma once

#include "join/Join.h"
#include "join/Layout.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How every front end reads the level, the parity layout and the member list
// of a join: the same words, the same messages.
namespace quill::frontend {

// A level as typed: "0", "1", "4", "5" or "10" (also "raid0" ...); its row of the
// level table, the level's default layout; empty otherwise.
const join::Level* parseLevel(std::string_view text);
// The row of the same md level as `level` whose layout is called `text`
// (md's name or its short form); empty otherwise.
const join::Level* parseParityLayout(const join::Level& level, std::string_view text);

// The md levels of the table, in its order: "0, 4, 5 or 6".
std::string joinedLevels();
std::string badLevel(std::string_view text);

// The members as typed, with the word "missing" in the place of a lost one:
// the images (that entry kept as typed, never opened) and which is missing.
struct MemberList {
    std::vector<std::string> images;
    std::optional<std::size_t> missing;
    // A second, where the level can lose two.
    std::optional<std::size_t> alsoMissing = std::nullopt;
};

// Throws quill::Error with a usage message for a second "missing", for fewer
// than three members with parity, or for a member missing with level 0
// without `zerosAllowed` (a join that writes zeros where bytes cannot be had).
MemberList parseMembers(std::vector<std::string> typed, const join::Level& level,
                        bool zerosAllowed);

// "IMAGE=MAPFILE": the member whose entry is IMAGE as typed (or, failing
// that, the same file), and the mapfile. Throws quill::Error with a usage
// message when there is no "=", or IMAGE is no member or the missing one.
join::MemberMapfile parseMemberMapfile(std::string_view typed, const MemberList& members);

// The member (not the missing one) whose entry is `image` as typed, or
// failing that the same file; none for another.
std::optional<std::size_t> memberNamed(const std::string& image, const MemberList& members);

} // namespace quill::frontend
