#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <new>
#include <span>
#include <string_view>

// How the blocks of one array row hold together, and how a lost one is had
// again from the others. A row is given as its blocks in the row's order:
// the data blocks by index (each copy in turn where the level keeps copies),
// then the redundancy blocks (P, then Q); each block `count` bytes at its
// pointer. A code of two redundancy blocks weighs each data block in the
// second (Q) by a power of its generator that the level gives per row:
// `weights` holds those powers by data index (the codes of one redundancy
// block or none ignore them).
namespace quill::join {

using RowWeights = std::span<const std::uint8_t>;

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
    bool (*check)(std::span<const void* const> blocks, std::size_t count, RowWeights weights);
    // Writes the blocks at the indexes `lost` (in order, at most canRebuild
    // of them) from the others.
    void (*rebuild)(std::span<void* const> blocks, std::span<const std::size_t> lost,
                    std::size_t count, RowWeights weights);
    // For a row that does not check: the one block (its index in the row)
    // that, were it other, would make every byte of the row agree; none
    // where no single block does, or the code cannot tell.
    std::optional<std::size_t> (*blame)(std::span<const void* const> blocks, std::size_t count,
                                        RowWeights weights);
};

// Striping alone: nothing to check, nothing rebuilt.
extern const RowCode NoCode;
// Every block a copy of the others.
extern const RowCode MirrorCode;
// One parity block, the XOR of the others (P).
extern const RowCode XorCode;
// Two: P, and Q, the sum over the data blocks D_i of g^w_i D_i in GF(2^8)
// (generator g = 2, polynomial 0x11d, w_i the block's weight), as md's
// RAID-6 keeps them. Any two blocks of a row are had again from the others.
extern const RowCode PqCode;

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
