#include "detect/Format.h"

namespace quill::detect {

extern const Format PartitionFormat, NtfsFormat, ExfatFormat, XfsFormat, LuksFormat, FatFormat,
    ExtFormat, BtrfsFormat, F2fsFormat, Iso9660Format, SquashfsFormat;

std::span<const Format> formats()
{
    // The order the checks are tried in, and among boot sectors the one a
    // sector is taken for: NTFS and exFAT before the looser FAT, a file
    // system's boot sector before a partition table.
    static const Format table[] = {NtfsFormat,    ExfatFormat,    XfsFormat,      LuksFormat,
                                   FatFormat,     ExtFormat,      BtrfsFormat,    F2fsFormat,
                                   Iso9660Format, SquashfsFormat, PartitionFormat};
    return table;
}

} // namespace quill::detect
