/*
 * Runs a layout detection over a set of images and reports it as text or JSON. The whole report is
 * built as one string and then printed on stdout, while progress and failures go to stderr, so a
 * script can parse the output. The JSON has the same top-level keys whatever was decided, with
 * null or an empty array where a value does not apply.
 */
#include "cli/DetectCommand.h"

#include "common/Error.h"
#include "frontend/DetectReport.h"
#include "frontend/Text.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace quill::cli {

std::string detectionJson(const detect::Detection& d)
{
    nlohmann::json out;
    out["found"] = d.found;
    // Depends on the candidates, not on `found`: an undecided detection still reports its best
    // guess, so a reader has to check "found" before using these values.
    const bool haveLayout = !d.candidates.empty();
    out["block_size"] = haveLayout ? nlohmann::json(d.layout.blockSize) : nlohmann::json(nullptr);
    out["offset"] = haveLayout ? nlohmann::json(d.layout.offset) : nlohmann::json(nullptr);
    // A mirror fills in order and level even with no candidates, while block size and offset stay
    // null.
    out["order"] = haveLayout || d.level == detect::Mirrored ? nlohmann::json(d.layout.images)
                                                             : nlohmann::json::array();
    // The level pointer is followed only after haveLayout holds; without candidates it must not be
    // touched.
    const bool named = haveLayout && !d.layout.level->layoutName.empty();
    out["level"] = haveLayout || d.level == detect::Mirrored ? nlohmann::json(d.level)
                                                             : nlohmann::json(nullptr);
    out["layout"] = named ? nlohmann::json(std::string(d.layout.level->layoutName))
                          : nlohmann::json(nullptr);
    out["missing"] = haveLayout && d.layout.missing ? nlohmann::json(*d.layout.missing)
                                                    : nlohmann::json(nullptr);
    out["stale"] = haveLayout && d.stale ? nlohmann::json(*d.stale) : nlohmann::json(nullptr);
    out["confidence"] = d.confidence;
    out["evidence"] = d.evidence;
    out["reason"] = d.reason;
    out["command"] =
        d.found ? nlohmann::json(frontend::joinCommand(d.layout)) : nlohmann::json(nullptr);
    nlohmann::json candidates = nlohmann::json::array();
    // Index 0 is the layout reported above, so `<=` lets through that one plus up to RunnersUp
    // others.
    for (std::size_t i = 0; i < d.candidates.size() && i <= frontend::RunnersUp; ++i) {
        const detect::Candidate& c = d.candidates[i];
        const join::Level& level = *c.layout.level;
        candidates.push_back({{"level", level.mdLevel},
                              {"layout", level.layoutName.empty()
                                             ? nlohmann::json(nullptr)
                                             : nlohmann::json(std::string(level.layoutName))},
                              {"block_size", c.layout.blockSize},
                              {"offset", c.layout.offset},
                              {"order", c.layout.images},
                              {"missing", c.layout.missing ? nlohmann::json(*c.layout.missing)
                                                           : nlohmann::json(nullptr)},
                              {"score", c.score}});
    }
    out["candidates"] = std::move(candidates);
    // Paths that are not UTF-8 must not stop the report.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int runDetect(const std::vector<std::string>& images, bool json)
{
    detect::Detection detection;
    try {
        detection = frontend::detectWithProgress(images, stderr, true, "quillomere-join");
    } catch (const Error& e) {
        std::fprintf(stderr, "quillomere-join: %s\n", frontend::failureText(e).c_str());
        return 1;
    }
    // Reached for an undecided detection too: its report still goes to stdout, and only the exit
    // code differs.
    const std::string report = json ? detectionJson(detection) : frontend::detectionText(detection);
    std::fputs(report.c_str(), stdout);
    return detection.found ? 0 : frontend::UndecidedExit;
}

} // namespace quill::cli
