#pragma once

#include "join/layout/Level.h"

// The level families, one file each; Table.cpp makes their rows.
namespace quill::join {

// Striping alone (Striping.cpp).
class StripingLevels final : public Family {
public:
    std::unique_ptr<const Arrangement> arrange(const Level& level, std::int64_t blockSize,
                                               std::vector<std::int64_t> memberBytes,
                                               const std::vector<bool>& missing) const override;
};
// Objects, not references, so that the table's rows can point at them from
// its constant initialisation.
extern const StripingLevels StripingFamily;

// One rotating parity block per row (Parity.cpp); its variants are md's
// raid5 algorithm numbers.
inline constexpr int ParityLeftAsymmetric = 0;
inline constexpr int ParityRightAsymmetric = 1;
inline constexpr int ParityLeftSymmetric = 2;
inline constexpr int ParityRightSymmetric = 3;
// The parity on the first member, or on the last, in every row (RAID-4 is
// the last).
inline constexpr int ParityFirst = 4;
inline constexpr int ParityLast = 5;
class ParityLevels final : public Family {
public:
    std::unique_ptr<const Arrangement> arrange(const Level& level, std::int64_t blockSize,
                                               std::vector<std::int64_t> memberBytes,
                                               const std::vector<bool>& missing) const override;
    std::optional<std::size_t> turnAfter(const Level& level, std::int64_t rows,
                                         std::size_t members) const override;
};
extern const ParityLevels ParityFamily;
// The rows of a parity level: whole ones only, as many as the shortest
// member there holds, so no zeros ever stand in a member's place; a
// missing member's bytes are set to as many rows.
std::int64_t wholeRows(std::int64_t blockSize, std::vector<std::int64_t>& bytes,
                       const std::vector<bool>& missing);

// Two redundancy blocks per row, P and Q (DoubleParity.cpp); its variants
// are md's raid6 algorithm numbers, the first six those of RAID-5 above.
inline constexpr int DdfZeroRestart = 8;
inline constexpr int DdfNRestart = 9;
inline constexpr int DdfNContinue = 10;
inline constexpr int DoubleLeftAsymmetric6 = 16;
inline constexpr int DoubleRightAsymmetric6 = 17;
inline constexpr int DoubleLeftSymmetric6 = 18;
inline constexpr int DoubleRightSymmetric6 = 19;
inline constexpr int DoubleParityFirst6 = 20;
class DoubleParityLevels final : public Family {
public:
    std::unique_ptr<const Arrangement> arrange(const Level& level, std::int64_t blockSize,
                                               std::vector<std::int64_t> memberBytes,
                                               const std::vector<bool>& missing) const override;
    std::optional<std::size_t> turnAfter(const Level& level, std::int64_t rows,
                                         std::size_t members) const override;
};
extern const DoubleParityLevels DoubleParityFamily;

// md's RAID-0 over members of several sizes, in zones (Zones.cpp); its
// variants are md's RAID-0 layout numbers.
inline constexpr int ZonesOriginal = 1;
inline constexpr int ZonesAlternate = 2;
class ZoneLevels final : public Family {
public:
    std::unique_ptr<const Arrangement> arrange(const Level& level, std::int64_t blockSize,
                                               std::vector<std::int64_t> memberBytes,
                                               const std::vector<bool>& missing) const override;
};
extern const ZoneLevels ZonesFamily;

// Copies of every block (Mirror.cpp): RAID-1, every member a copy, and
// RAID-10's near, far and offset layouts; the variant is md's raid10 layout number (near copies
// in its low byte, far copies in the next, bit 16 for the offset layouts),
// 0 for a copy on every member.
inline constexpr int MirrorOnEveryMember = 0;
class MirrorLevels final : public Family {
public:
    std::unique_ptr<const Arrangement> arrange(const Level& level, std::int64_t blockSize,
                                               std::vector<std::int64_t> memberBytes,
                                               const std::vector<bool>& missing) const override;
};
extern const MirrorLevels MirrorFamily;

} // namespace quill::join
