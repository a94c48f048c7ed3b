// Writes the test volumes' content for the shell tests:
//   quill_seeded_tree SEED MEGABYTES DIR [--flat]
// SEED "-" takes the tests' own (QUILL_TEST_SEED or the default).
#include "tests/support/SeededTree.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    const bool flat = argc == 5 && std::string(argv[4]) == "--flat";
    if (argc != 4 && !flat) {
        std::cerr << "usage: quill_seeded_tree SEED|- MEGABYTES DIR [--flat]\n";
        return 2;
    }
    try {
        const std::string seed = argv[1];
        const std::uint64_t value =
            seed == "-" ? quill::test::testSeed() : std::stoull(seed, nullptr, 10);
        quill::test::writeSeededTree(value, std::stoi(argv[2]), argv[3], flat);
    } catch (const std::exception& e) {
        std::cerr << "quill_seeded_tree: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
