// A build without snappy decodes no snappy block: each is reported as such.
#include "cache/Snappy.h"

namespace sonavire {

bool SnappyAvailable() {
    return false;
}

bool SnappyUncompress(std::string_view, std::string& out, std::size_t, std::string& error) {
    out.clear();
    error = "this build reads no snappy-compressed bytes (it has no snappy)";
    return false;
}

} // namespace sonavire
