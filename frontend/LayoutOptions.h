#pragma once

#include "frontend/Members.h"
#include "join/Layout.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The layout options of every front end (quillomere-join, quillomere-mount,
// the nbdkit plugin) read in one place: the block size, the offset, the
// level and its layout, the members with "missing", and each member's data
// area; every rule of which goes with which, and its message, once.
namespace quill::frontend {

// How a front end names the options, for its messages.
struct OptionNames {
    std::string_view block;
    std::string_view offset;
    std::string_view level;
    std::string_view layout;
    std::string_view memberSize;
    std::string_view memberOffset;
};
inline constexpr OptionNames CommandLineNames{"-b",       "--offset",      "--level",
                                               "--layout", "--member-size", "--member-offset"};
inline constexpr OptionNames PluginNames{"block=",  "offset=",      "level=",
                                         "layout=", "member-size=", "member-offset="};

// The options as typed; what was not given is empty.
struct LayoutWords {
    std::string block;              // "auto": found by the detection, with everything else
    std::string offset = "0";
    std::optional<std::string> level;
    std::optional<std::string> layout;
    std::vector<std::string> members; // in reading order; "missing" for a lost one
    std::optional<std::string> memberSize;
    std::vector<std::string> memberOffsets; // IMAGE=BYTES each
};

// What the words say. With -b auto only the members are read: the rest is
// found, and `autoBlock` is set.
struct LayoutGiven {
    join::Layout layout;
    bool autoBlock = false;
};

// The level's row: "0" (also "raid0"), "1", "4", "5", "10", and the levels
// not joined yet refused by name ("6", "linear"); the layout by md's name
// where the level has several. Throws quill::Error with a usage message.
const join::Level& parseLevelWords(const std::optional<std::string>& level,
                                   const std::optional<std::string>& layout,
                                   const OptionNames& names);

// Throws quill::Error with a usage message for anything the words cannot
// mean. `zerosAllowed`: a member missing from a level without redundancy
// may stand as zeros (the join with --fill-unreadable, a mount or the
// plugin, whose reads of it fail).
LayoutGiven parseLayoutWords(const LayoutWords& words, const OptionNames& names,
                             bool zerosAllowed);

// The options that give `layout` to any front end, in its words:
// "-b 64K --level 5 --layout left-symmetric --offset 1M"; a member's own
// offset names the member as the layout does.
std::vector<std::string> layoutOptions(const join::Layout& layout, const OptionNames& names);

} // namespace quill::frontend
