#pragma once

#include "detect/Format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::detect {

// Where an ELF file's section header table lies, as its header gives it.
struct ElfSections {
    std::uint64_t at = 0;
    std::size_t count = 0, entryBytes = 0;
    std::size_t names = 0; // the entry of the section name table
    bool wide = true, bigEndian = false;
};

// The section header table of the ELF header `head` (its first 64 bytes)
// of a file of `size` bytes; nullopt when `head` is no ELF header or one
// whose tables do not lie within the file.
std::optional<ElfSections> elfSections(Bytes head, std::uint64_t size);

// Whether `table` is the section header table `sections` describes:
// the first entry for no section, every other of some
// type, aligned to a power of two, named within the section name table.
bool elfSectionsFit(Bytes table, const ElfSections& sections);

// A file that may be ELF: where its bytes lie in the volume, and its size.
struct ElfCandidate {
    FileExtents extents;
    std::uint64_t size = 0;
};

// Checks up to `keep` of `files`, spread over them all: each that starts
// with an ELF header has its section header table read where the file's
// extents put it; the header and the table count as good and are confirmed
// when the table fits, as bad when it does not. Files with no ELF header
// are left unknown. The evidence says where `what` put them.
void checkElfFiles(Check& check, const std::vector<ElfCandidate>& files, std::size_t keep,
                   const std::string& what);

} // namespace quill::detect
