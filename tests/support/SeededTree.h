#pragma once

#include <cstdint>
#include <filesystem>

namespace quill::test {

// The seed of the test volumes' content: QUILL_TEST_SEED when set (a stress
// run over many seeds), a fixed default otherwise (CI).
std::uint64_t testSeed();

// Writes into `dir` (made if missing) about `megabytes` MiB of files drawn
// from `seed` in the mix real volumes hold: text in several scripts, source
// code, ELF executables and libraries, gzip streams and other compressed
// files, small and large files, nested folders and one folder of many
// entries. The same seed writes the same names, sizes and bytes on every
// machine and in every folder, so that a test's verdict depends neither on
// what is installed nor on where the build lives. `flat` puts every file at
// the top (for tools that copy one file at a time). Every file
// and folder gets the same fixed modification time. Returns the number of
// files written.
int writeSeededTree(std::uint64_t seed, int megabytes, const std::filesystem::path& dir,
                    bool flat = false);

// Changes whenever the same seed writes other files: the volumes built from
// a tree are kept under names that carry it (and the seed).
constexpr int SeededTreeVersion = 3;

// The fixed modification time of what writeSeededTree writes, in seconds
// since 1970, for the tools that take one.
constexpr std::int64_t SeededTreeTime = 1767225600; // 2026-01-01 00:00 UTC

} // namespace quill::test
