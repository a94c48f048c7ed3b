#include "tests/detect/TestVolumes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "tests/support/SeededTree.h"

namespace quill::detect::test {
namespace fs = std::filesystem;
namespace {

// The parentheses make the redirection cover the whole command, also where it chains steps with &&
// or pipes, and they confine an `exit` to the subshell. A non-zero status becomes an exception
// that carries the command.
void run(const std::string& command)
{
    const std::string quiet = "(" + command + ") >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Quoted so that the shell neither splits a path at spaces nor expands characters in it.
std::string q(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// Held while one volume or staging folder is looked for and made: test
// binaries that share a scratch folder run at once under ctest, and two of
// them making the same image would each write over the other's.
class BuildLock {
public:
    explicit BuildLock(const fs::path& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (m_fd < 0)
            throw std::runtime_error("cannot open " + path.string());
        while (::flock(m_fd, LOCK_EX) != 0)
            if (errno != EINTR) {
                ::close(m_fd);
                throw std::runtime_error("cannot lock " + path.string());
            }
    }
    ~BuildLock() { ::close(m_fd); }
    BuildLock(const BuildLock&) = delete;
    BuildLock& operator=(const BuildLock&) = delete;

private:
    int m_fd;
};

// The tree's time on `dir` itself, the root of the volumes made from it.
void fixTimes(const fs::path& dir)
{
    const struct timespec times[2] = {{quill::test::SeededTreeTime, 0},
                                      {quill::test::SeededTreeTime, 0}};
    if (::utimensat(AT_FDCWD, dir.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + dir.string());
}

// What a volume of the tests holds: `megabytes` of files drawn from the
// tests' seed, the same on every machine, under one folder `files` of the
// folder returned. `flat` puts fewer files, all at the top (for ntfscp).
fs::path staging(const fs::path& folder, int megabytes, bool flat, std::uint64_t seed)
{
    const std::string name = "staging-" + std::to_string(megabytes) + (flat ? "-flat" : "") +
                             "-seed" + std::to_string(seed) + "v" +
                             std::to_string(quill::test::SeededTreeVersion);
    const fs::path dir = folder / name;
    const fs::path done = folder / (name + ".done");
    const BuildLock lock(folder / (name + ".lock"));
    if (fs::exists(done))
        return dir;
    fs::remove_all(dir);
    const int files = quill::test::writeSeededTree(seed, megabytes, dir / "files", flat);
    fixTimes(dir);
    std::ofstream(done) << files << "\n";
    return dir;
}

// Every folder and file under `root`, parents before what they hold, in
// the order of their names: the order the volumes are filled in, whatever
// order this machine's file system lists a folder in (a copy in readdir
// order puts files elsewhere in the volume from one folder to the next).
std::vector<fs::path> sortedTree(const fs::path& root)
{
    std::vector<fs::path> all;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        all.push_back(fs::relative(entry.path(), root));
    std::sort(all.begin(), all.end());
    return all;
}

// Copies the folder `files` of `staged` into the file system of `image`,
// mounted by `mount` through a loop device, one entry at a time in sorted
// order with the tree's own times; whatever fails, the mount and the loop
// device are undone.
void copyMounted(const fs::path& image, const std::string& mount, const fs::path& staged)
{
    run("dev=$(losetup -f --show " + q(image) + ") || exit 1; mnt=$(mktemp -d); rc=1; if " + mount +
        " \"$dev\" \"$mnt\"; then (cd " + q(staged) +
        " && find files -print | LC_ALL=C sort | while IFS= read -r p; do if [ -d \"$p\" ]; then "
        "mkdir \"$mnt/$p\" || exit 1; else cp --preserve=mode,timestamps \"$p\" \"$mnt/$p\" "
        "|| exit 1; fi; done && find \"$mnt/files\" -depth -type d -exec touch -d @" +
        std::to_string(quill::test::SeededTreeTime) +
        " {} +); rc=$?; umount \"$mnt\" || rc=1; fi; rmdir \"$mnt\"; "
        "losetup -d \"$dev\"; exit $rc");
}

// Copies the folder `files` of `staged` into the FAT file system at
// `image` (with mtools' @@offset), folder by folder in sorted order, with
// the files' own times.
void copyToFat(const fs::path& image, const fs::path& staged)
{
    // mtools stamps new folders with the time it is given, not now.
    const std::string mtools =
        "SOURCE_DATE_EPOCH=" + std::to_string(quill::test::SeededTreeTime) + " ";
    std::string folders = "cd " + q(staged) + " && " + mtools + "mmd -i " + q(image) + " ::files";
    std::string files;
    const std::vector<fs::path> tree = sortedTree(staged / "files");
    std::map<fs::path, std::vector<fs::path>> byFolder;
    for (const fs::path& entry : tree) {
        if (fs::is_directory(staged / "files" / entry))
            folders += " ::" + q("files" / entry);
        else
            byFolder["files" / entry.parent_path()].push_back("files" / entry);
    }
    run(folders);
    for (const auto& [folder, list] : byFolder) {
        std::string command = "cd " + q(staged) + " && " + mtools + "mcopy -m -D o -i " + q(image);
        for (const fs::path& file : list)
            command += " " + q(file);
        run(command + " ::" + q(folder.lexically_normal()) + "/");
    }
}

// mke2fs -d copies each file's change time, which no one can set (the
// moment the staged copy was written), and its access time. Set to the tree's time afterwards,
// they no longer differ from one build to the next.
void fixChangeTimes(const fs::path& image, std::int64_t offset, const fs::path& staged)
{
    const std::string at = " @" + std::to_string(quill::test::SeededTreeTime) + "\n";
    // The access time too: reading the staged files for another volume
    // moved it.
    const fs::path commands = fs::path(image.string() + ".debugfs");
    {
        std::ofstream out(commands);
        std::vector<std::string> paths = {"/", "/lost+found", "/files"};
        for (const fs::path& entry : sortedTree(staged / "files"))
            paths.push_back(("/files" / entry).string());
        for (const std::string& path : paths)
            out << "sif " << path << " ctime" << at << "sif " << path << " atime" << at;
        if (!out.flush())
            throw std::runtime_error("cannot write " + commands.string());
    }
    run("E2FSPROGS_FAKE_TIME=" + std::to_string(quill::test::SeededTreeTime) + " debugfs -w -f " +
        q(commands) + " " + q(image.string() + "?offset=" + std::to_string(offset)));
    fs::remove(commands);
}

// `megabytes` MiB of the same pseudo-random bytes on every run.
void writeRandom(const fs::path& path, std::uint64_t seed, int megabytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 engine(20261214 + seed);
    // 1 << 17 words of 8 bytes are 1 MiB, so each round of the loop writes one of the `megabytes`.
    std::vector<std::uint64_t> chunk(1 << 17);
    for (int i = 0; i < megabytes; ++i) {
        for (auto& word : chunk)
            word = engine();
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(chunk.size() * 8));
    }
    // Writes are buffered, so an error such as a full disk may show no earlier than here.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

// A LUKS header written over `image`, with a key file and the fewest key
// derivation rounds allowed, so that it takes no time.
void formatLuks(const std::string& type, const fs::path& image)
{
    const fs::path key = fs::path(image.string() + ".key");
    std::ofstream(key) << "not a secret";
    run("cryptsetup luksFormat --batch-mode --type " + type +
        (type == "luks2" ? " --pbkdf pbkdf2" : "") + " --pbkdf-force-iterations 1000 --key-file " +
        q(key) + " " + q(image));
}

// Bytes from the start of a volume of `kind` up to the end of the first
// structure that names its kind (boot sector, superblock, partition table
// and the boot sector or superblock of its partition).
// The identifiers the tools would draw at random.
constexpr const char* VolumeUuid = "6b1d7c1e-2d1a-4c57-9a4e-0f2f5e0d1a11";
constexpr const char* DiskUuid = "3f0c2a6e-8b4d-4e1f-9c7a-5d2e1b0a9f33";
constexpr const char* PartitionUuid = "a7e4b2c9-1d3f-4a5b-8c6d-7e9f0a1b2c3d";
// mkfs.btrfs refuses an identifier that a device attached at the time
// carries: the XFS volume's, on its loop device while files are copied in.
constexpr const char* BtrfsUuid = "5c2e9a41-7b3d-4f60-8e1a-2d4c6b8f0e97";

std::int64_t headerBytes(const std::string& kind)
{
    if (kind == "ext4" || kind == "ext4-4k" || kind == "ext4-empty")
        return 2048;
    if (kind == "btrfs")
        return 65536 + 4096;
    if (kind == "gpt-ext4" || kind == "gpt4k-ext4")
        return (1 << 20) + 2048;
    if (kind == "mbr-fat32")
        return (1 << 20) + 512;
    if (kind == "f2fs")
        return 8192; // the superblock and its copy
    if (kind == "iso9660")
        return 32768 + 3 * 2048; // the volume descriptors up to the terminator
    return 512;
}

} // namespace

// Maps the whole file read-only. When anything here throws, the destructor does not run, so each
// path has to release what it holds.
VolumeImage::VolumeImage(std::string kind, fs::path path)
    : m_kind(std::move(kind)), m_path(std::move(path))
{
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + m_path.string());
    // Zeroed first: if fstat failed, the size would be 0, and mmap refuses an empty mapping, which
    // ends in the exception below.
    struct stat status {};
    ::fstat(fd, &status);
    m_size = status.st_size;
    // A mapping stays valid after its descriptor is closed, so the descriptor is closed before the
    // result is checked, on success and failure alike.
    void* map = ::mmap(nullptr, static_cast<std::size_t>(m_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        throw std::runtime_error("cannot map " + m_path.string());
    m_data = static_cast<const std::uint8_t*>(map);
}

VolumeImage::~VolumeImage()
{
    ::munmap(const_cast<std::uint8_t*>(m_data), static_cast<std::size_t>(m_size));
}

bool canMake(const std::string& kind)
{
    auto has = [](const char* tool) {
        return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
    };
    if ((kind.find("ext4") != std::string::npos || kind.find("ext2") != std::string::npos) &&
        !has("mke2fs"))
        return false;
    if (kind.find("fat32") != std::string::npos && (!has("mkfs.fat") || !has("mcopy")))
        return false;
    if (kind == "ntfs" && (!has("mkntfs") || !has("ntfscp")))
        return false;
    if (kind.rfind("gpt", 0) == 0 || kind.rfind("mbr", 0) == 0)
        if (!has("sfdisk"))
            return false;
    if (kind == "btrfs" && !has("mkfs.btrfs"))
        return false;
    if (kind == "exfat-empty" && !has("mkfs.exfat"))
        return false;
    if (kind == "exfat" && (!has("mkfs.exfat") || !has("mount.exfat-fuse") || !has("losetup")))
        return false;
    if (kind == "gpt4k-ext4" && !has("losetup"))
        return false;
    if (kind == "xfs" && (!has("mkfs.xfs") || !has("losetup")))
        return false;
    if (kind.find("f2fs") != std::string::npos && (!has("mkfs.f2fs") || !has("sload.f2fs")))
        return false;
    if (kind == "squashfs" && !has("mksquashfs"))
        return false;
    if (kind == "iso9660" && !has("xorriso"))
        return false;
    if (kind.find("luks") != std::string::npos && !has("cryptsetup"))
        return false;
    if (kind.find("mbr-luks") != std::string::npos && !has("sfdisk"))
        return false;
    if (const auto plus = kind.find("+random"); plus != std::string::npos)
        return canMake(kind.substr(0, plus));
    return true;
}

std::unique_ptr<VolumeImage> makeVolume(const std::string& kind, int megabytes,
                                        const fs::path& folder)
{
    return makeVolume(kind, megabytes, folder, quill::test::testSeed());
}

std::unique_ptr<VolumeImage> makeVolume(const std::string& kind, int megabytes,
                                        const fs::path& folder, std::uint64_t seed)
{
    fs::create_directories(folder);
    // Named by the seed too: a stress run over seeds keeps each seed's own.
    const std::string name = kind + "-" + std::to_string(megabytes) + "-seed" +
                             std::to_string(seed) + "v" +
                             std::to_string(quill::test::SeededTreeVersion);
    const fs::path image = folder / (name + ".img");
    const fs::path done = folder / (name + ".done");
    const BuildLock lock(folder / (name + ".lock"));
    if (!fs::exists(done)) {
        fs::remove(image);
        const std::string size = std::to_string(megabytes) + "M";
        const int fill = megabytes * 11 / 20; // files for about half the volume, room for overhead
        // Identifiers, hash seeds and times fixed, so that the same files
        // make the same image wherever and whenever it is made.
        // One -E only: mke2fs takes the last.
        const std::string mke2fs =
            "E2FSPROGS_FAKE_TIME=" + std::to_string(quill::test::SeededTreeTime) +
            " mke2fs -q -F -U " + VolumeUuid + " -E hash_seed=" + VolumeUuid;
        const std::string gpt = "label: gpt\\nlabel-id: " + std::string(DiskUuid) + "\\n";
        if (kind == "ext4" || kind == "ext4-4k") {
            const fs::path staged = staging(folder, fill, false, seed);
            run(mke2fs + " -t ext4 " + std::string(kind == "ext4-4k" ? "-b 4096 " : "") + "-d " +
                q(staged) + " " + q(image) + " " + size);
            fixChangeTimes(image, 0, staged);
        } else if (kind == "ext4-empty") {
            run(mke2fs + " -t ext4 " + q(image) + " " + size);
        } else if (kind == "fat32") {
            run("mkfs.fat --invariant -F 32 -C " + q(image) + " " +
                std::to_string(megabytes * 1024));
            copyToFat(image, staging(folder, fill, false, seed));
        } else if (kind == "mbr-fat32") {
            run("truncate -s " + size + " " + q(image));
            run("printf 'label: dos\\nlabel-id: 0x51ed0001\\nstart=2048, type=c\\n' | sfdisk -q " +
                q(image));
            run("mkfs.fat --invariant -F 32 --offset 2048 " + q(image) + " " +
                std::to_string(megabytes * 1024 - 1024));
            copyToFat(fs::path(image.string() + "@@1M"), staging(folder, fill, false, seed));
        } else if (kind == "gpt-ext4") {
            run("truncate -s " + size + " " + q(image));
            run("printf '" + gpt + "start=2048, type=L, uuid=" + PartitionUuid +
                "\\n' | sfdisk -q " + q(image));
            const fs::path staged = staging(folder, fill, false, seed);
            run(mke2fs + ",offset=1048576 -t ext4 -d " + q(staged) + " " + q(image) + " " +
                std::to_string(megabytes - 2) + "M");
            fixChangeTimes(image, 1 << 20, staged);
        } else if (kind == "gpt4k-ext4") {
            // A disk of 4096-byte sectors: sfdisk takes the sector size from
            // the device, a loop device of that sector size (detached on
            // every path). Its one partition starts at LBA 256, 1 MiB in.
            run("truncate -s " + size + " " + q(image));
            run("dev=$(losetup -b 4096 -f --show " + q(image) + ") || exit 1; printf '" + gpt +
                "start=256, type=L, uuid=" + PartitionUuid +
                "\\n' | sfdisk -q --no-reread \"$dev\"; rc=$?; losetup -d \"$dev\"; exit $rc");
            const fs::path staged = staging(folder, fill, false, seed);
            run(mke2fs + ",offset=1048576 -t ext4 -d " + q(staged) + " " + q(image) + " " +
                std::to_string(megabytes - 2) + "M");
            fixChangeTimes(image, 1 << 20, staged);
        } else if (kind == "mbr-ext2") {
            // A disk whose one partition starts 1 MiB in: on a block boundary
            // of most layouts, so that the partition read alone is a second
            // consistent reading of the same members.
            run("truncate -s " + size + " " + q(image));
            run("printf 'label: dos\\nlabel-id: 0x51ed0002\\nstart=2048, type=83\\n' | sfdisk -q " +
                q(image));
            const fs::path staged = staging(folder, fill, false, seed);
            run(mke2fs + ",offset=1048576 -t ext2 -d " + q(staged) + " " + q(image) + " " +
                std::to_string(megabytes - 1) + "M");
            fixChangeTimes(image, 1 << 20, staged);
        } else if (kind == "ntfs") {
            run("truncate -s " + size + " " + q(image));
            // -T: the times, and the serial number drawn from them, fixed.
            run("mkntfs -q -F -f -T " + q(image));
            const fs::path files = staging(folder, fill, true, seed) / "files";
            for (const fs::path& file : sortedTree(files))
                run("ntfscp -f " + q(image) + " " + q(files / file) + " " + q(file.filename()));
        } else if (kind == "btrfs") {
            run("truncate -s " + size + " " + q(image));
            run("mkfs.btrfs -q -f -U " + std::string(BtrfsUuid) + " --rootdir " +
                q(staging(folder, fill, false, seed)) + " " + q(image));
        } else if (kind == "exfat") {
            // No tool writes files into an exFAT image: mounted (through a
            // loop device, as the FUSE driver wants a block device) and
            // copied to, then unmounted and detached on every path.
            run("truncate -s " + size + " " + q(image));
            run("mkfs.exfat " + q(image));
            copyMounted(image, "mount.exfat-fuse", staging(folder, fill, false, seed));
        } else if (kind == "xfs") {
            // mkfs.xfs makes volumes under 300 MB only for test suites.
            // Allocation groups of 16 MiB, the smallest, spread their
            // headers over the members.
            run("truncate -s " + size + " " + q(image));
            run("TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -d agsize=16m -m uuid=" +
                std::string(VolumeUuid) + " " + q(image));
            // nouuid: the identifier is fixed, and XFS refuses a second mount of
            // one already mounted (another seed's volume, built at once).
            copyMounted(image, "mount -o nouuid", staging(folder, fill, false, seed));
        } else if (kind == "f2fs") {
            // sload writes the files into the image, no mount needed.
            // The identifier and times are fixed, so that the same files
            // make the same image (where every node lands, and so what the
            // detection finds, would otherwise differ from one run to the
            // next).
            run("truncate -s " + size + " " + q(image));
            // -r: the checkpoint's version drawn from a fixed seed.
            run("mkfs.f2fs -q -f -r -U " + std::string(VolumeUuid) + " -T 1 " + q(image));
            // Its reserved and overprovisioned segments take a large share
            // of a small volume: files for a fifth of it.
            run("sload.f2fs -T 1 -f " + q(staging(folder, megabytes * 3 / 16, false, seed)) + " " +
                q(image));
        } else if (kind == "gpt-f2fs") {
            // An F2FS volume made apart, written into the partition.
            const auto inner = makeVolume("f2fs", megabytes - 2, folder, seed);
            run("truncate -s " + size + " " + q(image));
            run("printf '" + gpt + "start=2048, type=L, uuid=" + PartitionUuid +
                "\\n' | sfdisk -q " + q(image));
            run("dd if=" + q(inner->path()) + " of=" + q(image) +
                " bs=1M seek=1 conv=notrunc status=none");
        } else if (kind == "iso9660") {
            // As large as its files: about half the size asked for.
            run("SOURCE_DATE_EPOCH=" + std::to_string(quill::test::SeededTreeTime) +
                " xorriso -as mkisofs -quiet -R -J -o " + q(image) + " " +
                q(staging(folder, megabytes / 2, false, seed)));
        } else if (kind == "squashfs") {
            // `megabytes` of files, compressed into far fewer. The times are
            // fixed so that the same files make the same image: with the
            // copies' own times the metadata's compressed lengths, and so
            // where every block lies, differ from one run to the next.
            // mksquashfs sorts each folder itself.
            run("mksquashfs " + q(staging(folder, megabytes, false, seed)) + " " + q(image) +
                " -noappend -quiet -no-progress -mkfs-time 1 -all-time 1");
        } else if (kind == "exfat-empty") {
            run("truncate -s " + size + " " + q(image));
            run("mkfs.exfat " + q(image));
        } else if (kind == "random") {
            writeRandom(image, 0, megabytes);
        } else if (kind == "luks1" || kind == "luks2") {
            // Encrypted data looks random: the data area is left as it was.
            writeRandom(image, 0, megabytes);
            formatLuks(kind, image);
        } else if (kind == "mbr-luks2") {
            const fs::path inner = fs::path(image.string() + ".inner");
            writeRandom(inner, 0, megabytes - 1);
            formatLuks("luks2", inner);
            writeRandom(image, 0, megabytes);
            run("printf 'label: dos\\nlabel-id: 0x51ed0003\\nstart=2048, type=83\\n' | sfdisk -q " +
                q(image));
            run("dd if=" + q(inner) + " of=" + q(image) + " bs=1M seek=1 conv=notrunc status=none");
            fs::remove(inner);
        } else if (const auto plus = kind.find("+random"); plus != std::string::npos) {
            // The header of a volume of another kind, random bytes behind it.
            const std::string base = kind.substr(0, plus);
            const auto original = makeVolume(base, megabytes, folder, seed);
            writeRandom(image, 0, megabytes);
            const std::int64_t keep = std::min(headerBytes(base), original->size());
            std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
            out.write(reinterpret_cast<const char*>(original->data()),
                      static_cast<std::streamsize>(keep));
            if (!out.flush())
                throw std::runtime_error("cannot write " + image.string());
        } else {
            throw std::runtime_error("unknown volume kind " + kind);
        }
        std::ofstream(done) << "made\n";
    }
    return std::make_unique<VolumeImage>(kind, image);
}

StripedMember::StripedMember(const VolumeImage& volume, std::size_t index, std::size_t count,
                             std::int64_t blockSize, std::int64_t offset, Prefix prefix,
                             std::string name, std::int64_t extraTail)
    : m_volume(volume), m_index(index), m_count(count), m_blockSize(blockSize), m_offset(offset),
      m_prefix(prefix), m_name(std::move(name))
{
    // Stripes are rounded up, so all members of an array are equally long. Ten blocks over three
    // members make four stripes: each member has four blocks, and the last stripe holds data on
    // member 0 alone.
    const std::int64_t stripe = blockSize * static_cast<std::int64_t>(count);
    const std::int64_t stripes = (volume.size() + stripe - 1) / stripe;
    m_size = offset + stripes * blockSize + extraTail;
}

void StripedMember::read(std::int64_t position, std::span<std::uint8_t> buffer) const
{
    for (std::size_t i = 0; i < buffer.size();) {
        const std::int64_t at = position + static_cast<std::int64_t>(i);
        std::size_t run = buffer.size() - i;
        if (at >= m_size) {
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i), buffer.end(), 0);
            return;
        }
        if (at < m_offset) {
            run = std::min<std::size_t>(run, static_cast<std::size_t>(m_offset - at));
            for (std::size_t k = 0; k < run; ++k)
                buffer[i + k] = prefixByte(at + static_cast<std::int64_t>(k), m_index, m_prefix);
        } else {
            const std::int64_t data = at - m_offset;
            const std::int64_t block = data / m_blockSize;
            const std::int64_t within = data % m_blockSize;
            run = std::min<std::size_t>(run, static_cast<std::size_t>(m_blockSize - within));
            const std::int64_t volumeAt =
                (block * static_cast<std::int64_t>(m_count) + static_cast<std::int64_t>(m_index)) *
                    m_blockSize +
                within;
            const std::int64_t have = std::clamp<std::int64_t>(m_volume.size() - volumeAt, 0,
                                                               static_cast<std::int64_t>(run));
            if (have > 0)
                std::copy_n(m_volume.data() + volumeAt, have,
                            buffer.begin() + static_cast<std::ptrdiff_t>(i));
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i) + have,
                      buffer.begin() + static_cast<std::ptrdiff_t>(i + run), 0);
        }
        i += run;
    }
}

std::uint8_t prefixByte(std::int64_t at, std::size_t index, Prefix prefix)
{
    // A metadata area: zeros, or bytes no file system wrote.
    std::uint64_t x = static_cast<std::uint64_t>(at) + 0x9E3779B97F4A7C15ull * (index + 1);
    x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ull;
    return prefix == Prefix::Zeros ? 0 : static_cast<std::uint8_t>(x >> 40);
}

HeldMember::HeldMember(std::vector<std::uint8_t> data, std::size_t index, std::int64_t offset,
                       Prefix prefix, std::string name)
    : m_data(std::move(data)), m_index(index), m_offset(offset), m_prefix(prefix),
      m_name(std::move(name))
{
}

void HeldMember::read(std::int64_t position, std::span<std::uint8_t> buffer) const
{
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const std::int64_t at = position + static_cast<std::int64_t>(i);
        if (at < m_offset) {
            buffer[i] = prefixByte(at, m_index, m_prefix);
            continue;
        }
        const std::int64_t rest = static_cast<std::int64_t>(m_data.size()) - (at - m_offset);
        const auto run = static_cast<std::size_t>(
            std::clamp<std::int64_t>(rest, 0, static_cast<std::int64_t>(buffer.size() - i)));
        std::copy_n(m_data.begin() + (at - m_offset), run,
                    buffer.begin() + static_cast<std::ptrdiff_t>(i));
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i + run), buffer.end(), 0);
        return;
    }
}

void OverwrittenMember::read(std::int64_t position, std::span<std::uint8_t> buffer) const
{
    m_inner.read(position, buffer);
    if (position + static_cast<std::int64_t>(buffer.size()) <= m_from || position >= m_to)
        return;
    std::vector<std::uint8_t> other(buffer.size());
    m_other.read(position, other);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const std::int64_t at = position + static_cast<std::int64_t>(i);
        if (at >= m_from && at < m_to)
            buffer[i] = other[i];
    }
}

void writeMember(const MemberSource& member, const fs::path& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::int64_t at = 0; at < member.size(); at += static_cast<std::int64_t>(chunk.size())) {
        // The last piece is cut to what remains, so the file is exactly as long as the member.
        const auto length = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), member.size() - at));
        member.read(at, std::span(chunk).first(length));
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(length));
    }
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> writeMembersInOrder(const VolumeImage& volume,
                                             const std::vector<std::size_t>& order,
                                             std::int64_t blockSize, std::int64_t offset,
                                             const fs::path& folder)
{
    std::vector<std::string> paths;
    for (const std::size_t member : order) {
        const std::string name = "member" + std::to_string(member);
        const StripedMember striped(volume, member, order.size(), blockSize, offset, Prefix::Zeros,
                                    name);
        paths.push_back((folder / (name + ".img")).string());
        writeMember(striped, paths.back());
    }
    return paths;
}

} // namespace quill::detect::test
