/*
 * Turns a device number into its sysfs folder and reads what the kernel publishes there as small
 * text files. Lookups by device build their paths on sysfsFolder, and slavesOf chains
 * readAttribute and parseDeviceNumber to get back to device numbers. Nothing is cached, so each
 * call sees sysfs as it is then, and a failed lookup gives an empty result instead of throwing.
 */
#include "join/Sysfs.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <memory>

namespace quill::join {

std::string sysfsFolder(dev_t device)
{
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::optional<std::string> readAttribute(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return std::nullopt;
    }
    return line;
}

std::optional<std::int64_t> readNumber(const std::string& path)
{
    const std::optional<std::string> text = readAttribute(path);
    if (!text) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [rest, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // An empty line or a number too large for 64 bits sets the error, so both count as no number.
    if (error != std::errc{} || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<dev_t> parseDeviceNumber(const std::string& text)
{
    const auto colon = text.find(':');
    unsigned int majorNumber = 0;
    unsigned int minorNumber = 0;
    // The colon is tested first because both parses take their bounds from it: "259:3" splits into
    // 259 and 3.
    if (colon == std::string::npos ||
        std::from_chars(text.data(), text.data() + colon, majorNumber).ec != std::errc{} ||
        std::from_chars(text.data() + colon + 1, text.data() + text.size(), minorNumber).ec !=
            std::errc{}) {
        return std::nullopt;
    }
    return makedev(majorNumber, minorNumber);
}

std::optional<std::string> kernelName(dev_t device)
{
    std::ifstream uevent(sysfsFolder(device) + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
        // Matches only at the start of the line; the prefix is 8 characters, so "DEVNAME=sdb"
        // yields "sdb".
        if (line.rfind("DEVNAME=", 0) == 0) {
            return line.substr(8);
        }
    }
    return std::nullopt;
}

std::string diskName(dev_t device)
{
    if (const auto name = kernelName(device)) {
        return "/dev/" + *name;
    }
    return "block device " + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

bool isBlockDevice(dev_t device)
{
    // Major 0 is what Linux gives file systems without a block device, so sysfs is not asked.
    return major(device) != 0 && ::access(sysfsFolder(device).c_str(), F_OK) == 0;
}

std::vector<dev_t> slavesOf(dev_t device)
{
    std::vector<dev_t> slaves;
    const std::string folder = sysfsFolder(device) + "/slaves";
    // The directory is closed on every way out; a null handle is never passed to closedir.
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), ::closedir);
    if (!entries) {
        return slaves;
    }
    while (const dirent* entry = ::readdir(entries.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // Each entry links to the slave's own sysfs folder, whose dev attribute holds its
        // "MAJ:MIN"; one that cannot be read or parsed is left out.
        if (const auto number = readAttribute(folder + "/" + entry->d_name + "/dev")) {
            if (const auto slave = parseDeviceNumber(*number)) {
                slaves.push_back(*slave);
            }
        }
    }
    return slaves;
}

} // namespace quill::join
