#include "join/DdrescueMapfile.h"

#include "common/Error.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quill::join {

namespace {

Error notAMapfile(const std::string& name, int line, const std::string& why)
{
    return Error("Unable to read the mapfile \"" + name + "\"", name,
                 "line " + std::to_string(line) + ": " + why);
}

// A position or size as ddrescue writes them: hexadecimal with 0x, or
// decimal; nothing may follow it.
bool parseNumber(const std::string& word, std::int64_t& value)
{
    if (word.empty() || word[0] == '-' || word[0] == '+') {
        return false;
    }
    try {
        std::size_t used = 0;
        const long long parsed = std::stoll(word, &used, 0);
        value = parsed;
        return used == word.size() && parsed >= 0;
    } catch (const std::exception&) {
        return false;
    }
}

void addArea(std::vector<MemberRange>& areas, std::int64_t begin, std::int64_t end)
{
    if (begin >= end) {
        return;
    }
    if (!areas.empty() && areas.back().end >= begin) {
        areas.back().end = std::max(areas.back().end, end);
        return;
    }
    areas.push_back(MemberRange{begin, end});
}

} // namespace

std::vector<MemberRange> unfinishedAreasOf(const std::string& text, const std::string& name,
                                           std::int64_t imageSize)
{
    std::vector<MemberRange> areas;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    bool statusSeen = false;
    std::int64_t covered = 0; // every byte before it is in some block line
    while (std::getline(lines, line)) {
        ++number;
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word && word[0] != '#';) {
            fields.push_back(word);
        }
        std::int64_t position = 0;
        std::int64_t size = 0;
        if (!statusSeen) {
            // The status line: the current position and phase, and in newer
            // versions the pass.
            if (fields.size() < 2 || fields.size() > 3 || !parseNumber(fields[0], position)) {
                throw notAMapfile(name, number, "expected the current position and status");
            }
            statusSeen = true;
            continue;
        }
        if (fields.size() != 3 || !parseNumber(fields[0], position) ||
            !parseNumber(fields[1], size) || fields[2].size() != 1 ||
            std::strchr("?*/-+", fields[2][0]) == nullptr) {
            throw notAMapfile(name, number, "expected a position, a size and a status (?*/-+)");
        }
        if (position < covered) {
            throw notAMapfile(name, number, "blocks overlap or are out of order");
        }
        if (size > INT64_MAX - position) {
            throw notAMapfile(name, number, "the block reaches past the largest position");
        }
        // A gap between blocks was never read.
        addArea(areas, covered, position);
        if (fields[2][0] != '+') {
            addArea(areas, position, position + size);
        }
        covered = position + size;
    }
    if (lines.bad()) {
        throw Error("Unable to read the mapfile \"" + name + "\"", name, "the text cannot be read");
    }
    if (!statusSeen) {
        throw notAMapfile(name, number, "no status line: this is no ddrescue mapfile");
    }
    addArea(areas, covered, imageSize);
    // Only the image's bytes matter.
    std::vector<MemberRange> inImage;
    for (const MemberRange& area : areas) {
        if (area.begin < imageSize) {
            inImage.push_back(MemberRange{area.begin, std::min(area.end, imageSize)});
        }
    }
    return inImage;
}

std::vector<MemberRange> unfinishedAreas(const std::string& mapfile, std::int64_t imageSize)
{
    std::ifstream file(mapfile, std::ios::binary);
    if (!file) {
        const int error = errno;
        throw Error("Unable to read the mapfile \"" + mapfile + "\"", mapfile,
                    std::strerror(error), error);
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        const int error = errno;
        throw Error("Unable to read the mapfile \"" + mapfile + "\"", mapfile,
                    std::strerror(error), error);
    }
    return unfinishedAreasOf(text.str(), mapfile, imageSize);
}

} // namespace quill::join
