/*
 * Works out candidate layouts for arrays with one parity block a row, and weighs them by the
 * continuity votes. addParityOrders turns votes into cyclic orders of the members, then lets each
 * anchor fix the rotation and the data offset, adding the layouts not yet listed. weighRows counts
 * the votes for and against one such trial, row by row. rebuiltAnchors finds anchors in sectors
 * computed from the other members. movedMemberTrials calls addParityOrders again for the block
 * sizes that lead the scores, so it needs the scored list best first.
 */
#include "detect/Stages.h"
#include "join/layout/RowCode.h"

#include <algorithm>
#include <limits>

namespace quill::detect {

namespace {

// Whether the cycles `a` and `b` are one, read from another place.
bool sameCycle(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b)
{
    if (a.size() != b.size())
        return false;
    // Lines b up with a's first member, so cycles must not be empty and hold each member once. For
    // 0 1 2 and 1 2 0, the 0 is found at place 2, and reading on from there, wrapping round, gives
    // 0 1 2.
    const auto at = std::find(b.begin(), b.end(), a[0]) - b.begin();
    if (static_cast<std::size_t>(at) == b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (b[(static_cast<std::size_t>(at) + k) % b.size()] != a[k])
            return false;
    return true;
}

// The cycles with one member of `cycle` taken out and put in elsewhere.
std::vector<std::vector<std::size_t>> movedOne(const std::vector<std::size_t>& cycle)
{
    std::vector<std::vector<std::size_t>> found;
    for (std::size_t from = 0; from < cycle.size(); ++from) {
        std::vector<std::size_t> rest = cycle;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(from));
        // Nothing is put in at the front, which as a cycle is the same as the end. Neighbours
        // swapped turn up twice: from 0 1 2 3, moving 0 behind 1 gives 1 0 2 3, and moving 1 to
        // the end gives 0 2 3 1, the same cycle, kept once.
        for (std::size_t to = 0; to < rest.size(); ++to) {
            std::vector<std::size_t> moved = rest;
            moved.insert(moved.begin() + static_cast<std::ptrdiff_t>(to + 1), cycle[from]);
            if (!sameCycle(moved, cycle) &&
                std::none_of(found.begin(), found.end(),
                             [&](const auto& other) { return sameCycle(moved, other); }))
                found.push_back(std::move(moved));
        }
    }
    return found;
}

} // namespace

void addParityOrders(const Continuity& continuity, std::int64_t blockSize,
                     const std::vector<const Anchor*>& anchors,
                     const std::vector<const MemberSource*>& members, bool memberMissing,
                     bool movedMembers, std::vector<Trial>& trials)
{
    if (anchors.empty())
        return;
    const std::int64_t start = anchors.front()->position - anchors.front()->volumePosition;
    // Where block boundaries fall on a member, from the first anchor alone: whole blocks drop out
    // of the difference. It can be negative, and % keeps the sign, hence the second step: -512
    // with blocks of 65536 gives 65024.
    const std::int64_t phase = ((start % blockSize) + blockSize) % blockSize;
    // The cycle of all votes, and that of the votes within rows, which the
    // parity blocks do not sway.
    std::vector<std::vector<std::size_t>> cycles;
    for (const bool withinRows : {false, true}) {
        const Tally tally = continuity.tally(blockSize, phase, 16384, withinRows);
        const std::vector<std::size_t> successor = bestCycle(tally);
        std::vector<std::size_t> cycle;
        // Follows the successors from member 0 for as many steps as there are members, so it ends
        // even if they do not close into one cycle.
        for (std::size_t m = 0, k = 0; k < successor.size(); ++k, m = successor[m])
            cycle.push_back(m);
        std::vector<std::vector<std::size_t>> found;
        if (!memberMissing) {
            found.push_back(cycle);
        } else {
            // The missing member breaks the continuity of the one before it:
            // it goes where the votes link two members least.
            std::vector<std::pair<int, std::size_t>> links;
            for (std::size_t k = 0; k < cycle.size(); ++k)
                links.emplace_back(tally.count(cycle[k], cycle[(k + 1) % cycle.size()]), k);
            // Weakest link first. If 0 1 2 has 9 votes for 0 to 1, 1 for 1 to 2 and 8 for 2 to 0,
            // the first try is 0 1 3 2, where 3, the number of members, stands for the missing
            // one.
            std::stable_sort(links.begin(), links.end());
            for (std::size_t i = 0; i < links.size() && i < MissingPlacesTried; ++i) {
                std::vector<std::size_t> with = cycle;
                with.insert(with.begin() + static_cast<std::ptrdiff_t>(links[i].second + 1),
                            members.size());
                found.push_back(std::move(with));
            }
        }
        // Plain equality is enough here: these cycles all begin with member 0, as the missing one
        // is never put in before it.
        for (std::vector<std::size_t>& c : found)
            if (std::find(cycles.begin(), cycles.end(), c) == cycles.end())
                cycles.push_back(std::move(c));
    }
    if (movedMembers) {
        // The votes' cycles with one member moved, in place of them.
        if (cycles.front().size() <= EveryCycleUpTo || cycles.front().size() > MovedMembersUpTo)
            return;
        std::vector<std::vector<std::size_t>> moved;
        for (const std::vector<std::size_t>& cycle : cycles)
            for (std::vector<std::size_t>& m : movedOne(cycle))
                if (std::none_of(cycles.begin(), cycles.end(),
                                 [&](const auto& other) { return sameCycle(m, other); }) &&
                    std::none_of(moved.begin(), moved.end(),
                                 [&](const auto& other) { return sameCycle(m, other); }))
                    moved.push_back(std::move(m));
        cycles = std::move(moved);
    } else if (cycles.front().size() <= EveryCycleUpTo) {
        // Each cycle once: the first place fixed, the others in every order.
        std::vector<std::size_t> c = cycles.front();
        // next_permutation stops after the highest order, so it must start from the lowest to
        // reach them all: with four members, the 3! = 6 orders of the last three.
        std::sort(c.begin() + 1, c.end());
        do {
            if (std::none_of(cycles.begin(), cycles.end(),
                             [&](const auto& other) { return sameCycle(c, other); }))
                cycles.push_back(c);
        } while (std::next_permutation(c.begin() + 1, c.end()));
    }
    // Every slot, the missing one's too, is taken to be as long as the smallest member present.
    std::int64_t smallest = members.front()->size();
    for (const MemberSource* member : members)
        smallest = std::min(smallest, member->size());
    for (const std::vector<std::size_t>& c : cycles) {
        const std::size_t n = c.size();
        for (const Anchor* anchor : anchors) {
            const auto at = std::find(c.begin(), c.end(), anchor->member) - c.begin();
            if (static_cast<std::size_t>(at) == n)
                continue;
            for (const join::Level* parity : parityLevels()) {
                // Where the layout puts the anchor's volume byte with no offset.
                const join::StripeMap map(blockSize, 0, std::vector<std::int64_t>(n, smallest),
                                          *parity);
                if (anchor->volumePosition >= map.outputSize())
                    continue;
                const join::BlockPlace place = map.locate(anchor->volumePosition);
                // Example with 65536-byte blocks and three data blocks a row: volume byte 197120
                // is 512 into the first block of row 1, so at member byte 66048 with no offset. An
                // anchor found at 1114624 then puts the data at 1048576.
                const std::int64_t offset = anchor->position - place.memberPosition -
                                            (anchor->volumePosition - place.outputPosition);
                if (offset < 0)
                    continue;
                Trial trial;
                trial.blockSize = blockSize;
                trial.offset = offset;
                trial.level = parity;
                // Turns the cycle so that the anchor's member lands in the slot the layout gives
                // it. With four members, the anchor's at place 1 and slot 3 wanted, first is (1 +
                // 4 - 3) % 4 = 2, and slot 3 gets c[1]. Adding n first keeps the unsigned
                // subtraction from wrapping.
                const std::size_t first = (static_cast<std::size_t>(at) + n - place.member % n) % n;
                for (std::size_t k = 0; k < n; ++k) {
                    trial.order.push_back(c[(first + k) % n]);
                    if (trial.order.back() == members.size())
                        trial.missing = k;
                }
                trial.anchor = anchor->what;
                trial.continuity = &continuity;
                if (std::none_of(trials.begin(), trials.end(),
                                 [&](const Trial& t) { return sameLayout(t, trial); }))
                    trials.push_back(std::move(trial));
            }
        }
    }
}

void weighRows(const std::vector<const MemberSource*>& members, Trial& trial)
{
    const std::size_t n = trial.order.size();
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    // n marks a member that has no slot in this trial; its votes are passed over below.
    std::vector<std::size_t> slotOf(members.size(), n);
    for (std::size_t k = 0; k < n; ++k)
        if (trial.order[k] < members.size()) {
            slotOf[trial.order[k]] = k;
            smallest = std::min(smallest, members[trial.order[k]]->size());
        }
    // No data would fit behind this offset; the trial's vote counts stay as they were.
    if (smallest <= trial.offset)
        return;
    const join::StripeMap map(trial.blockSize, trial.offset, std::vector<std::int64_t>(n, smallest),
                              *trial.level);
    const std::int64_t b = trial.blockSize;
    int agree = 0, other = 0;
    for (const Vote& vote : trial.continuity->votes(b, ((trial.offset % b) + b) % b)) {
        const std::int64_t into = vote.position - trial.offset;
        if (into < b || into % b != 0 || vote.from == vote.to)
            continue;
        // A vote sits on a block boundary and speaks of the row that ends there: at three blocks
        // into the data, that is row 2. The row after it must exist too, since the next block may
        // lie in it.
        const std::int64_t row = into / b - 1;
        const std::size_t slot = slotOf[vote.from];
        if (slot == n || row + 1 >= map.stripeCount())
            continue;
        const std::optional<std::size_t> index = map.dataIndex(slot, row);
        // A parity block has no place in the volume's order, so nothing is predicted to follow it.
        if (!index)
            continue;
        // A row holds n - 1 data blocks. With four members, indices 0 and 1 are followed in the
        // same row, while index 2 goes on to the first data block of the next.
        const bool sameRow = *index + 2 < n;
        const std::size_t next =
            sameRow ? map.dataMember(row, *index + 1) : map.dataMember(row + 1, 0);
        if (trial.order[next] == vote.to && vote.sameStripe == sameRow)
            ++agree;
        else
            ++other;
    }
    trial.cycleVotes = agree;
    trial.otherVotes = other;
}

std::vector<Anchor> rebuiltAnchors(const std::vector<const MemberSource*>& members,
                                   const std::vector<std::int64_t>& positions)
{
    constexpr std::int64_t Sector = 512;
    constexpr std::size_t MaxRun = 2048; // sectors read at once, 1 MiB
    const std::size_t n = members.size();
    std::vector<Anchor> anchors;
    std::vector<std::vector<std::uint8_t>> bytes(n);
    std::vector<std::uint8_t> rowXor, rebuilt(Sector);
    for (std::size_t i = 0; i < positions.size();) {
        // Sectors next to each other are read in one piece.
        std::size_t j = i + 1;
        // Positions must ascend for runs to form: 0, 512, 1024 and 4096 become one read of 1536
        // bytes and one of 512.
        while (j < positions.size() && j - i < MaxRun && positions[j] == positions[j - 1] + Sector)
            ++j;
        const std::int64_t at = positions[i];
        const auto length = static_cast<std::size_t>(static_cast<std::int64_t>(j - i) * Sector);
        rowXor.resize(length);
        std::vector<const void*> all;
        for (std::size_t m = 0; m < n; ++m) {
            // Zeros do not change an XOR, so a member that ends early simply drops out of the rows
            // past its end.
            bytes[m].assign(length, 0);
            if (at < members[m]->size())
                members[m]->read(
                    at, std::span(bytes[m]).first(static_cast<std::size_t>(std::min<std::int64_t>(
                            static_cast<std::int64_t>(length), members[m]->size() - at))));
            all.push_back(bytes[m].data());
        }
        join::xorOf(all, rowXor.data(), length);
        for (std::size_t sector = 0; sector < length; sector += Sector)
            for (std::size_t m = 0; m < n; ++m) {
                // XORing a member into the row's XOR cancels its own bytes and leaves the XOR of
                // all the others, which is what it should hold under parity. One pass over the row
                // thus serves every member.
                const void* const both[] = {bytes[m].data() + sector, rowXor.data() + sector};
                join::xorOf(both, rebuilt.data(), static_cast<std::size_t>(Sector));
                for (Anchor& anchor :
                     anchorsInSector(rebuilt, m, at + static_cast<std::int64_t>(sector)))
                    anchors.push_back(std::move(anchor));
            }
        i = j;
    }
    return anchors;
}

std::vector<Trial> movedMemberTrials(const std::vector<Trial>& scored,
                                     const std::vector<ParityOrders>& tried,
                                     const std::vector<const MemberSource*>& members,
                                     bool memberMissing)
{
    std::vector<Trial> moved;
    for (const ParityOrders& from : tried) {
        // Only block sizes and votes behind one of the first MovedMembersTrials scored trials are
        // worth the extra orders.
        const bool leads =
            std::any_of(scored.begin(),
                        scored.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(scored.size(), MovedMembersTrials)),
                        [&](const Trial& t) {
                            return t.continuity == from.continuity && t.blockSize == from.blockSize;
                        });
        if (leads)
            addParityOrders(*from.continuity, from.blockSize, from.anchors, members, memberMissing,
                            true, moved);
    }
    // addParityOrders compared the new trials only with each other, so those already scored are
    // taken out here.
    std::erase_if(moved, [&](const Trial& trial) {
        return std::any_of(scored.begin(), scored.end(),
                           [&](const Trial& t) { return sameLayout(t, trial); });
    });
    return moved;
}

} // namespace quill::detect
