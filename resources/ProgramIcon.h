#pragma once

#include <QIcon>

namespace quill::resources {

// The program's icon with all its sizes, so that the desktop picks the one
// nearest to what it draws (title bar, task bar, switcher).
QIcon programIcon();

} // namespace quill::resources
