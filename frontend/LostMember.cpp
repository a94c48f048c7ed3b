#include "frontend/LostMember.h"

#include "join/Layout.h"

#include <algorithm>

namespace quill::frontend {

detect::Detection detectLayoutOrWithOneLost(const std::vector<std::string>& paths,
                                            const detect::Progress& progress)
{
    const bool lostGiven =
        std::find(paths.begin(), paths.end(), join::MissingMember) != paths.end();
    // A parity array has at least three members; two images and a lost one
    // make the smallest.
    const bool mayTryLost = !lostGiven && paths.size() + 1 >= join::levelsOf(5).front()->fewestMembers;
    const auto part = [&progress](double from, double share) {
        return [&progress, from, share](const std::string& stage, double fraction) {
            if (progress)
                progress(stage, from + share * fraction);
        };
    };
    detect::Detection all = detect::detectLayout(paths, part(0, mayTryLost ? 0.5 : 1));
    // Copies of one volume are an answer too: nothing is lost there.
    if (all.found || !mayTryLost || all.level == detect::Mirrored ||
        all.level == detect::FarCopied) {
        // A refusal may come before the detection's own end.
        if (progress)
            progress("done", 1);
        return all;
    }
    std::vector<std::string> withLost = paths;
    withLost.emplace_back(join::MissingMember);
    detect::Detection lost = detect::detectLayout(withLost, part(0.5, 0.5));
    // A refusal may come before the detection's own end.
    if (progress)
        progress("done", 1);
    // Without a layout either way, the reason is the images' own.
    return lost.found ? lost : all;
}

} // namespace quill::frontend
