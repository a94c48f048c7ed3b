#pragma once

#include "detect/Detect.h"

#include <string>
#include <vector>

namespace quill::frontend {

// The detection for a user who lists the images they have, a dead disk's
// among them or not: when the images make no layout, they are tried again
// with one member lost, which the detection then places among them (its
// entry in the layout's images is the word "missing"). Paths that already
// name a lost member are tried as they are. The progress runs from 0 to 1
// over both tries. Throws what the detection throws.
detect::Detection detectLayoutOrWithOneLost(const std::vector<std::string>& paths,
                                            const detect::Progress& progress);

} // namespace quill::frontend
