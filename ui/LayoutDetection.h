#pragma once

#include "common/Error.h"
#include "detect/Detect.h"

#include <QString>

#include <functional>

#include <optional>
#include <string>
#include <vector>

class QWidget;

// The window's use of the layout detection: running it without freezing the
// window, and saying in plain words what it found.
namespace quill::ui {

// The detection as the window runs it; tests put their own in.
using LayoutDetector = std::function<detect::Detection(const std::vector<std::string>& paths,
                                                       const detect::Progress& progress)>;

// Runs `detector` (detectLayoutOrWithOneLost by default) on `paths` on a helper thread,
// with the busy cursor shown. Once it has taken a second a progress dialog
// shows, whose Cancel stops it at its next progress report; nullopt then, as
// after an Escape before the dialog shows or a close of the main window. The
// window takes no other input meanwhile. A failed read throws as
// detectLayout does.
std::optional<detect::Detection> detectWithProgress(QWidget* parent,
                                                    const std::vector<std::string>& paths,
                                                    const LayoutDetector& detector = {});

// Index in the window's block list of `blockSize`, or -1 when it is not one
// of the 13.
int blockIndexOf(std::int64_t blockSize);

// How the window names a block size: "64 кб", "512 байт", "3584 байт".
QString blockSizeText(std::int64_t blockSize);

// The images in reading order, one a line: "1. /path/a.img".
QString orderText(const join::Layout& layout);

// What the window says of a layout that is not striped alone: parity, a
// member lost; empty for a striped one.
QString levelText(const join::Layout& layout);

// What the detection found, for the user: the order, the block size, the
// confidence and the evidence, and for a layout beyond the block list and
// the plain order what OK joins; for nothing decided, the reason and the
// best candidate, not to be trusted.
enum class DetectionVerdict { Usable, Undecided };
DetectionVerdict verdictOf(const detect::Detection& detection);
QString describeDetection(const detect::Detection& detection);

// What the window says when the detection could not read a member: that
// nothing was found, which file and why, and that nothing was written.
QString detectionErrorText(const Error& error);

} // namespace quill::ui
