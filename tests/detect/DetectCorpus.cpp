// The detection's corpus: volumes of several kinds, striped at many layouts,
// handed to the detector shuffled under names that say nothing; prints what
// it found, refused and got wrong, by volume kind and block size, and the
// time per case. Not part of ctest (minutes); see docs/detection.md.
//
// Parity arrays (every rotation, with every member and with one missing),
// mirrors, stale members and members damaged at their start come after the
// striped cases, from generators of their own; then exFAT with files, striped
// and with parity (--kind exfat runs both).
//
// With large blocks the small volumes leave each member a handful of
// blocks, where a real array of that layout holds thousands: those cases get
// a volume of the same kind made large enough for 32 blocks a member (256
// or 512 MiB). --small keeps the small volumes for every case.
//
// --kind NAME runs only the striped cases of that volume kind, odd block
// sizes included: the same cases as in a whole run (the others' random
// draws are still made). --case N[,N...] runs only the cases of those
// numbers (as a verbose run prints them) among the cases the other options
// select, each printed.
//
//   quill_detect_corpus [--folder DIR] [--quick] [--refusals] [--parity] [--small] [--verbose]
//                       [--kind NAME] [--case N[,N...]]

#include "detect/Detect.h"
#include "tests/detect/TestArrays.h"
#include "tests/support/ReferenceParity.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace quill::detect;
using namespace quill::detect::test;

namespace {

// Tallies for one table row. A refusal is kept apart from a wrong answer, because giving no layout
// and giving a false one are different results.
struct Count {
    int right = 0, refused = 0, wrong = 0;
    double seconds = 0;
    int total() const { return right + refused + wrong; }
};

// Prints one Markdown table on standard output, with rows in the map's key order and a last row
// that sums them.
void print(const char* title, const std::map<std::string, Count>& table)
{
    std::printf("\n| %s | cases | right | refused | wrong | s/case |\n|---|--:|--:|--:|--:|--:|\n",
                title);
    Count all;
    for (const auto& [key, c] : table) {
        std::printf("| %s | %d | %d | %d | %d | %.2f |\n", key.c_str(), c.total(), c.right,
                    c.refused, c.wrong, c.seconds / std::max(c.total(), 1));
        all.right += c.right;
        all.refused += c.refused;
        all.wrong += c.wrong;
        all.seconds += c.seconds;
    }
    // The sum is zero when no volume could be made and the table is empty; the maximum with 1 then
    // avoids dividing by zero.
    std::printf("| all | %d | %d | %d | %d | %.2f |\n", all.total(), all.right, all.refused,
                all.wrong, all.seconds / std::max(all.total(), 1));
}

} // namespace

int main(int argc, char** argv)
{
    std::string folder = "/tmp/quill-detect-corpus";
    bool quick = false, verbose = false, refusalsOnly = false, parityOnly = false,
         smallOnly = false;
    std::string kindOnly;
    std::set<int> casesOnly;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--folder" && i + 1 < argc)
            folder = argv[++i];
        else if (arg == "--quick")
            quick = true;
        else if (arg == "--verbose")
            verbose = true;
        else if (arg == "--refusals")
            refusalsOnly = true;
        else if (arg == "--parity")
            parityOnly = true;
        else if (arg == "--small")
            smallOnly = true;
        else if (arg == "--kind" && i + 1 < argc)
            kindOnly = argv[++i];
        else if (arg == "--case" && i + 1 < argc) {
            const std::string list = argv[++i];
            for (std::size_t at = 0; at < list.size();) {
                std::size_t end = list.find(',', at);
                if (end == std::string::npos)
                    end = list.size();
                casesOnly.insert(std::stoi(list.substr(at, end - at)));
                at = end + 1;
            }
            verbose = true;
        }
    }
    auto skipped = [&](const std::string& kind) { return !kindOnly.empty() && kind != kindOnly; };
    const std::vector<std::pair<std::string, int>> full = {
        {"ext4", 64},     {"ext4-4k", 96},   {"fat32", 64}, {"ntfs", 64},
        {"gpt-ext4", 64}, {"mbr-fat32", 64}, {"btrfs", 128}, {"xfs", 160},
        {"mbr-ext2", 64}, {"f2fs", 128},    {"gpt-f2fs", 130}, {"iso9660", 64},
        {"squashfs", 88}};
    const std::vector<std::pair<std::string, int>> thin = {
        {"random", 64}, {"ext4-empty", 64}, {"exfat-empty", 64}};
    // A header, then data that looks random: encrypted volumes, and the
    // first structure of every kind above with random bytes behind it.
    const std::vector<std::pair<std::string, int>> headerOnly = {
        {"luks1", 64},           {"luks2", 64},
        {"mbr-luks2", 64},       {"ext4+random", 64},
        {"fat32+random", 64},    {"ntfs+random", 64},
        {"gpt-ext4+random", 64}, {"mbr-fat32+random", 64},
        {"btrfs+random", 128},   {"exfat-empty+random", 64}};
    // exFAT with files, written through its FUSE driver: its cases come
    // after all the others, from generators of their own, so that the
    // cases above stay the same ones.
    const std::vector<std::pair<std::string, int>> late = {{"exfat", 64}};
    std::map<std::string, std::unique_ptr<VolumeImage>> volumes;
    for (const auto& list : {full, thin, headerOnly, late})
        for (const auto& [kind, mb] : list)
            if (canMake(kind) && !skipped(kind)) {
                std::fprintf(stderr, "making %s...\n", kind.c_str());
                volumes[kind] = makeVolume(kind, mb, folder);
            }

    // The volume of `kind` for an array whose rows hold
    // `dataBlocks` blocks of `b` bytes: a larger one of the same kind when
    // the small one would leave each member fewer than 32 blocks.
    auto sized = [&](const std::string& kind, std::size_t dataBlocks,
                     std::int64_t b) -> const VolumeImage& {
        const std::int64_t want = static_cast<std::int64_t>(dataBlocks) * b * 32;
        if (smallOnly || want <= volumes[kind]->size())
            return *volumes[kind];
        const int size = want <= (std::int64_t{256} << 20) ? 256 : 512;
        std::unique_ptr<VolumeImage>& large = volumes[kind + "@" + std::to_string(size)];
        if (!large) {
            std::fprintf(stderr, "making %s at %d MiB...\n", kind.c_str(), size);
            large = makeVolume(kind, size, folder);
        }
        return *large;
    };

    const std::vector<std::int64_t> blocks = {512,   1024,   4096,   12288,  16384,
                                              20480, 24576,  28672,  32768,  49152,
                                              65536, 131072, 262144, 524288, 1048576};
    const std::vector<std::size_t> counts = {2, 3, 4, 5, 6, 8, 12, 16};
    const std::vector<std::int64_t> offsets = {0,        0,       63 * 512,
                                               64 * 512, 1 << 20, std::int64_t{128} << 20};
    std::mt19937_64 random(12);
    std::map<std::string, Count> byKind, byBlock;
    int caseNumber = 0;

    // With `mirror` the right answer is "copies", found false at level 1;
    // with `stale` also that member named; a level-5 `truth` must match in
    // rotation and missing member too.
    struct Expect {
        bool mirror = false;
        std::optional<std::size_t> stale;
        bool memberMissing = false;
        std::string bin;
    };
    auto wanted = [&] { return casesOnly.empty() || casesOnly.count(caseNumber + 1) > 0; };
    auto runCase = [&](const std::string& label, const std::vector<const MemberSource*>& given,
                       const quill::join::Layout* truth, std::int64_t b,
                       const Expect& expect = {}) {
        if (!wanted()) {
            ++caseNumber;
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const Detection d = detectLayout(
            given, [](const std::string&, double) {}, expect.memberMissing);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const char* outcome = "refused";
        Count& k = byKind[label];
        Count& bb = byBlock[!expect.bin.empty() ? expect.bin
                            : b > 0             ? (b <= 65536 ? "a) <= 64K" : "b) 128K - 1M")
                                                : "c) refusal cases"];
        const bool sameLevel =
            truth != nullptr && d.layout.level == truth->level &&
            (!truth->level->hasRedundancy() || d.layout.missing == truth->missing);
        if (expect.mirror && !d.found && d.level == Mirrored) {
            ++k.right;
            ++bb.right;
            outcome = "right";
        } else if (!d.found) {
            ++k.refused;
            ++bb.refused;
        } else if (truth != nullptr && sameLevel && d.stale == expect.stale &&
                   d.layout.blockSize == truth->blockSize && d.layout.offset == truth->offset &&
                   d.layout.images == truth->images) {
            ++k.right;
            ++bb.right;
            outcome = "right";
        } else {
            ++k.wrong;
            ++bb.wrong;
            outcome = "WRONG";
        }
        k.seconds += seconds;
        bb.seconds += seconds;
        ++caseNumber;
        if (verbose || std::string(outcome) == "WRONG")
            std::fprintf(stderr,
                         "%4d %-12s %-7s %.2fs n=%zu truth %s B=%lld o=%lld found B=%lld o=%lld "
                         "conf=%.2f %s\n",
                         caseNumber, label.c_str(), outcome, seconds, given.size(),
                         truth != nullptr && truth->level->hasRedundancy()
                             ? std::string(truth->level->layoutName).c_str()
                             : "-",
                         static_cast<long long>(truth != nullptr ? truth->blockSize : 0),
                         static_cast<long long>(truth != nullptr ? truth->offset : 0),
                         static_cast<long long>(d.layout.blockSize),
                         static_cast<long long>(d.layout.offset), d.confidence, d.reason.c_str());
    };

    auto striped = [&](const VolumeImage& volume, std::size_t n, std::int64_t b, std::int64_t o,
                       std::vector<std::unique_ptr<StripedMember>>& owned,
                       quill::join::Layout& truth) {
        const Prefix prefix = random() % 2 ? Prefix::Zeros : Prefix::Noise;
        truth = {};
        truth.blockSize = b;
        truth.offset = o;
        for (std::size_t i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "disk-%04x.img",
                          static_cast<unsigned>(random() & 0xFFFF));
            owned.push_back(std::make_unique<StripedMember>(volume, i, n, b, o, prefix, name));
            truth.images.push_back(name);
        }
    };

    // The members as the detector gets them: in no particular order.
    auto shuffled = [](const std::vector<std::unique_ptr<StripedMember>>& owned,
                       std::mt19937_64& generator) {
        std::vector<const MemberSource*> given;
        for (const auto& m : owned)
            given.push_back(m.get());
        std::shuffle(given.begin(), given.end(), generator);
        return given;
    };

    // The draws striped() and shuffled() make for `n` members, for a case
    // that --kind leaves out.
    auto drawsOf = [&](std::size_t n) {
        for (std::size_t i = 0; i < n + 1; ++i)
            random();
        std::vector<std::size_t> order(n);
        std::shuffle(order.begin(), order.end(), random);
    };
    for (const auto& [kind, mb] : full) {
        if ((!volumes.count(kind) && !skipped(kind)) || refusalsOnly || parityOnly)
            continue;
        for (const std::int64_t b : blocks) {
            std::vector<std::size_t> ns = counts;
            std::shuffle(ns.begin(), ns.end(), random);
            ns.resize(quick ? 1 : 5);
            for (const std::size_t n : ns) {
                const std::int64_t o = offsets[random() % offsets.size()];
                if (skipped(kind)) {
                    drawsOf(n);
                    continue;
                }
                std::vector<std::unique_ptr<StripedMember>> owned;
                quill::join::Layout truth;
                striped(sized(kind, n, b), n, b, o, owned, truth);
                const std::vector<const MemberSource*> given = shuffled(owned, random);
                runCase(kind, given, &truth, b);
            }
        }
    }
    // Block sizes off the usual list: any multiple of 512.
    for (int i = 0; i < (quick ? 4 : refusalsOnly ? 0 : 28) && !parityOnly; ++i) {
        const auto& [kind, mb] = full[random() % full.size()];
        if (!volumes.count(kind) && !skipped(kind))
            continue;
        const std::int64_t b = 512 * static_cast<std::int64_t>(1 + random() % 160);
        const std::size_t n = counts[random() % counts.size()];
        const std::int64_t o = offsets[random() % offsets.size()];
        if (skipped(kind)) {
            drawsOf(n);
            continue;
        }
        std::vector<std::unique_ptr<StripedMember>> owned;
        quill::join::Layout truth;
        striped(*volumes[kind], n, b, o, owned, truth);
        const std::vector<const MemberSource*> given = shuffled(owned, random);
        runCase(kind + " odd", given, &truth, b);
    }
    // Evidence too thin or members that do not make one array: never a layout.
    for (int i = 0; i < (quick ? 3 : 20) && !parityOnly && kindOnly.empty(); ++i) {
        for (const auto& [kind, mb] : thin) {
            if (!volumes.count(kind))
                continue;
            const std::int64_t b = blocks[random() % blocks.size()];
            const std::size_t n = counts[random() % counts.size()];
            std::vector<std::unique_ptr<StripedMember>> owned;
            quill::join::Layout truth;
            striped(*volumes[kind], n, b, offsets[random() % 3], owned, truth);
            const std::vector<const MemberSource*> given = shuffled(owned, random);
            // A nearly empty file system may be found; it must then be right.
            runCase(kind, given, kind == "random" ? nullptr : &truth, 0);
        }
        // Two arrays mixed: half the members of one, half of another.
        {
            const auto& [k1, m1] = full[random() % full.size()];
            const auto& [k2, m2] = full[random() % full.size()];
            if (k1 != k2 && volumes.count(k1) && volumes.count(k2)) {
                const std::int64_t b = blocks[random() % 11];
                // At least one member of each array.
                const std::size_t n = 3 + random() % 4;
                std::vector<std::unique_ptr<StripedMember>> a, c;
                quill::join::Layout t1, t2;
                striped(*volumes[k1], n, b, 0, a, t1);
                striped(*volumes[k2], n, b, 0, c, t2);
                std::vector<const MemberSource*> given;
                for (std::size_t j = 0; j < n; ++j)
                    given.push_back(j < n / 2 + 1 ? a[j].get() : c[j].get());
                std::shuffle(given.begin(), given.end(), random);
                runCase("mixed arrays", given, nullptr, 0);
            }
        }
        // One member missing.
        {
            const auto& [kind, mb] = full[random() % full.size()];
            if (volumes.count(kind)) {
                const std::int64_t b = blocks[random() % 11];
                const std::size_t n = 3 + random() % 6;
                std::vector<std::unique_ptr<StripedMember>> owned;
                quill::join::Layout truth;
                striped(*volumes[kind], n, b, 0, owned, truth);
                std::vector<const MemberSource*> given;
                const std::size_t missing = 1 + random() % (n - 1);
                for (std::size_t j = 0; j < n; ++j)
                    if (j != missing)
                        given.push_back(owned[j].get());
                std::shuffle(given.begin(), given.end(), random);
                runCase("member missing", given, nullptr, 0);
            }
        }
    }
    // Random data behind a header, on two members (where the members'
    // own next blocks once lost every vote) and on more. Drawn from a
    // generator of their own, so that the rows above stay the same cases.
    std::mt19937_64 headerRandom(22);
    for (int i = 0; i < (quick ? 2 : 8) && !parityOnly && kindOnly.empty(); ++i) {
        for (const auto& [kind, mb] : headerOnly) {
            if (!volumes.count(kind))
                continue;
            const std::int64_t b = blocks[headerRandom() % blocks.size()];
            const std::size_t n = i % 2 == 0 ? 2 : counts[headerRandom() % counts.size()];
            const std::int64_t o = offsets[headerRandom() % offsets.size()];
            std::vector<std::unique_ptr<StripedMember>> owned;
            quill::join::Layout truth;
            striped(*volumes[kind], n, b, o, owned, truth);
            const std::vector<const MemberSource*> given = shuffled(owned, headerRandom);
            runCase(kind, given, nullptr, 0);
        }
    }
    // Parity arrays, made by the tests' own reference arithmetic, from a
    // generator of their own: every rotation, with every member and with
    // one given as missing; mirrors; and a member gone stale.
    std::mt19937_64 parityRandom(55);
    const std::vector<std::int64_t> parityBlocks = {4096,  8192,   16384,  32768,  49152,
                                                    65536, 131072, 262144, 524288, 1048576};
    const std::vector<std::int64_t> parityOffsets = {0, 63 * 512, 1 << 20, std::int64_t{128} << 20};
    auto parityCase = [&](const VolumeImage& volume, const std::string& rotation, std::size_t n,
                          std::int64_t b, std::int64_t o, std::optional<std::size_t> missing,
                          Array& array) {
        array = parityArray(volume, n, b, o, parityRandom() % 2 ? Prefix::Zeros : Prefix::Noise,
                            rotation, parityRandom(), missing);
    };
    for (const auto& [kind, mb] : full) {
        if (!volumes.count(kind) || refusalsOnly || !kindOnly.empty())
            continue;
        for (const auto& [rotation, unused] : quill::test::parityRotations()) {
            for (int c = 0; c < (quick ? 1 : 3); ++c) {
                const std::size_t n = 3 + parityRandom() % 6;
                const std::int64_t b = parityBlocks[parityRandom() % parityBlocks.size()];
                const std::int64_t o = parityOffsets[parityRandom() % parityOffsets.size()];
                // Every member, then the same array with one lost.
                for (const bool lose : {false, true}) {
                    const std::optional<std::size_t> missing =
                        lose ? std::optional<std::size_t>(parityRandom() % n) : std::nullopt;
                    if (!wanted()) {
                        // The draws the array would take.
                        parityRandom();
                        parityRandom();
                        ++caseNumber;
                        continue;
                    }
                    Array array;
                    parityCase(sized(kind, n - 1, b), rotation, n, b, o, missing, array);
                    Expect expect;
                    expect.memberMissing = lose;
                    expect.bin = lose         ? "f) RAID-5, one missing"
                                 : b <= 65536 ? "d) RAID-5 <= 64K"
                                              : "e) RAID-5 128K - 1M";
                    runCase((lose ? "RAID-5 missing " : "RAID-5 ") + kind, array.given,
                            &array.truth, b, expect);
                }
            }
        }
    }
    for (const auto& [kind, mb] : full) {
        if (!volumes.count(kind) || !kindOnly.empty())
            continue;
        // Two and three copies of the volume: a mirror.
        for (const std::size_t n : {2u, 3u}) {
            std::vector<std::unique_ptr<StripedMember>> owned;
            std::vector<const MemberSource*> given;
            for (std::size_t i = 0; i < n; ++i) {
                owned.push_back(std::make_unique<StripedMember>(
                    *volumes[kind], 0, 1, 65536, 0, Prefix::Zeros, "copy" + std::to_string(i)));
                given.push_back(owned.back().get());
            }
            Expect expect;
            expect.mirror = true;
            expect.bin = "g) mirrors, stale members";
            runCase("mirror", given, nullptr, 0, expect);
        }
        if (refusalsOnly)
            continue;
        // A member that stopped being written: a stretch of its rows holds
        // another volume's bytes.
        for (int c = 0; c < (quick ? 1 : 2); ++c) {
            const std::size_t n = 3 + parityRandom() % 4;
            const std::int64_t b = parityBlocks[parityRandom() % 6];
            const auto& rotation = quill::test::parityRotations()[parityRandom() % 4].first;
            Array array;
            parityCase(*volumes[kind], rotation, n, b, 0, std::nullopt, array);
            const std::size_t slot = parityRandom() % n;
            const auto& other = volumes[kind == "fat32" ? "ext4" : "fat32"];
            std::vector<std::unique_ptr<StripedMember>> older;
            quill::join::Layout unused;
            striped(*other, n, b, 0, older, unused);
            const std::int64_t from = std::int64_t{1} << 20;
            const std::int64_t to = from + array.given[0]->size() / 4;
            OverwrittenMember stale(*array.owned[slot], *older[0], from, to);
            std::vector<const MemberSource*> given = array.given;
            for (const MemberSource*& m : given)
                if (m == array.owned[slot].get())
                    m = &stale;
            quill::join::Layout truth = array.truth;
            truth.missing = slot;
            truth.images[slot] = std::string(quill::join::MissingMember);
            Expect expect;
            expect.stale = slot;
            expect.bin = "g) mirrors, stale members";
            runCase("RAID-5 stale", given, &truth, b, expect);
        }
    }
    // A member damaged from its first sector on (wiped with zeros, or
    // overwritten with random bytes): its generator is its own, after all
    // others, so that their cases stay as they are.
    std::mt19937_64 damageRandom(77);
    struct Damage {
        DamagedMember::Fill fill;
        std::int64_t length;
    };
    const Damage damages[] = {{DamagedMember::Fill::Zeros, std::int64_t{16} << 20},
                              {DamagedMember::Fill::Zeros, 256 << 10},
                              {DamagedMember::Fill::Random, 512 << 10}};
    for (const auto& [kind, mb] : full) {
        if (!volumes.count(kind) || refusalsOnly || !kindOnly.empty())
            continue;
        for (int c = 0; c < (quick ? 1 : 3); ++c) {
            const std::size_t n = 3 + damageRandom() % 4;
            const std::int64_t b = parityBlocks[damageRandom() % 6];
            const auto& rotation = quill::test::parityRotations()[damageRandom() % 4].first;
            const std::size_t slot = damageRandom() % n;
            const std::uint64_t seed = damageRandom();
            if (!wanted()) {
                ++caseNumber;
                continue;
            }
            const Array array =
                parityArray(*volumes[kind], n, b, 0, Prefix::Zeros, rotation, seed);
            const Damage& damage = damages[c % 3];
            const MemberSource& member = *array.owned[slot];
            const DamagedMember damaged(member, damage.fill, 0, damage.length);
            // Zeros where the member held zeros change nothing: then the
            // array is whole, and the answer is every member.
            bool changed = false;
            std::vector<std::uint8_t> was(1 << 20), is(1 << 20);
            for (std::int64_t at = 0; at < std::min(damage.length, member.size()) && !changed;
                 at += static_cast<std::int64_t>(was.size())) {
                member.read(at, was);
                damaged.read(at, is);
                changed = was != is;
            }
            std::vector<const MemberSource*> given = array.given;
            for (const MemberSource*& m : given)
                if (m == &member)
                    m = &damaged;
            quill::join::Layout truth = array.truth;
            Expect expect;
            if (changed) {
                truth.missing = slot;
                truth.images[slot] = std::string(quill::join::MissingMember);
                expect.stale = slot;
            }
            expect.bin = "h) a member damaged at its start";
            runCase("RAID-5 damaged at start", given, &truth, b, expect);
        }
    }
    std::mt19937_64 lateRandom(88);
    for (const auto& [kind, mb] : late) {
        if (!volumes.count(kind) || refusalsOnly || skipped(kind))
            continue;
        for (const std::int64_t b : blocks) {
            std::vector<std::size_t> ns = counts;
            std::shuffle(ns.begin(), ns.end(), lateRandom);
            ns.resize(quick ? 1 : 5);
            for (const std::size_t n : ns) {
                const std::int64_t o = offsets[lateRandom() % offsets.size()];
                if (parityOnly || !wanted()) {
                    ++caseNumber;
                    continue;
                }
                std::vector<std::unique_ptr<StripedMember>> owned;
                quill::join::Layout truth;
                striped(sized(kind, n, b), n, b, o, owned, truth);
                runCase(kind, shuffled(owned, lateRandom), &truth, b);
            }
        }
        for (const auto& [rotation, unused] : quill::test::parityRotations()) {
            for (int c = 0; c < (quick ? 1 : 3); ++c) {
                const std::size_t n = 3 + lateRandom() % 6;
                const std::int64_t b = parityBlocks[lateRandom() % parityBlocks.size()];
                const std::int64_t o = parityOffsets[lateRandom() % parityOffsets.size()];
                const Prefix prefix = lateRandom() % 2 ? Prefix::Zeros : Prefix::Noise;
                const std::uint64_t seed = lateRandom();
                const std::size_t lost = lateRandom() % n;
                for (const bool lose : {false, true}) {
                    if (!wanted()) {
                        ++caseNumber;
                        continue;
                    }
                    const Array array =
                        parityArray(sized(kind, n - 1, b), n, b, o, prefix, rotation, seed,
                                    lose ? std::optional<std::size_t>(lost) : std::nullopt);
                    Expect expect;
                    expect.memberMissing = lose;
                    expect.bin = lose ? "f) RAID-5, one missing" : "d) RAID-5, every member";
                    runCase((lose ? "RAID-5 missing " : "RAID-5 ") + kind, array.given,
                            &array.truth, b, expect);
                }
            }
        }
    }
    print("volume", byKind);
    print("block size", byBlock);
    return 0;
}
