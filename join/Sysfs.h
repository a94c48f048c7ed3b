#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// What the kernel says of a block device under /sys/dev/block: its
// attributes, its name, the devices it reads.
namespace quill::join {

// /sys/dev/block/MAJ:MIN of `device`.
std::string sysfsFolder(dev_t device);

// The first line of a sysfs attribute, without its line end; empty when the
// attribute is missing.
std::optional<std::string> readAttribute(const std::string& path);

// An attribute holding a number that is not negative.
std::optional<std::int64_t> readNumber(const std::string& path);

// "259:3" as a device number.
std::optional<dev_t> parseDeviceNumber(const std::string& text);

// The device's name under /dev as the kernel gives it ("sdb", "loop0p1").
std::optional<std::string> kernelName(dev_t device);

// "/dev/sdb", or "block device 8:16" where the kernel names none.
std::string diskName(dev_t device);

// Whether `device` is a block device sysfs knows: the st_dev of a file
// system on none (tmpfs, FUSE, NFS, btrfs's own numbers) is not.
bool isBlockDevice(dev_t device);

// The devices a device-mapper device (or md array) reads, each taken whole:
// a linear table maps only ranges of them, but a write to the device above
// changes nothing outside them, so more is the safe side.
std::vector<dev_t> slavesOf(dev_t device);

} // namespace quill::join
