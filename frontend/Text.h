#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

// How the front ends word what they print.
namespace quill::frontend {

// `text` made safe to print inside one line: control characters (C0, DEL and
// the C1 range) and bytes that are not UTF-8 become escapes such as \n, \t or
// \x1b, so that a file name cannot end a line, forge another or drive the
// terminal. Every other character, Cyrillic included, stays as it is. Every
// file name the program prints goes through here.
std::string printable(std::string_view text);

// "1 stripe", "2 stripes": `count` and `noun`, in the plural unless it is 1.
std::string countOf(std::int64_t count, std::string_view noun);

// What a failure says after the program's name: "\"FILE\": REASON" for an
// error that names its file and reason, else its message.
std::string failureText(const std::exception& error);

// Its message followed by ": REASON" when it carries a reason: for a log or a
// report that has no file name of its own to lead with.
std::string messageAndReason(const std::exception& error);

} // namespace quill::frontend
