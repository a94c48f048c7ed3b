/*
 * Turns the text of a ddrescue mapfile into the byte ranges of an image that still count as
 * unread, and words the warnings about a mapfile that fits the image badly. Text goes in through
 * feed, which cuts it into lines whatever the size of the pieces; parseLine checks each line and
 * hands ranges to addArea, which clips and merges them. The blocks must come in rising order,
 * since m_covered, the end of the last block, is what reveals gaps and overlaps. finish has to
 * come last and once: it takes the unended last line, adds the uncovered tail and moves the result
 * out.
 */
#include "join/DdrescueMapfile.h"

#include "common/Error.h"
#include "join/FileHandle.h"
#include "join/Messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <utility>

namespace quill::join {

namespace {

Error unreadable(const std::string& name, const std::string& why, int errorNumber = 0)
{
    return Error("Unable to read the mapfile \"" + name + "\"", name, why, errorNumber);
}

// A position or size as ddrescue writes them: hexadecimal with 0x, or
// decimal; nothing may follow it.
bool parseNumber(const std::string& word, std::int64_t& value)
{
    // stoll takes a sign itself, so "-0" and "+5" would otherwise pass the checks below.
    if (word.empty() || word[0] == '-' || word[0] == '+') {
        return false;
    }
    try {
        std::size_t used = 0;
        const long long parsed = std::stoll(word, &used, 0);
        value = parsed;
        // stoll stops quietly at the first character it cannot use: "12x" gives 12 with used at 2
        // of 3, and is refused here.
        return used == word.size() && parsed >= 0;
    } catch (const std::exception&) {
        // stoll throws when there are no digits and when the value does not fit a long long; both
        // count as no number.
        return false;
    }
}

} // namespace

MapfileParser::MapfileParser(std::string name, std::int64_t imageSize)
    : m_name(std::move(name)), m_imageSize(imageSize)
{
}

void MapfileParser::refuse(const std::string& why) const
{
    // m_number must already count the line at fault, so callers raise it before they parse or
    // refuse.
    throw unreadable(m_name, "line " + std::to_string(m_number) + ": " + why);
}

void MapfileParser::feed(std::string_view bytes)
{
    m_anyByte = m_anyByte || !bytes.empty();
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        // Without an end of line, `end` is npos, the largest size_t, so the minimum is all that is
        // left.
        const std::size_t take = std::min(end, bytes.size());
        // Tested before appending, so m_line never outgrows the limit even when one line is spread
        // over many calls.
        if (m_line.size() + take > LongestMapfileLine) {
            ++m_number;
            refuse("longer than " + std::to_string(LongestMapfileLine) +
                   " bytes: this is no ddrescue mapfile");
        }
        m_line.append(bytes.substr(0, take));
        // The line goes on in the next piece; what there is of it waits in m_line.
        if (end == std::string_view::npos) {
            return;
        }
        ++m_number;
        parseLine(m_line);
        m_line.clear();
        bytes.remove_prefix(end + 1);
    }
}

void MapfileParser::parseLine(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos || text[start] == '#') {
        return;
    }
    std::istringstream words{std::string(text)};
    std::vector<std::string> fields;
    // A word that begins with '#' ends the fields, so a comment may follow the values on a line.
    for (std::string word; words >> word && word[0] != '#';) {
        fields.push_back(word);
    }
    std::int64_t position = 0;
    std::int64_t size = 0;
    // The first line that is neither blank nor a comment has to be the status line; every later
    // one is a block.
    if (!m_statusSeen) {
        // The status line: the current position and phase, and in newer
        // versions the pass.
        if (fields.size() < 2 || fields.size() > 3 || !parseNumber(fields[0], position)) {
            refuse("expected the current position and status");
        }
        m_statusSeen = true;
        return;
    }
    if (fields.size() != 3 || !parseNumber(fields[0], position) || !parseNumber(fields[1], size) ||
        fields[2].size() != 1 || std::strchr("?*/-+", fields[2][0]) == nullptr) {
        refuse("expected a position, a size and a status (?*/-+)");
    }
    if (position < m_covered) {
        refuse("blocks overlap or are out of order");
    }
    // Compared by subtraction because position + size could itself overflow; position is not
    // negative here, so the subtraction cannot.
    if (size > INT64_MAX - position) {
        refuse("the block reaches past the largest position");
    }
    // A gap between blocks was never read.
    addArea(m_covered, position);
    // For an image of 1000 bytes, "0 100 +" and then "300 200 -" add 100 to 300 as a gap and 300
    // to 500 as bad, which merge into one area from 100 to 500.
    if (fields[2][0] != '+') {
        addArea(position, position + size);
    }
    m_covered = position + size;
    m_areas.anyBlock = true;
}

// Only the image's bytes are kept, merged as they come.
void MapfileParser::addArea(std::int64_t begin, std::int64_t end)
{
    // Drops what lies past the image; a range that is empty or wholly past it then fails the next
    // test.
    end = std::min(end, m_imageSize);
    if (begin >= end) {
        return;
    }
    std::vector<MemberRange>& areas = m_areas.unfinished;
    // Ranges arrive with rising begins, so only the last area can touch the new one.
    if (!areas.empty() && areas.back().end >= begin) {
        areas.back().end = std::max(areas.back().end, end);
        return;
    }
    areas.push_back(MemberRange{begin, end});
}

MapfileAreas MapfileParser::finish()
{
    if (!m_line.empty()) {
        // The last line without its end of line.
        ++m_number;
        parseLine(m_line);
        m_line.clear();
    }
    if (!m_anyByte) {
        throw unreadable(m_name, "the file is empty: this is no ddrescue mapfile");
    }
    if (!m_statusSeen) {
        throw unreadable(m_name, "no status line: this is no ddrescue mapfile");
    }
    // Adds nothing when the blocks reach the image's end or go past it.
    addArea(m_covered, m_imageSize);
    // Not clipped to the image, so that mapfileWarnings can tell a mapfile that covers more.
    m_areas.extent = m_covered;
    return std::move(m_areas);
}

MapfileAreas readMapfile(const std::string& mapfile, std::int64_t imageSize)
{
    // Not blocking, so that a pipe is refused below instead of waiting for a
    // writer; it changes nothing for a file.
    const FileHandle file(::open(mapfile.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0) {
        // Saved at once, as building the message may change errno.
        const int error = errno;
        throw unreadable(mapfile, messages::systemReason(error), error);
    }
    // A folder can be opened read-only without an error, so it has to be recognised here, with the
    // error number supplied by hand.
    if (S_ISDIR(status.st_mode)) {
        throw unreadable(mapfile, messages::IsDirectory, EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        throw unreadable(mapfile, "is not a regular file, as a ddrescue mapfile is");
    }
    MapfileParser parser(mapfile, imageSize);
    char buffer[64 * 1024];
    while (true) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const int error = errno;
            throw unreadable(mapfile, messages::systemReason(error), error);
        }
        if (count == 0) {
            break;
        }
        parser.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
    return parser.finish();
}

std::vector<MemberRange> unfinishedAreas(const std::string& mapfile, std::int64_t imageSize)
{
    return readMapfile(mapfile, imageSize).unfinished;
}

std::vector<MemberRange> unfinishedAreasOf(const std::string& text, const std::string& name,
                                           std::int64_t imageSize)
{
    MapfileParser parser(name, imageSize);
    parser.feed(text);
    return parser.finish().unfinished;
}

std::vector<std::string> mapfileWarnings(const MapfileAreas& areas, const std::string& mapfile,
                                         const std::string& image, std::int64_t imageSize)
{
    const std::string named = "the mapfile \"" + mapfile + "\" of \"" + image + "\"";
    const std::string size = std::to_string(imageSize);
    std::vector<std::string> warnings;
    if (!areas.anyBlock) {
        warnings.push_back(named + " lists no block: all " + size +
                           " bytes of the image count as not read");
        return warnings;
    }
    if (areas.extent < imageSize) {
        warnings.push_back(named + " ends at byte " + std::to_string(areas.extent) +
                           ", before the image's end at " + size + " (is it the mapfile of "
                           "another image?): the image's bytes after it count as not read");
    } else if (areas.extent > imageSize) {
        warnings.push_back(named + " covers " + std::to_string(areas.extent) +
                           " bytes, more than the image's " + size +
                           " (is it the mapfile of another image, or the image cut short?)");
    }
    // Can join the warning above: "0 1200 +" for an image of 1000 bytes gives both. It cannot join
    // the one for a mapfile that ends early, whose missing tail is itself an unfinished area.
    if (areas.unfinished.empty()) {
        warnings.push_back(named + " marks every byte of the image finished: it changes nothing");
    }
    return warnings;
}

} // namespace quill::join
