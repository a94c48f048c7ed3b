#pragma once

#include "join/Layout.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill::join {

// The longest line a mapfile may have: ddrescue's are under 80 characters.
// Input without an end of line (a device of endless zeros) is refused here
// rather than read into memory without end.
inline constexpr std::size_t LongestMapfileLine = 4096;

// What GNU ddrescue's mapfile of a member image says of it.
struct MapfileAreas {
    // The areas of the image's `imageSize` bytes that the mapfile does not
    // mark finished ('+'): not tried, not trimmed, not scraped, bad sectors,
    // and whatever of the image it does not cover. The image holds zeros
    // there, which are no data. In order, adjacent ones merged.
    std::vector<MemberRange> unfinished;
    // Where its last block ends: the size of the image it was made for.
    std::int64_t extent = 0;
    // Whether it has any block at all.
    bool anyBlock = false;
};

// Reads a mapfile as it comes, a piece at a time, keeping only what is not
// finished, merged: a mapfile of millions of lines takes the memory of its
// unfinished areas, not of its text. Throws quill::Error naming the mapfile,
// with the line at fault, for what is no such mapfile.
class MapfileParser {
public:
    MapfileParser(std::string name, std::int64_t imageSize);

    void feed(std::string_view bytes);
    // Once everything is fed.
    MapfileAreas finish();

private:
    void parseLine(std::string_view line);
    void addArea(std::int64_t begin, std::int64_t end);
    [[noreturn]] void refuse(const std::string& why) const;

    std::string m_name;
    std::int64_t m_imageSize;
    std::string m_line; // the line begun, at most LongestMapfileLine bytes
    std::int64_t m_number = 0;
    bool m_statusSeen = false;
    bool m_anyByte = false;
    std::int64_t m_covered = 0; // every byte before it is in some block line
    MapfileAreas m_areas;
};

// The mapfile `mapfile` read through MapfileParser. Throws quill::Error
// naming it, with the system's reason, for a file that cannot be read, and
// for one that is no regular file (a pipe would hold the join until a writer
// came; a device has no end), a folder or an empty file.
MapfileAreas readMapfile(const std::string& mapfile, std::int64_t imageSize);

// Only the unfinished areas of readMapfile.
std::vector<MemberRange> unfinishedAreas(const std::string& mapfile, std::int64_t imageSize);

// The same from a mapfile's text; `name` is the file for messages.
std::vector<MemberRange> unfinishedAreasOf(const std::string& text, const std::string& name,
                                           std::int64_t imageSize);

// What a front end warns of before the run, mapfile `mapfile` given for the
// image `image` of `imageSize` bytes: a mapfile made for an image of another
// size (most often the mapfile of another image), or one that changes
// nothing or counts the whole image unread.
std::vector<std::string> mapfileWarnings(const MapfileAreas& areas, const std::string& mapfile,
                                         const std::string& image, std::int64_t imageSize);

} // namespace quill::join
