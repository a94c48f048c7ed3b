#pragma once

#include "join/Join.h"

#include <optional>
#include <string>
#include <vector>

class QWidget;

// What Start asks before anything is written, beside the check of the data
// (StartCheck.h).
namespace quill::ui {

// Whether `output` lies in `folder` (as typed or chosen) or below it; never
// with no folder.
bool insideFolder(const std::string& folder, const std::string& output);

// Asks before an output outside any folder the user chose (none chosen: the
// path then starts at the root of the file system); true to write it, the
// default answer is no. True without asking for an output inside `folder`.
bool mayWriteOutput(QWidget* parent, const std::string& folder, const std::string& output);

// GNU ddrescue's mapfile lying beside a member image, which tells what of
// the image is no data: the image's name and ".map", ".mapfile" or ".log",
// the first that reads as a mapfile of an image of that size. The lost
// member and members on other machines have none.
std::optional<std::string> mapfileBesideMember(const std::string& image);

// Offers the mapfiles found beside the members as theirs; the ones to use,
// none when the user declines or nothing lies there.
std::vector<join::MemberMapfile> offerMemberMapfiles(QWidget* parent,
                                                     const std::vector<std::string>& images,
                                                     std::optional<std::size_t> lost);

} // namespace quill::ui
