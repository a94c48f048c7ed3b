#pragma once

#include "detect/Volume.h"

#include <string>
#include <vector>

namespace quill::detect {

// What the structures of the volume a candidate layout joins say about it.
// `good` counts structures found whole and where they belong (an MFT record
// carrying its own number, a sector of the first FAT equal to the second's,
// a backup superblock naming its own group, a tree block recording its own
// address, a checksum that matches); `bad` counts those found out of place or
// broken. A wrong layout puts other data where they should be.
struct Verdict {
    int good = 0;
    int bad = 0;
    bool anchored = false; // the volume's first structure parses
    // A partition table at the start that leads to a file system that parses.
    bool partitioned = false;
    std::vector<std::string> evidence;
    std::vector<std::string> problems;
};

// Parses the partition table or file system at the start of the volume and
// the file systems in its partitions, checking each part it can.
Verdict checkVolume(Volume& volume);

} // namespace quill::detect
