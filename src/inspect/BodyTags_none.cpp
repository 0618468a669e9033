// Tags from bodies in a build without TagLib (the Windows cross build): no format has a tag
// reader, so callers fall back to the name the body's URL gives.
#include "inspect/BodyTags.h"

namespace sonavire {

bool ReadBodyTags(TBodyReader& /*body*/, TAudioFormat /*format*/, TMusicTags& /*tags*/) {
    return false;
}

} // namespace sonavire
