#pragma once

#include "detect/Detect.h"
#include "join/Join.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QWidget;

// A word before a join that will not do what the user thinks: the images'
// data show another order or block size with high confidence, or members of
// different lengths leave ranges of the output to zeros.
namespace quill::ui {

// How long the check may hold Start up; a detection not done by then is
// dropped and the join goes on unasked (frontend::detectWithin).
inline constexpr std::chrono::milliseconds StartCheckTime{1000};

// The question's text, or an empty one when there is nothing to ask: the
// detected layout when it contradicts the listed one with high confidence
// (frontend::contradicts), and the ranges of the output that zeros fill
// where members are shorter than the first.
QString startQuestion(const join::JoinPlan& plan, const std::optional<detect::Detection>& found);

// Thrown from the check to end Start before anything is written.
struct StartDeclined {};
// Thrown from the check for a join with the detected layout instead.
struct StartWithLayout {
    join::Layout layout;
};

// Asks before the join when startQuestion() has something to say. Answers:
// join as listed (returns), join with the layout found (throws
// StartWithLayout; offered only when the window can join it), go back
// (throws StartDeclined). `detect` stands in for detectWithin in tests.
using Detector = std::function<std::optional<detect::Detection>(const std::vector<std::string>&)>;
void askBeforeJoin(QWidget* parent, const join::JoinPlan& plan, const Detector& detect);

} // namespace quill::ui
