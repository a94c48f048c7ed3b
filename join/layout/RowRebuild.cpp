#include "join/layout/RowRebuild.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quill::join {

namespace {

// Which reason for bytes that cannot be had is named first.
int rank(Lack why)
{
    switch (why) {
    case Lack::Missing:
        return 0;
    case Lack::Read:
        return 1;
    case Lack::Marked:
        break;
    }
    return 2;
}

// The row code's view of the blocks, `from` bytes in.
std::vector<void*> inOrder(std::span<std::byte* const> blocks, std::span<const std::size_t> order,
                           std::int64_t from)
{
    std::vector<void*> row;
    row.reserve(order.size());
    for (const std::size_t member : order) {
        row.push_back(blocks[member] + from);
    }
    return row;
}

// Checks bytes [from, to) of the row; where they disagree, the outcome
// says so, and names the member the code blames, if every piece that
// disagrees blames the same one.
void check(const RowCode& code, std::span<std::byte* const> blocks,
           std::span<const std::size_t> order, RowWeights weights, std::int64_t from,
           std::int64_t to, RowOutcome& outcome)
{
    const std::vector<void*> row = inOrder(blocks, order, from);
    const std::vector<const void*> view(row.begin(), row.end());
    const auto count = static_cast<std::size_t>(to - from);
    if (code.check(view, count, weights)) {
        return;
    }
    const std::optional<std::size_t> index = code.blame(view, count, weights);
    const std::optional<std::size_t> member =
        index ? std::optional<std::size_t>(order[*index]) : std::nullopt;
    outcome.blamed = !outcome.mismatch || outcome.blamed == member ? member : std::nullopt;
    outcome.mismatch = true;
}

} // namespace

RowOutcome workOutRow(const RowCode& code, std::span<std::byte* const> blocks,
                      std::span<const std::size_t> order, const std::vector<bool>& data,
                      RowWeights weights, std::int64_t length, std::vector<std::vector<LackingArea>> lacking,
                      bool checkRow, bool memberMissing, bool stopAtLoss)
{
    RowOutcome outcome;
    const std::size_t members = blocks.size();
    const bool anyLacking = std::any_of(lacking.begin(), lacking.end(),
                                        [](const auto& areas) { return !areas.empty(); });
    if (!anyLacking) {
        if (checkRow) {
            check(code, blocks, order, weights, 0, length, outcome);
        }
        return outcome;
    }
    // Cut the row where any member's areas begin or end; each piece has
    // one set of members that cannot give their bytes.
    std::vector<std::int64_t> cuts{0, length};
    for (const std::vector<LackingArea>& areas : lacking) {
        for (const LackingArea& area : areas) {
            cuts.push_back(area.begin);
            cuts.push_back(area.end);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Each member's areas in order, walked along with the pieces: a mapfile
    // of many small areas puts thousands in one block, and looking through
    // all of them for every piece took the join seconds a block.
    for (std::vector<LackingArea>& areas : lacking) {
        std::stable_sort(areas.begin(), areas.end(),
                         [](const LackingArea& a, const LackingArea& b) { return a.begin < b.begin; });
    }
    std::vector<std::size_t> passed(members, 0);
    std::vector<std::pair<std::size_t, Lack>> lack;
    std::vector<std::size_t> lostAt; // in the code's order
    bool blameless = false;
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        const std::int64_t from = cuts[c];
        const std::int64_t to = cuts[c + 1];
        lack.clear();
        for (std::size_t member = 0; member < members; ++member) {
            const std::vector<LackingArea>& areas = lacking[member];
            std::size_t& first = passed[member];
            while (first < areas.size() && areas[first].end <= from) {
                ++first;
            }
            // The piece lies wholly inside or outside every area; where
            // several hold it, the member missing says most, then a read
            // that failed, then its mapfile.
            const LackingArea* holding = nullptr;
            for (std::size_t i = first; i < areas.size() && areas[i].begin <= from; ++i) {
                if (to <= areas[i].end && (holding == nullptr || rank(areas[i].why) < rank(holding->why))) {
                    holding = &areas[i];
                }
            }
            if (holding != nullptr) {
                lack.emplace_back(member, holding->why);
            }
        }
        if (lack.empty()) {
            if (checkRow && !memberMissing) {
                check(code, blocks, order, weights, from, to, outcome);
            }
            continue;
        }
        if (lack.size() <= code.canRebuild(order.size())) {
            lostAt.clear();
            for (const auto& [member, why] : lack) {
                lostAt.push_back(static_cast<std::size_t>(
                    std::find(order.begin(), order.end(), member) - order.begin()));
            }
            code.rebuild(inOrder(blocks, order, from), lostAt, static_cast<std::size_t>(to - from),
                         weights);
            for (const auto& [member, why] : lack) {
                if (why != Lack::Missing && data[member]) {
                    outcome.rebuilt.push_back(RowArea{member, from, to, why});
                }
            }
            // A code that could have rebuilt more still checks what it
            // rebuilt from (P+Q with one block lost); the block rebuilt then
            // takes in a stale one's difference, so none is blamed.
            if (checkRow && lack.size() < code.canRebuild(order.size())) {
                const std::vector<void*> row = inOrder(blocks, order, from);
                const std::vector<const void*> view(row.begin(), row.end());
                if (!code.check(view, static_cast<std::size_t>(to - from), weights)) {
                    outcome.mismatch = true;
                    blameless = true;
                }
            }
            continue;
        }
        // More blocks of the row lack these bytes than the code rebuilds:
        // the data among them is lost. The one named first is one that was
        // there to read, not the missing member.
        std::stable_sort(lack.begin(), lack.end(), [](const auto& a, const auto& b) {
            return (a.second == Lack::Missing) < (b.second == Lack::Missing);
        });
        if (!outcome.firstLost) {
            outcome.firstLost = RowArea{lack.front().first, from, to, lack.front().second};
            if (stopAtLoss) {
                return outcome;
            }
        }
        for (const auto& [member, why] : lack) {
            if (data[member]) {
                std::memset(blocks[member] + from, 0, static_cast<std::size_t>(to - from));
                outcome.lost.push_back(RowArea{member, from, to, why});
            }
        }
    }
    if (blameless) {
        outcome.blamed.reset();
    }
    return outcome;
}

} // namespace quill::join
