/*
 * Offers QIcon the same picture as 16, 32 and 48 pixel square PNG resources.
 */
#include "resources/ProgramIcon.h"

namespace quill::resources {

QIcon programIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48}) {
        icon.addFile(QStringLiteral(":/icons/quillomere-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

} // namespace quill::resources
