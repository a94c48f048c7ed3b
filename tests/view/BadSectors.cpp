/*
 * Makes files and block devices that fail chosen reads, out of healthy images. Bad ranges are
 * written as a ddrescue mapfile, nbdkit's ddrescue filter turns them into read errors, nbdfuse
 * shows the served image as a file, and a loop device on that file gives the block device.
 * FailingMember stops at the served file and uses nbdkit's error filter instead. Both start the
 * server, then arrange the unmounting, then wait for the mount.
 */
#include "BadSectors.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quill::view::test {

namespace {

// Whether the loop device reads its file directly: read through the file's
// page cache, a bad sector would fail its whole page on the device as well.
bool readsDirectly(const std::string& device)
{
    struct stat status {};
    if (::stat(device.c_str(), &status) != 0) {
        return false;
    }
    // The kernel lists block devices here by major and minor number, as in 7:0. If the attribute
    // is missing, the extraction below fails and the answer is false.
    std::ifstream flag("/sys/dev/block/" + std::to_string(major(status.st_rdev)) + ":" +
                       std::to_string(minor(status.st_rdev)) + "/loop/dio");
    int direct = 0;
    return static_cast<bool>(flag >> direct) && direct == 1;
}

} // namespace

std::string mapfileFor(std::int64_t size, const std::vector<ByteRange>& bad)
{
    std::string map = "# Mapfile\n0x0 ? 1\n";
    // The second number of a line is a length, not an end. Empty stretches are skipped, as when a
    // bad range starts at 0 or touches the one before.
    const auto line = [&map](std::int64_t begin, std::int64_t end, char status) {
        if (end > begin) {
            char text[64];
            std::snprintf(text, sizeof text, "0x%llX 0x%llX %c\n",
                          static_cast<unsigned long long>(begin),
                          static_cast<unsigned long long>(end - begin), status);
            map += text;
        }
    };
    // The ranges must be in ascending order without overlap, since each gap is taken to be good.
    // For size 65536 and bad bytes 8704 to 9216 the lines are 0x0 0x2200 +, 0x2200 0x200 - and
    // 0x2400 0xDC00 +.
    std::int64_t at = 0;
    for (const ByteRange& range : bad) {
        line(at, range.begin, '+');
        line(range.begin, range.end, '-');
        at = range.end;
    }
    line(at, size, '+');
    return map;
}

FailingMember::FailingMember(const std::string& folder, const std::string& image,
                             const std::string& name, const std::string& trigger)
{
    const std::string mount = folder + "/nbd";
    std::filesystem::create_directories(mount);
    m_path = mount + "/" + name;
    std::vector<std::string> args{"nbdfuse", "-r", m_path, "[", "nbdkit", "--exit-with-parent"};
    args.insert(args.end(), {"--filter=error", "file", image, "error-pread-rate=100%"});
    // With a trigger file, reads fail only while that file exists; without one they fail from the
    // start.
    if (!trigger.empty()) {
        args.push_back("error-pread-file=" + trigger);
    }
    args.push_back("]");
    m_server = std::make_unique<Background>(args, folder + "/nbdfuse-" + name + ".log");
    m_unmount = std::make_unique<Unmount>(mount);
    if (!waitForMount(mount, &m_server->process())) {
        throw std::runtime_error("nbdfuse did not serve " + image);
    }
}

std::unique_ptr<BadSectorDevice> BadSectorDevice::attach(const std::string& folder,
                                                         const std::string& image,
                                                         const std::vector<ByteRange>& bad,
                                                         std::string& why)
{
    if (const auto missing = missingProgram({"nbdkit", "nbdfuse"})) {
        why = *missing;
        return nullptr;
    }
    if (const auto noFuse = fuseUnavailable()) {
        why = *noFuse;
        return nullptr;
    }
    const std::string map = folder + "/bad.map";
    // The temporary stream is closed at the end of this statement, so the map is complete on disk
    // before nbdkit reads it.
    std::ofstream(map) << mapfileFor(static_cast<std::int64_t>(std::filesystem::file_size(image)),
                                     bad);
    const std::string mount = folder + "/served";
    std::filesystem::create_directory(mount);
    std::unique_ptr<BadSectorDevice> device(new BadSectorDevice);
    device->m_server = std::make_unique<Background>(
        std::vector<std::string>{"nbdfuse", "-r", mount + "/disk", "[", "nbdkit",
                                 "--exit-with-parent", "-r", "--filter=ddrescue", "file", image,
                                 "ddrescue-mapfile=" + map, "]"},
        folder + "/nbdfuse.log");
    // In place before the wait, so that a throw below still unmounts and stops the server as
    // `device` is destroyed.
    device->m_unmount = std::make_unique<Unmount>(mount);
    if (!waitForMount(mount, &device->m_server->process())) {
        throw std::runtime_error("nbdfuse did not serve " + image);
    }
    auto loop = join::test::LoopDevice::attach(mount + "/disk", "-r --direct-io=on", why);
    if (!loop) {
        return nullptr;
    }
    device->m_loop.emplace(std::move(*loop));
    // Asking for direct reads does not prove that the kernel granted them, so the device is asked.
    // Returning null takes down the loop, mount and server.
    if (!readsDirectly(device->m_loop->path())) {
        why = "the loop device cannot read its file directly here";
        return nullptr;
    }
    return device;
}

BadSectorDevice::~BadSectorDevice()
{
    // The device first: it keeps the served file open.
    m_loop.reset();
    m_unmount.reset();
    m_server.reset();
}

} // namespace quill::view::test
