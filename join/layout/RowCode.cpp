/*
 * Supplies the row codes for striping, mirrored copies and single XOR parity as constant tables of
 * functions, and the two XOR routines the parity code rests on. workOutRow reaches these functions
 * through a RowCode: it compares the blocks lacking bytes with canRebuild before it calls rebuild,
 * and asks blame after a failed check. Parity work goes on to xorOf and xorsToZero, which choose
 * between ISA-L and a plain word loop by block count and pointer alignment. No state is kept
 * between calls; the caller owns every block.
 */
#include "join/layout/RowCode.h"

#include <isa-l/raid.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quill::join {

namespace {

// ISA-L's vector code loads with aligned instructions and faults on a
// pointer off 32 bytes; pieces of a row cut at a bad sector's byte, and
// detection's buffers, have such pointers. Those take the word loop.
constexpr std::uintptr_t IsalAlignment = 32;
// ISA-L counts in int: a longer block is worked out a piece at a time.
constexpr std::size_t IsalPiece = std::size_t{1} << 30;

// One pointer off the boundary sends the whole call to the word loop, since ISA-L takes all blocks
// in one call.
bool aligned(std::span<const void* const> blocks, const void* target)
{
    const auto off = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % IsalAlignment; };
    return off(target) == 0 &&
           std::all_of(blocks.begin(), blocks.end(), [&](const void* p) { return off(p) == 0; });
}

// The XOR of the sources' bytes [at, at + count) into target.
void xorWords(std::span<const void* const> sources, std::size_t at, std::byte* target,
              std::size_t count)
{
    // Words go through memcpy because the pointers may have any alignment. With count 13, one
    // 8-byte word is done here and the loop below does the last 5 bytes.
    constexpr std::size_t Word = sizeof(std::uint64_t);
    std::size_t i = 0;
    for (; i + Word <= count; i += Word) {
        std::uint64_t sum = 0;
        for (const void* source : sources) {
            std::uint64_t value;
            std::memcpy(&value, static_cast<const std::byte*>(source) + at + i, Word);
            sum ^= value;
        }
        // Written after every source has given this word, so target may itself be one of the
        // sources when at is 0.
        std::memcpy(target + i, &sum, Word);
    }
    for (; i < count; ++i) {
        std::byte sum{};
        for (const void* source : sources) {
            sum ^= static_cast<const std::byte*>(source)[at + i];
        }
        target[i] = sum;
    }
}

// With 0 here, workOutRow counts any lacking bytes as lost and does not call noneRebuild for them.
std::size_t noneCanRebuild(std::size_t)
{
    return 0;
}

bool noneCheck(std::span<const void* const>, std::size_t, RowWeights)
{
    return true;
}

void noneRebuild(std::span<void* const>, std::span<const std::size_t> lost, std::size_t,
                 RowWeights)
{
    if (!lost.empty()) {
        throw std::logic_error("RowCode: striping alone rebuilds nothing");
    }
}

// One surviving copy is enough: 3 copies give 2. Zero blocks are handled apart, as 0 - 1 would
// wrap to a huge unsigned count.
std::size_t copiesCanRebuild(std::size_t blocks)
{
    return blocks == 0 ? 0 : blocks - 1;
}

// Shared by all three codes here. A failed XOR, for one, could be put right by changing any single
// block, so it points at none.
std::optional<std::size_t> noneBlame(std::span<const void* const>, std::size_t, RowWeights)
{
    return std::nullopt;
}

bool copiesCheck(std::span<const void* const> blocks, std::size_t count, RowWeights)
{
    // Comparing each copy with the first is enough, as equality carries over between them. A row
    // of one block or none agrees.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        if (std::memcmp(blocks[0], blocks[i], count) != 0) {
            return false;
        }
    }
    return true;
}

void copiesRebuild(std::span<void* const> blocks, std::span<const std::size_t> lost,
                   std::size_t count, RowWeights)
{
    if (lost.empty()) {
        return;
    }
    // Finds the lowest index not lost: with 0 and 1 lost of three, copy 2 is the source. A lost
    // block must never be the source, as its bytes are not valid.
    std::size_t from = 0;
    while (from < blocks.size() && std::find(lost.begin(), lost.end(), from) != lost.end()) {
        ++from;
    }
    if (from == blocks.size()) {
        throw std::logic_error("RowCode: no copy left to rebuild from");
    }
    for (const std::size_t i : lost) {
        std::memmove(blocks[i], blocks[from], count);
    }
}

std::size_t parityCanRebuild(std::size_t blocks)
{
    return blocks < 2 ? 0 : 1;
}

bool parityCheck(std::span<const void* const> blocks, std::size_t count, RowWeights)
{
    return xorsToZero(blocks, count);
}

void parityRebuild(std::span<void* const> blocks, std::span<const std::size_t> lost,
                   std::size_t count, RowWeights)
{
    if (lost.empty()) {
        return;
    }
    if (lost.size() > 1) {
        throw std::logic_error("RowCode: XOR parity rebuilds one block of a row");
    }
    // All blocks XOR to zero, so the lost one equals the XOR of the rest, whether it held data or
    // parity.
    std::vector<const void*> others;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i != lost[0]) {
            others.push_back(blocks[i]);
        }
    }
    xorOf(others, blocks[lost[0]], count);
}

} // namespace

const RowCode NoCode{"none", noneCanRebuild, noneCheck, noneRebuild, noneBlame};
const RowCode MirrorCode{"copies", copiesCanRebuild, copiesCheck, copiesRebuild, noneBlame};
const RowCode XorCode{"XOR parity", parityCanRebuild, parityCheck, parityRebuild, noneBlame};

void xorOf(std::span<const void* const> sources, void* target, std::size_t count)
{
    auto* out = static_cast<std::byte*>(target);
    if (sources.empty()) {
        std::memset(out, 0, count);
        return;
    }
    if (sources.size() == 1) {
        // ISA-L takes two sources at least.
        std::memmove(out, sources[0], count);
        return;
    }
    if (!aligned(sources, target)) {
        xorWords(sources, 0, out, count);
        return;
    }
    std::vector<void*> array(sources.size() + 1);
    // The piece size is a multiple of 32, so pointers advanced by it stay aligned. A block of 2.5
    // GiB takes three calls: 1, 1 and 0.5 GiB.
    for (std::size_t at = 0; at < count; at += IsalPiece) {
        const std::size_t length = std::min(IsalPiece, count - at);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            array[i] = const_cast<std::byte*>(static_cast<const std::byte*>(sources[i]) + at);
        }
        // xor_gen takes the destination as the last pointer, and its count includes it.
        array.back() = out + at;
        if (xor_gen(static_cast<int>(array.size()), static_cast<int>(length), array.data()) != 0) {
            throw std::logic_error("xorOf: ISA-L refused the blocks");
        }
    }
}

bool xorsToZero(std::span<const void* const> blocks, std::size_t count)
{
    // The size test comes first, so blocks[0] is not touched in an empty row. By this path no
    // blocks give true, one must be all zeros, and two must be equal.
    if (blocks.size() < 3 || !aligned(blocks.subspan(1), blocks[0])) {
        // ISA-L checks three blocks or more; a piece at a time so that the
        // sum stays in the processor's cache.
        constexpr std::size_t Piece = 4096;
        alignas(IsalAlignment) std::byte sum[Piece];
        for (std::size_t at = 0; at < count; at += Piece) {
            const std::size_t length = std::min(Piece, count - at);
            // The offset moves the sources only; each piece's sum starts again at the front of the
            // buffer.
            xorWords(blocks, at, sum, length);
            if (std::any_of(sum, sum + length, [](std::byte b) { return b != std::byte{}; })) {
                return false;
            }
        }
        return true;
    }
    std::vector<void*> array(blocks.size());
    for (std::size_t at = 0; at < count; at += IsalPiece) {
        const std::size_t length = std::min(IsalPiece, count - at);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            array[i] = const_cast<std::byte*>(static_cast<const std::byte*>(blocks[i]) + at);
        }
        if (xor_check(static_cast<int>(array.size()), static_cast<int>(length), array.data()) != 0) {
            return false;
        }
    }
    return true;
}


} // namespace quill::join
