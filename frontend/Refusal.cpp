#include "frontend/Refusal.h"

namespace quill::frontend {

std::string nothingToJoin(const join::StripeMap& map, const std::string& firstName)
{
    if (map.stripeCount() > 0)
        return {};
    if (map.level().hasRedundancy())
        return "the shortest member holds no whole row of " + std::to_string(map.blockSize()) +
               "-byte blocks after the offset of " + std::to_string(map.offset()) +
               " bytes: there is nothing to join";
    if (map.offset() > 0)
        return "\"" + firstName + "\" has nothing after the offset of " +
               std::to_string(map.offset()) + " bytes: there is nothing to join";
    return "\"" + firstName + "\", the first image, is empty: there is nothing to join";
}

} // namespace quill::frontend
