#pragma once

#include <array>
#include <cstdint>

// The block sizes a user picks from by index: the window's drop-down list
// shows them in this order and the settings file keeps the index.
namespace quill::join {

inline constexpr std::array<std::int32_t, 13> BlockSizes{
    512, 1024, 2048, 4096, 8192, 12288, 16384, 20480, 24576, 28672, 32768, 49152, 65536};

// The largest block any front end joins with, and any layout found from the
// data may name. The engine copies a block larger than its batch in pieces,
// so this bounds only what makes sense for an array.
inline constexpr std::int64_t LargestBlockSize = std::int64_t{1} << 30;

// The index selected until the user or the settings file picks another: 8 KiB.
inline constexpr int InitialBlockIndex = 4;

} // namespace quill::join
