#pragma once

#include "join/BlockSizes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::frontend {

inline constexpr std::int64_t MaxBlockSize = join::LargestBlockSize;

// Parses a block size: a decimal byte count, optionally followed by K or KiB
// (times 1024), M or MiB (times 1024 * 1024) or G or GiB (times 1024 * 1024 *
// 1024), in any case. Empty when the text is not such a number or the size is
// not between 1 byte and MaxBlockSize.
std::optional<std::int64_t> parseBlockSize(std::string_view text);

// Parses a start offset with the same units; 0 is allowed. Empty when the
// text is not such a number or the offset does not fit 63 bits.
std::optional<std::int64_t> parseOffset(std::string_view text);

// Parses the time a remote member may leave a read unanswered: seconds, a
// decimal number with up to three places after the point, above 0 and at
// most a day. Empty otherwise.
std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text);

// What every front end says of a block size, an offset or a timeout it
// could not read, naming the text as given (made printable).
std::string badBlockSize(std::string_view text);
std::string badOffset(std::string_view text);
std::string badTimeout(std::string_view text);

// Bytes as the options take them back: "64K", "1M", "1000".
std::string sizeText(std::int64_t bytes);

} // namespace quill::frontend
