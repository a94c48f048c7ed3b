// The least a striped join can do on a file system that shares blocks: one
// range clone (FICLONERANGE) per block, member after member and stripe after
// stripe, then the output flushed (fdatasync). The reference of bench/clone.sh.
//   quill_bench_clone_loop OUTPUT BLOCK MEMBER MEMBER...
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s OUTPUT BLOCK MEMBER MEMBER...\n", argv[0]);
        return 2;
    }
    const std::int64_t block = std::strtoll(argv[2], nullptr, 10);
    std::vector<int> members;
    std::int64_t size = -1;
    for (int i = 3; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDONLY);
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0) {
            std::perror(argv[i]);
            return 1;
        }
        size = size < 0 ? status.st_size : std::min<std::int64_t>(size, status.st_size);
        members.push_back(fd);
    }
    const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto count = static_cast<std::int64_t>(members.size());
    for (std::int64_t stripe = 0; stripe * block < size; ++stripe) {
        for (std::int64_t m = 0; m < count; ++m) {
            file_clone_range range{};
            range.src_fd = members[static_cast<std::size_t>(m)];
            range.src_offset = static_cast<std::uint64_t>(stripe * block);
            range.src_length = static_cast<std::uint64_t>(block);
            range.dest_offset = static_cast<std::uint64_t>((stripe * count + m) * block);
            if (::ioctl(out, FICLONERANGE, &range) != 0) {
                std::fprintf(stderr, "clone: %s\n", std::strerror(errno));
                return 1;
            }
        }
    }
    if (::fdatasync(out) != 0 || ::close(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
