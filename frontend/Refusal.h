#pragma once

#include "join/Layout.h"

#include <string>

namespace quill::frontend {

// Why a layout whose stripes are `map` gives nothing to join, serve or
// mount, or empty when it gives something: a first member with nothing after
// the offset has no stripe at all. `firstName` is the first member as the
// user gave it.
std::string nothingToJoin(const join::StripeMap& map, const std::string& firstName);

} // namespace quill::frontend
