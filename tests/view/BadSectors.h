#pragma once

#include "Programs.h"

#include "../join/LoopDevice.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::view::test {

// Bytes [begin, end) of a file.
struct ByteRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
};

// A ddrescue mapfile for a file of `size` bytes that marks `bad` (in order)
// as failed and every other byte as rescued.
std::string mapfileFor(std::int64_t size, const std::vector<ByteRange>& bad);

// A member image behind nbdkit's error filter, shown as a file by nbdfuse:
// every read of it fails with EIO, or, with a `trigger` given, only while
// that file exists. The mount and the server are undone on every path out.
class FailingMember {
public:
    // Serves `image` as `folder`/nbd/`name`; throws when nbdfuse does not.
    FailingMember(const std::string& folder, const std::string& image, const std::string& name,
                  const std::string& trigger = {});
    FailingMember(const FailingMember&) = delete;
    FailingMember& operator=(const FailingMember&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    // Unmounted before the server ends.
    std::unique_ptr<Background> m_server;
    std::unique_ptr<Unmount> m_unmount;
};

// A block device whose sectors in the ranges given fail with EIO, as those of
// a failing disk do, and only they: the image served by nbdkit's ddrescue
// filter, shown as a file by nbdfuse and attached as a loop device that reads
// that file directly, so that a read through the device's page cache fails
// for the whole page around a bad sector, as on a real disk. The device,
// the mount and the server are undone on every path out.
class BadSectorDevice {
public:
    // Serves `image` from `folder` (a folder of the test's own); null with
    // the reason in `why` where this machine lacks what it takes.
    static std::unique_ptr<BadSectorDevice> attach(const std::string& folder,
                                                   const std::string& image,
                                                   const std::vector<ByteRange>& bad,
                                                   std::string& why);
    ~BadSectorDevice();
    BadSectorDevice(const BadSectorDevice&) = delete;
    BadSectorDevice& operator=(const BadSectorDevice&) = delete;

    const std::string& path() const { return m_loop->path(); }

private:
    BadSectorDevice() = default;

    std::unique_ptr<Background> m_server;
    std::unique_ptr<Unmount> m_unmount;
    std::optional<join::test::LoopDevice> m_loop;
};

} // namespace quill::view::test
