// Splits a volume into RAID-5 member images for the benchmark and the tests:
// StripeParity VOLUME MEMBERS BLOCK LAYOUT OFFSET PREFIX writes PREFIX0 ...
// from the reference striper, apart from the engine's arithmetic. LAYOUT
// `striped` makes a stripe set without parity (RAID-0) instead: block k of
// the volume on member k % MEMBERS; "6:" and md's name of a RAID-6 layout
// makes RAID-6 members.
#include "tests/support/ReferenceParity.h"
#include "tests/support/ReferenceRaid6.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s VOLUME MEMBERS BLOCK LAYOUT OFFSET PREFIX\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string volume((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        std::perror(argv[1]);
        return 1;
    }
    const auto members = std::stoul(argv[2]);
    const auto block = std::stoul(argv[3]);
    if (std::string(argv[4]) == "striped") {
        const std::size_t rows = (volume.size() + block * members - 1) / (block * members);
        for (std::size_t m = 0; m < members; ++m) {
            std::string image(std::stoul(argv[5]) + rows * block, 'o');
            for (std::size_t row = 0; row < rows; ++row) {
                const std::size_t from = (row * members + m) * block;
                const std::size_t at = std::stoul(argv[5]) + row * block;
                std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at), block, '\0');
                if (from < volume.size())
                    volume.copy(image.data() + at, std::min(block, volume.size() - from), from);
            }
            std::ofstream out(std::string(argv[6]) + std::to_string(m), std::ios::binary);
            out.write(image.data(), static_cast<std::streamsize>(image.size()));
            if (!out) {
                std::perror(argv[6]);
                return 1;
            }
        }
        return 0;
    }
    const std::string layout = argv[4];
    const bool raid6 = layout.rfind("6:", 0) == 0;
    for (const auto& [name, rotation] : quill::test::parityRotations()) {
        if (!raid6 && name != layout)
            continue;
        if (raid6 && quill::test::raid6Algorithm(layout.substr(2)) < 0)
            break;
        const auto images =
            raid6 ? quill::test::stripeRaid6(volume, layout.substr(2), members, block,
                                             std::stoul(argv[5]))
                  : quill::test::stripeWithParity(volume, members, block, rotation,
                                                  std::stoul(argv[5]));
        for (std::size_t i = 0; i < images.size(); ++i) {
            std::ofstream out(std::string(argv[6]) + std::to_string(i), std::ios::binary);
            out.write(images[i].data(), static_cast<std::streamsize>(images[i].size()));
            if (!out) {
                std::perror(argv[6]);
                return 1;
            }
        }
        return 0;
    }
    std::fprintf(stderr, "no such layout: %s\n", argv[4]);
    return 2;
}
