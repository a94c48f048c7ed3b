#pragma once

#include "join/Layout.h"

#include <QString>

class QListWidgetItem;

// A layout found from the data as the window holds and shows it: in the
// image list, a row for a lost member in its place, and in words, what Start
// will join.
namespace quill::ui {

// Whether the block list and the plain order say all of `layout`: striped,
// a block size among the 13, from the start of every member, none lost.
bool isPlainLayout(const join::Layout& layout);

// "RAID-5 left-symmetric, блок 64 кб, смещение 0 байт": two lines beside the
// image list's label; a lost member is marked by its row.
QString layoutSummary(const join::Layout& layout);

// The row of a lost member: no file, marked as such; `staleImage`, when
// given, is the image left out because its data are stale.
QListWidgetItem* lostMemberItem(const QString& staleImage = {});
bool isLostMember(const QListWidgetItem* item);

} // namespace quill::ui
