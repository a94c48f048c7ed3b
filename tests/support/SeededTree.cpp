/*
 * Fills a folder with generated files whose names, sizes and contents are drawn from a seed. The
 * planning code at the end draws a kind, a size and a name for each file, then hands them to the
 * writing step, which has one content generator build the bytes, writes them, fixes mode and time
 * and returns the size on disk to charge against a byte budget. Planning and content share a
 * single random generator, so adding, dropping or moving one draw changes whatever is drawn after
 * it. Names already used are kept in one set for the whole tree, and folder times are set only
 * after the last file is written.
 */
#include "tests/support/SeededTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quill::test {
namespace fs = std::filesystem;
namespace {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: its own arithmetic, so that the same seed draws the same
// numbers with every compiler and library (std's distributions may not).
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    // The state moves on by a fixed step and only a mixed copy is returned, so a result depends on
    // the seed and the number of calls before it. The other draws of this class all come down to
    // this one.
    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [0, n).
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // Both ends are included: between(1, 9) draws 0 to 8 and adds 1. It needs low <= high, since
    // the difference is made unsigned.
    std::int64_t between(std::int64_t low, std::int64_t high)
    {
        return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low + 1)));
    }
    // chance(30) is true for the draws 0 to 29. One number is used up whatever the percentage.
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
    // Spread evenly over the powers of two from `low` to `high`, as file
    // sizes are: many small, a few large. Integers only, for the same reason.
    std::int64_t logSpread(std::int64_t low, std::int64_t high)
    {
        // Counts the doublings of `low` that stay within `high`: from 64 to 262144 there are 12.
        // `low` must be above zero, or doubling it would never pass `high`.
        int steps = 0;
        while ((low << (steps + 1)) <= high)
            ++steps;
        // Each power is equally likely; a second draw below `base` then fills the gap up to the
        // next power.
        const std::int64_t base = low << below(static_cast<std::uint64_t>(steps) + 1);
        // The top power can run past `high`, hence the cap. With 16 and 4096 there are nine bases,
        // and the base 4096 comes out as exactly 4096 whatever the second draw is.
        return std::min(high,
                        base + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(base))));
    }
    // Skewed towards the front of [0, n): the common words of a language.
    std::size_t skewed(std::size_t n)
    {
        // The least of three draws lies in the front half of the range 7 times out of 8. For n = 0
        // the result is 0, so a caller that indexes with it needs a list that is not empty.
        const std::uint64_t a = below(n), b = below(n), c = below(n);
        return static_cast<std::size_t>(std::min({a, b, c}));
    }

private:
    std::uint64_t m_state;
};

// Handles codes up to 0xFFFF in one to three bytes, which covers the ranges in scripts(); the
// highest letter there is 0x9FA5.
void appendUtf8(std::string& out, std::uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // 0xE9 becomes C3 A9: the upper bits (3) go into the lead byte, the low six (0x29) into
        // the second.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        // 0x4E00 becomes E4 B8 80, from the pieces 4, 0x38 and 0.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A writing system: the letters its words are made of and whether it puts
// spaces between words.
struct Script {
    // The order matters: vocabulary() picks with a skew to the front, so early letters are the
    // common ones. A letter listed twice has two places to be drawn from.
    std::vector<std::uint32_t> letters;
    // Also decides the word length in vocabulary(): up to nine letters with spaces, up to three
    // without.
    bool spaces = true;
    // A view only, so it has to point at text that outlives the Script, as the literals in
    // scripts() do.
    std::u32string_view stop = U".";
};

// Both ends are included, so range('a', 'z') has 26 entries.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to)
{
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = from; c <= to; ++c)
        out.push_back(c);
    return out;
}

// Latin has to stay first: Writer::text() takes entry 0 as the source of its mixed-in Latin words.
std::vector<Script> scripts()
{
    std::vector<Script> all;
    // Latin with a few accented letters, and the letters doubled so that
    // plain ones are the common ones.
    std::vector<std::uint32_t> latin = range('a', 'z');
    // With the second alphabet and the eight accented letters the list has 60 entries. An accented
    // one is picked only if all three skewed draws fall in the last eight, about one letter in
    // 420.
    for (std::uint32_t c : range('a', 'z'))
        latin.push_back(c);
    for (std::uint32_t c : {0xE9u, 0xE8u, 0xFCu, 0xF6u, 0xE4u, 0xF1u, 0xE7u, 0xE0u})
        latin.push_back(c);
    all.push_back({latin, true, U"."});
    all.push_back({range(0x430, 0x44F), true, U"."});         // Cyrillic
    all.push_back({range(0x3B1, 0x3C9), true, U"."});         // Greek
    all.push_back({range(0x627, 0x64A), true, U"."});         // Arabic
    all.push_back({range(0x905, 0x939), true, U"\u0964"});    // Devanagari
    all.push_back({range(0x4E00, 0x9FA5), false, U"\u3002"}); // CJK
    all.push_back({range(0x3041, 0x3093), false, U"\u3002"}); // Hiragana
    return all;
}

// The words of one script drawn from the seed: a vocabulary, used with the
// skew of a real language.
std::vector<std::string> vocabulary(Random& random, const Script& script, std::size_t count)
{
    // Repeated words are kept. A word's place in the list is its rank, since text() picks from the
    // front more often.
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        const int length =
            static_cast<int>(script.spaces ? random.between(1, 9) : random.between(1, 3));
        for (int k = 0; k < length; ++k)
            appendUtf8(word, script.letters[random.skewed(script.letters.size())]);
        words.push_back(word);
    }
    return words;
}

// Plain ASCII words for names and identifiers: what every file system and
// copying tool takes as it is.
std::vector<std::string> asciiWords(Random& random, std::size_t count)
{
    static constexpr std::string_view Consonants = "bcdfghjklmnprstvwxz";
    static constexpr std::string_view Vowels = "aeiouy";
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        const int syllables = static_cast<int>(random.between(1, 4));
        for (int k = 0; k < syllables; ++k) {
            // A word starts with a lower-case consonant and has 2 to 12 letters, four syllables of
            // three being the longest. identifier() relies on the first for its capitals,
            // records() on the second for its name field.
            word += Consonants[random.below(Consonants.size())];
            word += Vowels[random.below(Vowels.size())];
            if (random.chance(30))
                word += Consonants[random.below(Consonants.size())];
        }
        words.push_back(word);
    }
    return words;
}

// Makes file contents of several formats out of word lists built once from the seed. Its methods
// draw from m_random as they go, so what a call returns depends on the calls made before it.
class Writer {
public:
    explicit Writer(std::uint64_t seed) : m_random(seed)
    {
        // The word lists take their draws here, before a caller can draw. Changing the scripts,
        // their order or the counts therefore changes the whole tree.
        for (const Script& script : scripts())
            m_languages.push_back({script, vocabulary(m_random, script, 1500)});
        m_words = asciiWords(m_random, 3000);
    }

    // Handed out by reference so that the planner continues this same sequence; a copy would
    // repeat the numbers used for the contents.
    Random& random() { return m_random; }
    // The reference stays good as long as the Writer, because m_words is not changed after
    // construction.
    const std::string& word() { return m_words[m_random.skewed(m_words.size())]; }

    // One to three words in a single style, such as badoKiru or bado_kiru. The style is drawn even
    // when no second word follows.
    std::string identifier()
    {
        std::string id = word();
        const int parts = static_cast<int>(m_random.between(0, 2));
        const bool camel = m_random.chance(50);
        for (int i = 0; i < parts; ++i) {
            std::string next = word();
            // `next` is a copy, so the word in the list keeps its small letter.
            if (camel)
                next[0] = static_cast<char>(next[0] - 'a' + 'A');
            id += camel ? next : "_" + next;
        }
        return id;
    }

    // Prose in one script (with Latin words and numbers mixed in, as
    // documentation has), wrapped in lines, in paragraphs.
    std::string text(std::int64_t size)
    {
        // One script is chosen for the whole text; the references avoid copying its 1500 words.
        const auto& [script, words] = m_languages[m_random.below(m_languages.size())];
        const auto& latin = m_languages[0].second;
        std::string out;
        if (m_random.chance(40)) {
            out += "# " + word() + " " + word() + "\n\n";
        }
        std::size_t column = 0;
        while (static_cast<std::int64_t>(out.size()) < size) {
            const int sentence = static_cast<int>(m_random.between(3, 18));
            for (int i = 0; i < sentence; ++i) {
                // 5 in 100 words are Latin, 3 in 100 of the others are numbers below 3000, and the
                // rest come from the chosen script.
                std::string w = m_random.chance(5)   ? latin[m_random.skewed(latin.size())]
                                : m_random.chance(3) ? std::to_string(m_random.below(3000))
                                                     : words[m_random.skewed(words.size())];
                // Scripts without spaces still get one after about 8 words in 100, which breaks up
                // the long runs.
                if (script.spaces || m_random.chance(8))
                    w += ' ';
                out += w;
                // Counts bytes, not letters, so a line of three-byte letters breaks after about 25
                // of them. The check comes after the word is added, so a line can pass 72 by part
                // of a word.
                column += w.size();
                if (column > 72) {
                    out += '\n';
                    column = 0;
                }
            }
            for (char32_t c : script.stop)
                appendUtf8(out, c);
            out += ' ';
            if (m_random.chance(15)) {
                out += "\n\n";
                column = 0;
            }
        }
        // Cut at `size`, but not inside a character.
        out.resize(static_cast<std::size_t>(size));
        // Drops trailing continuation bytes and then the lead byte before them, so a last
        // character of several bytes goes even if it was whole. At most three bytes are lost and a
        // newline is added: the result is between size - 2 and size + 1 bytes long.
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
            out.pop_back();
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0)
            out.pop_back();
        out += '\n';
        return out;
    }

    // Something like C or C++: includes, definitions, functions of
    // statements, comments, tables of numbers, indented.
    std::string source(std::int64_t size)
    {
        static constexpr std::array<std::string_view, 8> Types = {
            "int", "unsigned", "size_t", "const char*", "void", "uint32_t", "struct node*", "bool"};
        // The opening comment is prose from text(), so a source file can hold letters of any of
        // the scripts.
        std::string out = "/* " + text(m_random.between(40, 300)) + " */\n\n";
        const int includes = static_cast<int>(m_random.between(1, 8));
        for (int i = 0; i < includes; ++i)
            out += "#include <" + word() + (m_random.chance(50) ? "/" + word() : "") + ".h>\n";
        out += "\n";
        // Adds whole definitions until `size` is reached; the cut after the loop then makes the
        // length exact and may fall inside a definition. For a small `size` the opening part is
        // already long enough and is itself cut.
        while (static_cast<std::int64_t>(out.size()) < size) {
            // Draws 3 and 4 both end in the default case, so two definitions in five are
            // functions.
            switch (m_random.below(5)) {
            case 0: {
                out += "#define " + identifier() + " 0x" + hex(m_random.below(1u << 20)) + "\n";
                break;
            }
            case 1: {
                out += "struct " + identifier() + " {\n";
                const int fields = static_cast<int>(m_random.between(1, 9));
                for (int i = 0; i < fields; ++i)
                    out += "    " + std::string(Types[m_random.below(Types.size())]) + " " +
                           identifier() + ";\n";
                out += "};\n\n";
                break;
            }
            case 2: {
                out += "static const uint16_t " + identifier() + "[] = {\n";
                const int rows = static_cast<int>(m_random.between(1, 12));
                for (int r = 0; r < rows; ++r) {
                    out += "   ";
                    for (int c = 0; c < 8; ++c)
                        out += " 0x" + hex(m_random.below(65536)) + ",";
                    out += "\n";
                }
                out += "};\n\n";
                break;
            }
            default: {
                out += std::string(Types[m_random.below(Types.size())]) + " " + identifier() + "(";
                out += std::string(Types[m_random.below(Types.size())]) + " " + word() + ")\n{\n";
                const int statements = static_cast<int>(m_random.between(1, 14));
                for (int i = 0; i < statements; ++i)
                    out += statement(1);
                out += "    return " + word() + ";\n}\n\n";
            }
            }
        }
        out.resize(static_cast<std::size_t>(size));
        return out;
    }

    // An ELF shared library or executable: the header, program headers,
    // a code section of instruction-like bytes, symbol and string tables,
    // read-only data, zero padding to pages, section headers at the end.
    Bytes elf(std::int64_t size, bool library)
    {
        // Smaller requests are raised to 16 KiB, which leaves room for the separate pages below.
        // The file can thus be larger than asked.
        const auto total = static_cast<std::size_t>(std::max<std::int64_t>(size, 16 << 10));
        Bytes out(total, 0);
        // Writes the low `bytes` bytes of `value`, lowest first, and leaves out those past the end
        // of the file. The plain copies further down have no such check and rely on their own
        // limits.
        auto put = [&out](std::size_t at, std::uint64_t value, int bytes) {
            for (int i = 0; i < bytes && at + static_cast<std::size_t>(i) < out.size(); ++i)
                out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
        };
        const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
        std::copy(std::begin(ident), std::end(ident), out.begin());
        const std::size_t page = 4096;
        // The parts, each in its own pages as a linker lays them out.
        const std::size_t sectionHeaders = total - std::min<std::size_t>(total / 4, 64 * 12);
        // In a file of 1 MiB the strings run from 4096 to 108953, the code from 110592 to 634880,
        // the data from there to the section headers at 1047808. At 16 KiB the code reaches up to
        // the headers and `data` comes out past them, so the read-only data loop writes nothing.
        const std::size_t strings = page;
        const std::size_t stringsEnd =
            std::min(sectionHeaders, strings + std::max(total / 10, page));
        const std::size_t code = (stringsEnd + page - 1) / page * page;
        const std::size_t codeEnd = std::min(sectionHeaders, code + total / 2);
        const std::size_t data = (codeEnd + page - 1) / page * page;
        put(16, library ? 3 : 2, 2);
        put(18, 0x3E, 2);
        put(20, 1, 4);
        // An entry point on a 16-byte boundary within the first 4096 bytes of the code.
        put(24, code + m_random.below(256) * 16, 8);
        put(32, 64, 8);
        put(40, sectionHeaders, 8);
        put(52, 64, 2);
        put(54, 56, 2);
        put(56, 6, 2);
        put(58, 64, 2);
        put(60, 12, 2);
        put(62, 11, 2);
        const std::uint32_t types[6] = {6, 3, 1, 1, 2, 0x6474E551};
        const std::size_t starts[6] = {64, strings, 0, code, data, 0};
        // Six entries of 56 bytes follow the 64-byte file header, matching the count and sizes put
        // there. Entry 3 is the code: it has its own flags and its real length, where the others
        // are given one page.
        for (std::size_t i = 0; i < 6; ++i) {
            const std::size_t at = 64 + i * 56;
            put(at, types[i], 4);
            put(at + 4, i == 3 ? 5 : 4, 4);
            put(at + 8, starts[i], 8);
            put(at + 16, starts[i], 8);
            put(at + 24, starts[i], 8);
            put(at + 32, i == 3 ? codeEnd - code : page, 8);
            put(at + 40, i == 3 ? codeEnd - code : page, 8);
            put(at + 48, page, 8);
        }
        // Dynamic symbols: name offsets into the string table, bindings,
        // sections, addresses and sizes.
        std::size_t at = 64 + 6 * 56 + 8;
        std::size_t name = strings;
        const std::string interpreter = "/lib64/ld-linux-x86-64.so.2";
        // The first string of the table, and what program header 1 points to. Stepping one byte
        // further leaves a zero from the initial fill as its end.
        std::copy(interpreter.begin(), interpreter.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(name));
        name += interpreter.size() + 1;
        std::uint64_t address = code;
        // Stops when either table is full. The 24-byte entries start at byte 408 and must end by
        // the string page at 4096, which leaves room for 153.
        while (at + 24 <= strings && name < stringsEnd) {
            std::string symbol = m_random.chance(20)
                                     ? "GLIBC_2." + std::to_string(m_random.below(36))
                                     : identifier();
            if (m_random.chance(10))
                symbol = "lib" + word() + ".so." + std::to_string(m_random.below(9));
            // The copy below is unchecked, so this keeps the name and its closing zero inside the
            // string table.
            if (name + symbol.size() + 1 > stringsEnd)
                break;
            put(at, name - strings, 4);
            put(at + 4, m_random.chance(70) ? 0x12 : 0x11, 1);
            put(at + 6, m_random.chance(20) ? 0 : 13, 2);
            // Each step is rounded down to a multiple of 16. As the code starts on a page, the
            // addresses stay aligned, and they do not go down.
            address += m_random.below(4096) & ~std::uint64_t{15};
            put(at + 8, address, 8);
            put(at + 16, m_random.below(2048), 8);
            std::copy(symbol.begin(), symbol.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(name));
            name += symbol.size() + 1;
            at += 24;
        }
        // Comes before the data, and its draws are part of the sequence, so the two steps cannot
        // be swapped without changing the file.
        instructions(out, code, codeEnd);
        // Read-only data: messages, tables of offsets, zeros between.
        for (std::size_t p = data; p < sectionHeaders;) {
            if (m_random.chance(50)) {
                const std::string message = text(m_random.between(8, 120));
                // Cut so that a message does not run into the section headers. The extra byte
                // skipped after it stays zero and ends the string.
                const std::size_t n = std::min(message.size(), sectionHeaders - p);
                std::copy_n(message.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(p));
                p += n + 1;
            } else if (m_random.chance(60)) {
                const std::size_t entries = static_cast<std::size_t>(m_random.between(4, 64));
                const std::uint64_t base = m_random.below(1u << 24);
                // Offsets about 8 apart with some jitter. With fewer than 8 bytes left nothing is
                // written and `p` stays put; a message or a gap in a later round then ends the
                // outer loop.
                for (std::size_t i = 0; i < entries && p + 8 <= sectionHeaders; ++i, p += 8)
                    put(p, base + i * 8 + m_random.below(64), 8);
            } else {
                // The gap needs no writing, as the buffer began as zeros.
                p += static_cast<std::size_t>(m_random.between(8, 512));
            }
        }
        // Twelve headers of 64 bytes fill the 768 bytes kept at the end. Headers 1 to 3 point at
        // the strings, 4 to 7 at the code and 8 to 11 at the data.
        for (std::size_t i = 0; i < 12 && sectionHeaders + i * 64 + 64 <= total; ++i) {
            const std::size_t h = sectionHeaders + i * 64;
            put(h, i * 9, 4);
            put(h + 4, i == 0 ? 0 : m_random.between(1, 11), 4);
            put(h + 8, 2 + (m_random.below(3)), 8);
            put(h + 24, i == 0 ? 0 : (i < 4 ? strings : i < 8 ? code : data), 8);
            put(h + 32, i == 0 ? 0 : page * static_cast<std::size_t>(m_random.between(1, 8)), 8);
            put(h + 48, std::size_t{1} << m_random.below(5), 8);
        }
        return out;
    }

    // A gzip stream of `content`, made as gzip makes it (deflate, CRC and
    // length after), so that a reader that inflates it finds a valid one.
    Bytes gzip(const Bytes& content, const std::string& original)
    {
        z_stream stream{};
        const int level = m_random.chance(70) ? 9 : 6;
        // A window of 15 bits; the added 16 asks zlib for a gzip wrapper in place of its own.
        if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
        gz_header header{};
        // Either zero or the tree's fixed time, not the clock, so that the bytes do not depend on
        // when the tree is made.
        header.time = m_random.chance(50) ? 0 : static_cast<uLong>(SeededTreeTime);
        header.os = 3;
        // zlib takes a pointer that is not const and reads the name during deflate(), so this copy
        // and `header` must live until that call is done.
        std::string name = original;
        if (m_random.chance(30)) {
            header.name = reinterpret_cast<Bytef*>(name.data());
        }
        // Has to come after deflateInit2 and before the first deflate().
        deflateSetHeader(&stream, &header);
        // All output is made by a single deflate() call, so the buffer must hold the worst case,
        // gzip header and name included.
        Bytes out(deflateBound(&stream, static_cast<uLong>(content.size())) + 64 + name.size());
        stream.next_in = const_cast<Bytef*>(content.data());
        stream.avail_in = static_cast<uInt>(content.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int result = deflate(&stream, Z_FINISH);
        // The result is judged only after the length is taken and the stream released, so that
        // zlib's memory is freed before a throw as well.
        out.resize(stream.total_out);
        deflateEnd(&stream);
        if (result != Z_STREAM_END)
            throw std::runtime_error("deflate did not finish");
        return out;
    }

    // A PNG of a drawn picture: gradients and noise, filtered rows in a
    // zlib stream, every chunk with its CRC.
    Bytes png(std::int64_t size)
    {
        // The height makes the raw picture about twice `size`: for 100000 bytes and a width of
        // 100, 333 * 2 = 666 rows of 300 bytes. The packed length depends on how well that
        // compresses. Where the division gives 0, one row is kept.
        const auto width = static_cast<std::uint32_t>(m_random.between(16, 512));
        const auto height = static_cast<std::uint32_t>(
            std::max<std::int64_t>(1, size / (static_cast<std::int64_t>(width) * 3) * 2));
        Bytes raw;
        // The bound of the random part of each byte: 1 adds nothing and leaves a smooth gradient,
        // while larger values compress less well.
        const int noise = static_cast<int>(m_random.between(1, 255));
        for (std::uint32_t y = 0; y < height; ++y) {
            // Each PNG row starts with its filter type, 0 to 4. The bytes after it are made the
            // same way for all five and stand as the already filtered row.
            raw.push_back(static_cast<std::uint8_t>(m_random.below(5)));
            for (std::uint32_t x = 0; x < width * 3; ++x)
                raw.push_back(static_cast<std::uint8_t>(
                    x * 3 + y + m_random.below(static_cast<std::uint64_t>(noise))));
        }
        // Goes in as the room in `packed` and comes back as the length used, hence the resize
        // after the call.
        uLongf length = compressBound(static_cast<uLong>(raw.size()));
        Bytes packed(length);
        compress2(packed.data(), &length, raw.data(), static_cast<uLong>(raw.size()), 9);
        packed.resize(length);
        Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        // Appends one chunk to `out`. PNG numbers are big-endian, unlike those of the other
        // formats here.
        auto chunk = [&out](const char* type, const Bytes& body) {
            auto be32 = [&out](std::uint32_t v) {
                for (int i = 3; i >= 0; --i)
                    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
            };
            be32(static_cast<std::uint32_t>(body.size()));
            // Taken after the length is written: a PNG chunk's CRC covers its type and body but
            // not its length.
            const std::size_t from = out.size();
            out.insert(out.end(), type, type + 4);
            out.insert(out.end(), body.begin(), body.end());
            be32(static_cast<std::uint32_t>(
                crc32(0, out.data() + from, static_cast<uInt>(out.size() - from))));
        };
        Bytes header(13, 0);
        for (int i = 0; i < 4; ++i) {
            header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
            header[static_cast<std::size_t>(4 + i)] =
                static_cast<std::uint8_t>(height >> (24 - 8 * i));
        }
        // Eight bits per channel and colour type 2, which is RGB, to match the three bytes per
        // pixel in the rows above.
        header[8] = 8;
        header[9] = 2;
        chunk("IHDR", header);
        chunk("IDAT", packed);
        chunk("IEND", {});
        return out;
    }

    // Records of a table: sorted keys, little-endian numbers, names.
    Bytes records(std::int64_t size)
    {
        // A 4-byte mark and then records of 20 bytes: key, value and a 12-byte name, so record n
        // starts at 4 + 20 * n. The cut to `size` at the end can shorten the last one.
        Bytes out;
        const std::string magic = "QDB" + std::to_string(m_random.below(10));
        out.insert(out.end(), magic.begin(), magic.end());
        std::uint32_t key = static_cast<std::uint32_t>(m_random.below(1000));
        while (static_cast<std::int64_t>(out.size()) < size) {
            // The step is at least 1, so the keys rise without repeats.
            key += static_cast<std::uint32_t>(m_random.between(1, 40));
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<std::uint8_t>(key >> (8 * i)));
            const std::uint64_t value = m_random.below(1u << 16);
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
            std::string field = word();
            // Pads with zeros and cuts nothing, as words have at most 12 letters. One of exactly
            // 12 fills the field and has no zero after it.
            field.resize(12, '\0');
            out.insert(out.end(), field.begin(), field.end());
        }
        out.resize(static_cast<std::size_t>(size));
        return out;
    }

private:
    // Without prefix or leading zeros. The loop body runs once before the test, so 0 gives "0".
    static std::string hex(std::uint64_t value)
    {
        static constexpr char Digits[] = "0123456789abcdef";
        std::string out;
        do {
            out.insert(out.begin(), Digits[value & 15]);
            value >>= 4;
        } while (value != 0);
        return out;
    }

    // `depth` is the indent in steps of four spaces and also ends the recursion: the two nested
    // forms are drawn only below depth 3, so starting at 1 the innermost statements are at depth
    // 3.
    std::string statement(int depth)
    {
        const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
        switch (m_random.below(depth < 3 ? 6 : 4)) {
        case 0:
            return indent + identifier() + " = " + identifier() + "(" + word() + ", " +
                   std::to_string(m_random.below(256)) + ");\n";
        case 1:
            return indent + "// " + word() + " " + word() + " " + word() + "\n";
        case 2:
            return indent + word() + "->" + identifier() + " += " + word() + ";\n";
        case 3:
            return indent + "if (!" + identifier() + "(" + word() + "))\n" + indent +
                   "    return -" + std::to_string(m_random.between(1, 40)) + ";\n";
        case 4:
            return indent + "for (size_t i = 0; i < " + word() + "; ++i) {\n" +
                   statement(depth + 1) + statement(depth + 1) + indent + "}\n";
        default:
            return indent + "if (" + word() + " == " + identifier() + ") {\n" +
                   statement(depth + 1) + indent + "} else {\n" + statement(depth + 1) + indent +
                   "}\n";
        }
    }

    // x86-64-like code: function prologues, moves, calls and jumps with
    // 32-bit displacements, returns, padding between functions.
    void instructions(Bytes& out, std::size_t from, std::size_t to)
    {
        // The order is a frequency: entries are picked with a skew to the front, so moving one
        // changes how common it is.
        static const std::vector<Bytes> Ops = {{0x48, 0x89, 0xC7},
                                               {0x48, 0x8B, 0x45},
                                               {0x48, 0x83, 0xEC},
                                               {0x89, 0x45},
                                               {0x8B, 0x55},
                                               {0x31, 0xC0},
                                               {0x48, 0x85, 0xC0},
                                               {0x74},
                                               {0x75},
                                               {0x41, 0x54},
                                               {0x41, 0x5C},
                                               {0x5B},
                                               {0x53},
                                               {0x48, 0x8D, 0x3D},
                                               {0xE8},
                                               {0x0F, 0x84},
                                               {0xB8},
                                               {0xC7, 0x45}};
        std::size_t p = from;
        // The margins stand in for checks on each write. An instruction takes at most 3 + 4 bytes
        // and starts with more than 16 left, which still leaves room for the two closing bytes. Up
        // to 64 bytes at the end can stay zero.
        while (p + 64 < to) {
            const Bytes prologue = {0xF3, 0x0F, 0x1E, 0xFA, 0x55, 0x48, 0x89, 0xE5};
            std::copy(prologue.begin(), prologue.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(p));
            p += prologue.size();
            const int count = static_cast<int>(m_random.between(4, 60));
            for (int i = 0; i < count && p + 16 < to; ++i) {
                const Bytes& op = Ops[m_random.skewed(Ops.size())];
                std::copy(op.begin(), op.end(), out.begin() + static_cast<std::ptrdiff_t>(p));
                p += op.size();
                // Told by the last opcode byte: these four forms take a 4-byte operand, the rest a
                // single byte.
                const bool wide = op.back() == 0xE8 || op.back() == 0x84 || op.back() == 0x3D ||
                                  op.back() == 0xB8;
                // Near displacements, forwards and backwards.
                const int operand = wide ? 4 : 1;
                // Half of the wide values are 0 to 65535. The others, read as signed 32-bit
                // numbers, are -1 to -65536.
                const std::uint64_t value = !wide ? m_random.below(256)
                                            : m_random.chance(50)
                                                ? m_random.below(1u << 16)
                                                : 0xFFFFFFFFu - m_random.below(1u << 16);
                for (int b = 0; b < operand; ++b)
                    out[p++] = static_cast<std::uint8_t>(value >> (8 * b));
            }
            out[p++] = 0x5D;
            out[p++] = 0xC3;
            // Fills up to the next multiple of 16, counted from the start of the file, so that the
            // next function starts aligned.
            while (p % 16 != 0 && p < to)
                out[p++] = m_random.chance(50) ? 0x90 : 0xCC;
        }
    }

    Random m_random;
    std::vector<std::pair<Script, std::vector<std::string>>> m_languages;
    std::vector<std::string> m_words;
};

// Selects the generator in writePlanned(). Library and Program share one and differ in a header
// field.
enum class Kind { Text, Source, Library, Program, Gzip, Picture, Table, Empty };

// One file as planned, before its content exists.
struct Planned {
    // Relative to the root of the tree.
    fs::path path;
    Kind kind;
    // A target, not a promise: for Gzip it is the length before compression, elf() raises small
    // values, and Empty ignores it.
    std::int64_t size;
};

// Replaces a file already there. A stream that failed to open or write stays failed, so the one
// test after the flush covers all three steps. `data` may be null when `size` is 0.
void writeBytes(const fs::path& path, const void* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

// The same mode and time on every machine, whatever its umask.
void fixModeAndTime(const fs::path& path, bool executable)
{
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
    // The first is the access time, the second the modification time, both in whole seconds.
    const struct timespec times[2] = {{SeededTreeTime, 0}, {SeededTreeTime, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path.string() + ": " +
                                 std::strerror(errno));
}

// A name not yet taken in its folder, ignoring case (FAT and NTFS do).
fs::path uniqueName(std::set<std::string>& taken, const fs::path& folder, std::string name)
{
    // The cast to unsigned char is needed because std::tolower is not defined for negative values.
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    const std::string base = name;
    // The number goes before the first dot, so kiru.txt.gz becomes kiru-2.txt.gz and keeps the
    // endings writePlanned() looks at. Each try starts from `base`, giving -2, then -3, rather
    // than -2-3.
    for (int n = 2; taken.count(lower((folder / name).string())) != 0; ++n) {
        const auto dot = base.find('.');
        name = dot == std::string::npos
                   ? base + "-" + std::to_string(n)
                   : base.substr(0, dot) + "-" + std::to_string(n) + base.substr(dot);
    }
    // The whole relative path is stored, so the same name may be used in different folders.
    // Folders are entered here too, which keeps a file from taking the name of one.
    taken.insert(lower((folder / name).string()));
    return folder / name;
}

// Writes `file` under `dir`; the bytes it takes.
std::int64_t writePlanned(Writer& writer, const fs::path& dir, const Planned& file)
{
    // The folder must exist already; opening the file does not create it.
    const fs::path path = dir / file.path;
    switch (file.kind) {
    case Kind::Text: {
        const std::string text = writer.text(file.size);
        writeBytes(path, text.data(), text.size());
        break;
    }
    case Kind::Source: {
        const std::string text = writer.source(file.size);
        writeBytes(path, text.data(), text.size());
        break;
    }
    case Kind::Library:
    case Kind::Program: {
        const Bytes bytes = writer.elf(file.size, file.kind == Kind::Library);
        writeBytes(path, bytes.data(), bytes.size());
        break;
    }
    case Kind::Gzip: {
        // The name without .gz decides the content: kiru.so.gz holds a library, kiru.h.gz source,
        // and others, such as a plain kiru.gz, prose.
        const std::string inner = file.path.stem().string();
        Bytes content;
        if (inner.ends_with(".so")) {
            content = writer.elf(file.size, true);
        } else {
            const std::string text =
                inner.ends_with(".h") ? writer.source(file.size) : writer.text(file.size);
            content.assign(text.begin(), text.end());
        }
        const Bytes packed = writer.gzip(content, inner);
        writeBytes(path, packed.data(), packed.size());
        break;
    }
    case Kind::Picture: {
        const Bytes bytes = writer.png(file.size);
        writeBytes(path, bytes.data(), bytes.size());
        break;
    }
    case Kind::Table: {
        const Bytes bytes = writer.records(file.size);
        writeBytes(path, bytes.data(), bytes.size());
        break;
    }
    case Kind::Empty:
        writeBytes(path, nullptr, 0);
        break;
    }
    // Done once the file is closed, because writing would move the time again.
    fixModeAndTime(path, file.kind == Kind::Program || file.kind == Kind::Library);
    // The size on disk, which can differ from the one planned; the caller's budget is counted in
    // these bytes.
    return static_cast<std::int64_t>(fs::file_size(path));
}

} // namespace

// Gives 1 when the variable is unset or empty, and throws when its text is not wholly a number.
std::uint64_t testSeed()
{
    const char* value = std::getenv("QUILL_TEST_SEED");
    if (value == nullptr || *value == '\0')
        return 1;
    char* end = nullptr;
    const std::uint64_t seed = std::strtoull(value, &end, 10);
    // strtoull stops at the first character it cannot use, so a value like 12x leaves `end` on the
    // x.
    if (*end != '\0')
        throw std::runtime_error(std::string("QUILL_TEST_SEED is not a number: ") + value);
    return seed;
}

// Returns the number of files, folders not counted. `megabytes` bounds the bytes written, apart
// from what the last file runs over; with 0 only folders are made. What is already in `dir` is
// neither removed nor looked at when names are chosen.
int writeSeededTree(std::uint64_t seed, int megabytes, const fs::path& dir, bool flat)
{
    // The multiplier is odd, so different seeds give different states.
    Writer writer(seed * 0x2545F4914F6CDD1Dull + 0x51ED);
    Random& random = writer.random();
    std::set<std::string> taken;

    // The folders: a few at the top, nested up to five deep, one for every
    // seven or eight files, as a system's documentation and headers have.
    std::vector<fs::path> folders = {fs::path()};
    if (!flat) {
        // For 8 megabytes this is 10 + 20 = 30 folders, the root included.
        const std::size_t wanted = 10 + static_cast<std::size_t>(megabytes) * 5 / 2;
        // A parent that is too deep uses up a try without adding a folder, so the number of tries
        // is bounded as well.
        for (std::size_t i = 0; folders.size() < wanted && i < wanted * 4; ++i) {
            // The skew favours folders made early, which keeps most of the tree near the top. The
            // reference is into the vector being extended: it is last used while the new path is
            // built, before push_back can move the elements.
            const fs::path& parent = folders[random.skewed(folders.size())];
            if (std::distance(parent.begin(), parent.end()) >= 5)
                continue;
            folders.push_back(uniqueName(taken, parent, writer.word()));
        }
    }

    fs::create_directories(dir);
    for (const fs::path& folder : folders)
        fs::create_directories(dir / folder);
    int files = 0;
    std::int64_t budget = std::int64_t{megabytes} << 20;
    // One folder of many small entries, as a locale or a man section is
    // (flat: those entries at the top).
    {
        fs::path many;
        if (!flat) {
            // A folder other than the root, where there is one.
            const fs::path parent =
                folders.size() > 1 ? folders[1 + random.below(folders.size() - 1)] : folders[0];
            many = uniqueName(taken, parent, writer.word() + ".d");
            // Once listed, the folder can also receive files from the main loop, and it gets its
            // mode and time at the end.
            folders.push_back(many);
            fs::create_directory(dir / many);
        }
        const auto entries = random.between(300, 700);
        // The small entries stop when half the budget is gone, so a small tree keeps room for the
        // other kinds.
        const std::int64_t half = budget / 2;
        for (std::int64_t i = 0; i < entries && budget > half; ++i) {
            // 60 in 100 are text; the rest is split evenly between gzip and source.
            const Kind kind = random.chance(60)   ? Kind::Text
                              : random.chance(50) ? Kind::Gzip
                                                  : Kind::Source;
            const std::int64_t size = random.logSpread(16, 4096);
            const fs::path name =
                uniqueName(taken, many, writer.word() + (kind == Kind::Gzip ? ".gz" : ".txt"));
            budget -= writePlanned(writer, dir, {name, kind, size});
            ++files;
        }
    }
    // Flat: the same mix, all at the top, large files up to 8 MiB.
    const std::int64_t largest = flat ? (8 << 20) : (4 << 20);
    // The last file may overshoot, as its size is subtracted only after it is written.
    while (budget > 0) {
        const auto pick = random.below(100);
        // In 100 files: 28 text, 26 source, 8 libraries, 4 programs, 18 gzip, 5 pictures, 10
        // tables and 1 empty.
        const Kind kind = pick < 28   ? Kind::Text
                          : pick < 54 ? Kind::Source
                          : pick < 62 ? Kind::Library
                          : pick < 66 ? Kind::Program
                          : pick < 84 ? Kind::Gzip
                          : pick < 89 ? Kind::Picture
                          : pick < 99 ? Kind::Table
                                      : Kind::Empty;
        std::int64_t size = 0;
        std::string name = writer.word();
        switch (kind) {
        case Kind::Text:
            size = random.logSpread(64, 256 << 10);
            // These fixed names come up again and again; uniqueName() turns a second README in the
            // same folder into README-2.
            name = random.chance(10)   ? "README"
                   : random.chance(10) ? "ChangeLog"
                                       : name + (random.chance(50) ? ".txt" : ".md");
            break;
        case Kind::Source:
            size = random.logSpread(128, 128 << 10);
            name += random.chance(50) ? ".h" : random.chance(50) ? ".c" : ".cpp";
            break;
        case Kind::Library:
            size = random.logSpread(16 << 10, largest);
            name = "lib" + name + ".so." + std::to_string(random.below(12));
            break;
        case Kind::Program:
            size = random.logSpread(8 << 10, largest / 2);
            break;
        case Kind::Gzip:
            size = random.logSpread(64, 1 << 20); // before compression
            name += random.chance(60) ? ".txt.gz" : random.chance(50) ? ".h.gz" : ".so.gz";
            break;
        case Kind::Picture:
            size = random.logSpread(2 << 10, 1 << 20);
            name += ".png";
            break;
        case Kind::Table:
            size = random.logSpread(1 << 10, 2 << 20);
            name += ".db";
            break;
        case Kind::Empty:
            // Goes on to the next round of the outer loop: no file is written and the budget stays
            // as it is.
            if (flat)
                continue;
            break;
        }
        const fs::path path = uniqueName(taken, folders[random.below(folders.size())], name);
        budget -= writePlanned(writer, dir, {path, kind, size});
        ++files;
    }

    // Folders last, deepest first: writing into a folder changes its time.
    std::sort(folders.begin(), folders.end(), std::greater<>());
    // In descending order a path comes before its own prefixes, so a child precedes its parent and
    // the root, an empty path, is last. `true` gives mode 0755, which lets the folders be entered.
    for (const fs::path& folder : folders)
        fixModeAndTime(dir / folder, true);
    return files;
}

} // namespace quill::test
