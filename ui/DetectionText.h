#pragma once

#include <QString>

#include <string>

// The window's Russian for what the detection says in English (its evidence
// lines and its reasons, which the command line shows as they are). Each
// sentence the detection writes has its Russian here, numbers, places and
// names carried over; a sentence without one is shown as it came, so that
// nothing the detection found is lost.
namespace quill::ui {

// One evidence line: "ext superblock at offset 1024 of a.img" becomes
// "суперблок ext: смещение 1024 в a.img".
QString russianEvidence(const std::string& line);

// The reason nothing was decided: its parts, joined with "; ", each in
// Russian.
QString russianReason(const std::string& reason);

// Whether `text` (an evidence line or a reason) has its Russian here, every
// part of it; for tests that keep this table in step with the detection.
bool hasRussianText(const std::string& text);

} // namespace quill::ui
