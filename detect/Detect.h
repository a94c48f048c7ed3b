#pragma once

#include "detect/Member.h"
#include "join/Layout.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Finds the layout of a striped volume (block size, reading order, start
// offset) from its member images alone.
namespace quill::detect {

// Bytes of each member whose continuity is measured, from the start the
// volume's first structure suggests.
inline constexpr std::int64_t SampleBytes = std::int64_t{64} << 20;
// Block sizes tried: every multiple of 512 up to this.
inline constexpr std::int64_t MaxBlockSize = std::int64_t{1} << 20;

// md's numbers for a stripe set and one with parity, as Detection::level
// gives them (Mirrored below for copies).
inline constexpr int StripeSet = 0;
inline constexpr int WithParity = 5;

struct Candidate {
    join::Layout layout;
    double score = 0;
};

struct Detection {
    bool found = false;
    // The best layout; meaningful when found, or when candidates is not
    // empty (then it is candidates[0]'s).
    join::Layout layout;
    // What the members are: 0 striped, 5 striped with parity (the layout
    // says its rotation and where a missing member goes), 1 copies of one
    // volume (nothing to join; `found` stays false and `reason` says so).
    int level = StripeSet;
    // With parity: the member (index in layout.images, which says
    // "missing" there) whose data disagree with the others' parity and
    // that the layout rebuilds from them, and its name.
    std::optional<std::size_t> stale;
    std::string staleImage;
    double confidence = 0; // 0 to 1
    // What the layout rests on, in words a recovery engineer can check.
    std::vector<std::string> evidence;
    // Why nothing was decided; empty when found.
    std::string reason;
    // Every layout considered, best first, with its score.
    std::vector<Candidate> candidates;
};

// fraction of the work done, 0 to 1, and what is being done.
using Progress = std::function<void(const std::string& stage, double fraction)>;

// Looks at the members (in any order) and decides their layout, or says
// that nothing could be decided. Reads at most AnchorScanBytes plus
// SampleBytes from the start of each member, and a few sectors at its end.
// Throws quill::Error naming the member when a read fails.
Detection detectLayout(const std::vector<const MemberSource*>& members, const Progress& progress);
// The same when one member of a parity array is lost as well: `members`
// are the others.
Detection detectLayout(const std::vector<const MemberSource*>& members, const Progress& progress,
                       bool memberMissing);

// The level of a mirror, whose members are copies of one volume.
inline constexpr int Mirrored = 1;
// md's RAID-10 with far copies: what reads as a stripe set of the volume
// followed by its copy (detect/FarCopies.h).
inline constexpr int FarCopied = 10;

// The same for image files or block devices given by path; the word
// "missing" (at most once) stands for a lost member of a parity array.
Detection detectLayout(const std::vector<std::string>& paths, const Progress& progress);

} // namespace quill::detect
