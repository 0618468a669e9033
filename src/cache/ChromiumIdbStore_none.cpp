// A build without LevelDB reads no IndexedDB stores: every one is reported as such.
#include "cache/ChromiumIdbStore.h"

namespace sonavire {

TIdbStoreRead ReadIdbStore(const std::string&) {
    return {TIdbStoreStatus::Unsupported,
            "this build reads no IndexedDB stores (it has no LevelDB)", nullptr};
}

std::string IdbStoreStamp(const std::string&) {
    return {};
}

void ForgetIdbStores() {}

} // namespace sonavire
