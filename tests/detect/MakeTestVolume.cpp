// Builds one test volume as the tests do, for the stress runs over seeds and
// for comparing volumes built in two folders:
//   quill_make_test_volume KIND MEGABYTES FOLDER
// (QUILL_TEST_SEED picks the content); prints the image's path.
#include "tests/detect/TestVolumes.h"

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: quill_make_test_volume KIND MEGABYTES FOLDER\n";
        return 2;
    }
    try {
        const auto volume = quill::detect::test::makeVolume(argv[1], std::stoi(argv[2]), argv[3]);
        std::cout << volume->path().string() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "quill_make_test_volume: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
