/*
 * Words names, counts and errors for output. The core is printable, which walks the text one UTF-8
 * sequence at a time, copying what sequenceLength accepts unless it is a control character and
 * escaping the rest byte by byte. failureText passes its parts through printable, while
 * messageAndReason returns the error's own text unescaped.
 */
#include "frontend/Text.h"

#include "common/Error.h"

#include <cstdio>

namespace quill::frontend {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when it
// starts with a byte that begins none.
std::size_t sequenceLength(std::string_view text)
{
    // Byte 0 is read before any size check, so the text must not be empty; printable's loop
    // condition sees to that.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // The range allowed for the second byte, which some lead bytes narrow; the bytes after it may
    // be anything from 80 to BF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // No overlong forms and no surrogates.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // F0 needs 90 or more, or the form would be overlong; F4 stops at 8F, as U+10FFFF is the
        // last code point.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut off by the end of the text is refused before
    // its second byte is read.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

void appendEscape(std::string& out, unsigned char byte)
{
    switch (byte) {
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        // Room for a backslash, an x, two hex digits and the terminating zero.
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        out += escape;
    }
}

} // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = sequenceLength(text);
        const auto lead = static_cast<unsigned char>(text[0]);
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
        const bool control =
            length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7f)) ||
            (length == 2 && lead == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0);
        if (!control) {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
            continue;
        }
        // A bad byte is skipped alone, so a valid character right after it still gets through. A
        // C1 control goes as a whole: C2 85 becomes \xc2\x85.
        const std::size_t bytes = length == 0 ? 1 : length;
        for (std::size_t i = 0; i < bytes; ++i) {
            appendEscape(out, static_cast<unsigned char>(text[i]));
        }
        text.remove_prefix(bytes);
    }
    return out;
}

std::string countOf(std::int64_t count, std::string_view noun)
{
    std::string text = std::to_string(count) + " ";
    text += noun;
    if (count != 1) {
        text += "s";
    }
    return text;
}

std::string failureText(const std::exception& error)
{
    if (const auto* failure = dynamic_cast<const Error*>(&error)) {
        // Both parts are needed for the quoted form; an error lacking either falls through to its
        // plain message.
        if (!failure->file().empty() && !failure->reason().empty()) {
            return "\"" + printable(failure->file()) + "\": " + printable(failure->reason());
        }
    }
    return printable(error.what());
}

std::string messageAndReason(const std::exception& error)
{
    const auto* failure = dynamic_cast<const Error*>(&error);
    if (failure == nullptr || failure->reason().empty()) {
        return error.what();
    }
    return std::string(error.what()) + ": " + failure->reason();
}

} // namespace quill::frontend
