#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Arrays the Linux md driver made (tests/md/README.md), for the C++ tests: a
// row of arrays.tsv made on demand in the VM, or taken from the build's
// cache, and what mdadm --examine says of it.
namespace quill::test {

// One row of arrays.tsv, as written there.
struct MdRow {
    std::string name;
    std::string level;    // mdadm --level: 0 1 4 5 6 10 linear
    std::string layout;   // mdadm --layout, "-" for md's default
    std::string metadata; // 1.2 1.1 1.0 0.90
    std::vector<std::uint64_t> sizesMiB;
};

// Every row of the table, in its order.
std::vector<MdRow> mdTable();

struct MdArray {
    std::string folder;
    std::vector<std::string> members; // in the array's order, as md left them
    std::string truth;                // /dev/mdX as md served it
    std::uint64_t chunk = 0;          // bytes
    std::uint64_t dataOffset = 0;     // bytes before the data on every member
    std::string layout;               // as mdadm --examine names it; empty at levels without one
};

// Row `name` made (under a lock per row: tests run in parallel) or found in
// the cache; throws std::runtime_error with the reason when it cannot be.
MdArray mdArray(const std::string& name);

} // namespace quill::test
