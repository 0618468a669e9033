// A build without snappy reads no compressed IndexedDB values: each is reported as such.
#include "cache/IdbSnappy.h"

namespace sonavire {

bool IdbSnappyAvailable() {
    return false;
}

bool UncompressIdbSnappy(std::string_view, std::string& out, std::size_t, std::string& error) {
    out.clear();
    error = "this build reads no compressed values (it has no snappy)";
    return false;
}

} // namespace sonavire
