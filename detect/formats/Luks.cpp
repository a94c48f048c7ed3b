#include "detect/Format.h"

namespace quill::detect {
namespace {

// An encrypted volume: its header says where it starts, and nothing behind
// it can be checked.
void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (hasText(s, 0, "LUKS\xba\xbe"))
        found.push_back({"LUKS header", 0, 4});
}

bool check(Check& c, std::int64_t base)
{
    if (!hasText(c.v.read(base, 6), 0, "LUKS\xba\xbe"))
        return false;
    c.out.evidence.push_back("LUKS header at " + c.v.placeText(base));
    return true;
}

} // namespace

extern const Format LuksFormat{"LUKS", false, anchors, check};

} // namespace quill::detect
