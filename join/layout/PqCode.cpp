#include "join/layout/RowCode.h"

#include <isa-l/erasure_code.h>
#include <isa-l/mem_routines.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

// md's RAID-6 row code. A row of D data blocks, then P, then Q, satisfies
// two equations byte by byte, in GF(2^8):
//
//   P row:  D_0 + ... + D_{D-1} + P           = 0
//   Q row:  g^w_0 D_0 + ... + g^w_{D-1} D_{D-1} + Q = 0
//
// so the blocks are the columns of a 2 x (D+2) matrix H with H x = 0. Up to
// two lost blocks L are had again as x_L = H_L^-1 H_S x_S from the others
// S; every sum goes through ISA-L's table-driven encoder, which takes any
// pointers and lengths.
namespace quill::join {

namespace {

// ISA-L counts in int and its tables grow with the sources: a row is worked
// out a piece at a time, the pieces' sums kept in the processor's cache.
constexpr std::size_t Piece = 64 * 1024;

struct Field {
    std::array<std::uint8_t, 256> power{}; // g^i, i < 255
    std::array<int, 256> log{};            // log_g of a nonzero byte
    Field()
    {
        std::uint8_t x = 1;
        for (int i = 0; i < 255; ++i) {
            power[static_cast<std::size_t>(i)] = x;
            log[x] = i;
            x = gf_mul(x, 2);
        }
        log[0] = -1;
    }
};

const Field& field()
{
    static const Field f;
    return f;
}

// Row `equation` (0 the P row, 1 the Q row) of H, column `block`.
std::uint8_t coefficient(int equation, std::size_t block, std::size_t dataBlocks, RowWeights weights)
{
    if (block < dataBlocks) {
        return equation == 0 ? 1 : field().power[weights[block] % 255];
    }
    return (block - dataBlocks == static_cast<std::size_t>(equation)) ? 1 : 0;
}

std::size_t dataBlocksOf(std::size_t blocks, RowWeights weights)
{
    if (blocks < 3 || weights.size() != blocks - 2) {
        throw std::logic_error("RowCode: P+Q takes a weight for each data block and two more blocks");
    }
    return blocks - 2;
}

// The sums out[r] = sum_j matrix[r][j] sources[j] of `count` bytes, a piece
// at a time.
class Sums {
public:
    Sums(std::size_t sources, std::size_t rows, const std::vector<std::uint8_t>& matrix)
        : m_sources(sources), m_rows(rows), m_tables(32 * sources * rows)
    {
        std::vector<std::uint8_t> a = matrix;
        ec_init_tables(static_cast<int>(sources), static_cast<int>(rows), a.data(), m_tables.data());
    }
    // Bytes [at, at + length) of the sources into the outputs, at `outAt`.
    void run(const std::vector<const void*>& sources, const std::vector<void*>& out,
             std::size_t at, std::size_t outAt, std::size_t length)
    {
        m_in.resize(m_sources);
        m_out.resize(m_rows);
        for (std::size_t j = 0; j < m_sources; ++j) {
            m_in[j] = const_cast<unsigned char*>(static_cast<const unsigned char*>(sources[j]) + at);
        }
        for (std::size_t r = 0; r < m_rows; ++r) {
            m_out[r] = static_cast<unsigned char*>(out[r]) + outAt;
        }
        ec_encode_data(static_cast<int>(length), static_cast<int>(m_sources),
                       static_cast<int>(m_rows), m_tables.data(), m_in.data(), m_out.data());
    }

private:
    std::size_t m_sources;
    std::size_t m_rows;
    std::vector<unsigned char> m_tables;
    std::vector<unsigned char*> m_in;
    std::vector<unsigned char*> m_out;
};

// The two syndromes of a row's piece: zero where the row agrees.
class Syndromes {
public:
    // For rows of `count` bytes: small blocks take small sums, as a row of
    // 4 KiB is checked a million times a GiB.
    Syndromes(std::span<const void* const> blocks, RowWeights weights, std::size_t count)
        : m_blocks(blocks.begin(), blocks.end()), m_p(std::min(Piece, count)),
          m_q(std::min(Piece, count)),
          m_sums(blocks.size(), 2, matrix(blocks.size(), weights))
    {
    }
    // Works out bytes [at, at + length), length <= Piece.
    void run(std::size_t at, std::size_t length)
    {
        m_sums.run(m_blocks, {m_p.get(), m_q.get()}, at, 0, length);
    }
    const std::byte* p() const { return m_p.get(); }
    const std::byte* q() const { return m_q.get(); }

private:
    static std::vector<std::uint8_t> matrix(std::size_t blocks, RowWeights weights)
    {
        const std::size_t data = dataBlocksOf(blocks, weights);
        std::vector<std::uint8_t> a(2 * blocks);
        for (int e = 0; e < 2; ++e) {
            for (std::size_t j = 0; j < blocks; ++j) {
                a[static_cast<std::size_t>(e) * blocks + j] = coefficient(e, j, data, weights);
            }
        }
        return a;
    }

    std::vector<const void*> m_blocks;
    AlignedBytes m_p;
    AlignedBytes m_q;
    Sums m_sums;
};

std::size_t pqCanRebuild(std::size_t blocks)
{
    return blocks < 3 ? 0 : 2;
}

bool pqCheck(std::span<const void* const> blocks, std::size_t count, RowWeights weights)
{
    Syndromes syndromes(blocks, weights, count);
    for (std::size_t at = 0; at < count; at += Piece) {
        const std::size_t length = std::min(Piece, count - at);
        syndromes.run(at, length);
        if (isal_zero_detect(const_cast<std::byte*>(syndromes.p()), length) != 0 ||
            isal_zero_detect(const_cast<std::byte*>(syndromes.q()), length) != 0) {
            return false;
        }
    }
    return true;
}

void pqRebuild(std::span<void* const> blocks, std::span<const std::size_t> lost, std::size_t count,
               RowWeights weights)
{
    if (lost.empty()) {
        return;
    }
    if (lost.size() > 2) {
        throw std::logic_error("RowCode: P+Q rebuilds two blocks of a row at most");
    }
    const std::size_t data = dataBlocksOf(blocks.size(), weights);
    // The rows of H_L^-1 H_S: with one block lost the one equation that
    // holds it (the P row where it can, the cheaper), with two both.
    std::uint8_t inverse[2][2];
    int equations[2] = {0, 1};
    if (lost.size() == 1) {
        const std::uint8_t inP = coefficient(0, lost[0], data, weights);
        equations[0] = inP != 0 ? 0 : 1;
        inverse[0][0] = gf_inv(coefficient(equations[0], lost[0], data, weights));
    } else {
        const std::uint8_t a = coefficient(0, lost[0], data, weights);
        const std::uint8_t b = coefficient(0, lost[1], data, weights);
        const std::uint8_t c = coefficient(1, lost[0], data, weights);
        const std::uint8_t d = coefficient(1, lost[1], data, weights);
        const std::uint8_t det = gf_mul(a, d) ^ gf_mul(b, c);
        if (det == 0) {
            throw std::logic_error("RowCode: two blocks of the same weight");
        }
        const std::uint8_t over = gf_inv(det);
        inverse[0][0] = gf_mul(over, d);
        inverse[0][1] = gf_mul(over, b);
        inverse[1][0] = gf_mul(over, c);
        inverse[1][1] = gf_mul(over, a);
    }
    const std::size_t rows = lost.size();
    std::vector<const void*> sources;
    std::vector<std::uint8_t> columns; // by source, its coefficient per row
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        if (std::find(lost.begin(), lost.end(), j) != lost.end()) {
            continue;
        }
        std::uint8_t column[2] = {0, 0};
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t e = 0; e < rows; ++e) {
                column[r] ^= gf_mul(inverse[r][e], coefficient(equations[e], j, data, weights));
            }
        }
        // A block no lost one depends on is not read at all (Q where one
        // data block is had again through P).
        if (column[0] == 0 && (rows == 1 || column[1] == 0)) {
            continue;
        }
        sources.push_back(blocks[j]);
        columns.insert(columns.end(), column, column + rows);
    }
    std::vector<void*> out;
    for (const std::size_t l : lost) {
        out.push_back(blocks[l]);
    }
    if (sources.empty()) {
        for (void* block : out) {
            std::memset(block, 0, count);
        }
        return;
    }
    std::vector<std::uint8_t> matrix(rows * sources.size());
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < sources.size(); ++j) {
            matrix[r * sources.size() + j] = columns[j * rows + r];
        }
    }
    Sums sums(sources.size(), rows, matrix);
    for (std::size_t at = 0; at < count; at += Piece) {
        sums.run(sources, out, at, at, std::min(Piece, count - at));
    }
}

// One block of a row other by e at a byte leaves the syndromes (e, g^w e)
// for a data block of weight w, (e, 0) for P and (0, e) for Q: their ratio
// names the block, the same at every byte where it alone is other.
std::optional<std::size_t> pqBlame(std::span<const void* const> blocks, std::size_t count,
                                   RowWeights weights)
{
    const std::size_t data = dataBlocksOf(blocks.size(), weights);
    std::array<int, 255> byWeight;
    byWeight.fill(-1);
    for (std::size_t i = 0; i < data; ++i) {
        byWeight[weights[i] % 255] = static_cast<int>(i);
    }
    Syndromes syndromes(blocks, weights, count);
    std::optional<std::size_t> blamed;
    for (std::size_t at = 0; at < count; at += Piece) {
        const std::size_t length = std::min(Piece, count - at);
        syndromes.run(at, length);
        const auto* p = reinterpret_cast<const std::uint8_t*>(syndromes.p());
        const auto* q = reinterpret_cast<const std::uint8_t*>(syndromes.q());
        for (std::size_t k = 0; k < length; ++k) {
            if (p[k] == 0 && q[k] == 0) {
                continue;
            }
            std::size_t block = 0;
            if (q[k] == 0) {
                block = data;
            } else if (p[k] == 0) {
                block = data + 1;
            } else {
                const int w = (field().log[q[k]] - field().log[p[k]] + 255) % 255;
                if (byWeight[static_cast<std::size_t>(w)] < 0) {
                    return std::nullopt; // no one block explains the byte
                }
                block = static_cast<std::size_t>(byWeight[static_cast<std::size_t>(w)]);
            }
            if (blamed && *blamed != block) {
                return std::nullopt;
            }
            blamed = block;
        }
    }
    return blamed;
}

} // namespace

const RowCode PqCode{"P+Q parity", pqCanRebuild, pqCheck, pqRebuild, pqBlame};

} // namespace quill::join
