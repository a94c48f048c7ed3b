#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string_view>

// How the blocks of one array row hold together, and how a lost one is had
// again from the others. A row is given as its blocks in the row's order:
// the data blocks by index (each copy in turn where the level keeps copies),
// then the redundancy blocks (P, then Q); each block `count` bytes at its
// pointer.
namespace quill::join {

// A table of functions rather than a class with virtual ones, so that the
// codes are constants the level table points at from its constant
// initialisation, before any constructor runs.
struct RowCode {
    // How this code is called in messages ("XOR parity").
    std::string_view name;
    // How many of a row's `blocks` blocks, lost at the same place, can be
    // had again from the others.
    std::size_t (*canRebuild)(std::size_t blocks);
    // Whether the row's blocks agree with one another.
    bool (*check)(std::span<const void* const> blocks, std::size_t count);
    // Writes the blocks at the indexes `lost` (in order, at most canRebuild
    // of them) from the others.
    void (*rebuild)(std::span<void* const> blocks, std::span<const std::size_t> lost,
                    std::size_t count);
};

// Striping alone: nothing to check, nothing rebuilt.
extern const RowCode NoCode;
// Every block a copy of the others.
extern const RowCode MirrorCode;
// One parity block, the XOR of the others (P).
extern const RowCode XorCode;

// The XOR of `sources` into `target`, which may be one of them. Through
// ISA-L's vector code where the pointers allow it.
void xorOf(std::span<const void* const> sources, void* target, std::size_t count);
// Whether the blocks XOR to zero.
bool xorsToZero(std::span<const void* const> blocks, std::size_t count);

// Bytes on the alignment ISA-L's vector code takes, for the blocks of a row
// worked out in memory (a pointer off it takes the slower word loop).
inline constexpr std::size_t RowAlignment = 64;
class AlignedBytes {
public:
    explicit AlignedBytes(std::size_t count)
        : m_bytes(static_cast<std::byte*>(::operator new[](count, std::align_val_t{RowAlignment})))
    {
    }
    std::byte* get() const { return m_bytes.get(); }

private:
    struct Free {
        void operator()(std::byte* bytes) const
        {
            ::operator delete[](bytes, std::align_val_t{RowAlignment});
        }
    };
    std::unique_ptr<std::byte[], Free> m_bytes;
};

} // namespace quill::join
