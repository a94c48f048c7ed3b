#pragma once

#include "join/Storage.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How a joined image of this program's mount tells a reader where its
// members' bytes live.
namespace quill::join {

// The extended attribute on the joined image of this program's mount that
// lists where its members' bytes live, so that a program reading that image
// knows which files writing would destroy.
inline constexpr const char* MembersAttribute = "user.quillomere.members";

// The largest value Linux gives an extended attribute.
inline constexpr std::size_t MembersAttributeLimit = 65536;

// `extents` as the attribute's text, one line each: "file DEVICE INODE START
// END NAME" or "disk DEVICE 0 START END NAME", with relative names made
// absolute against the working folder so that they mean the same to any
// reader. Names are left out where the text would not fit in an extended
// attribute.
std::string encodeExtents(const std::vector<Extent>& extents);

// The extents of an attribute's text; lines that do not parse are skipped.
// An extent without a name is named `unnamed`.
std::vector<Extent> decodeExtents(std::string_view text, const std::string& unnamed);

} // namespace quill::join
