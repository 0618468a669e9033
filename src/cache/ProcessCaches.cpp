/*
 * Keeps a list of clear functions, each paired with the cache it acts on, so that one call can
 * empty them all. Caches are removed by address, and one mutex guards the list in every operation.
 */
#include "cache/ProcessCaches.h"

#include <vector>

namespace sonavire {
namespace {

struct TRegistry {
    std::mutex Lock;
    std::vector<std::pair<void (*)(void*), void*>> Caches;
};

TRegistry& Registry() {
    // Made on first use, so a static cache can register while it is constructed, and the registry
    // is then destroyed after it.
    static TRegistry registry;
    return registry;
}

} // namespace

namespace detail {

void RegisterProcessCache(void (*clear)(void* cache), void* cache) {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> hold(registry.Lock);
    registry.Caches.emplace_back(clear, cache);
}

void UnregisterProcessCache(void* cache) {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> hold(registry.Lock);
    std::erase_if(registry.Caches, [&](const auto& known) { return known.second == cache; });
}

} // namespace detail

void ForgetProcessCaches() {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> hold(registry.Lock);
    // The lock is held throughout, so no cache can unregister and go away while it is being
    // cleared.
    for (const auto& [clear, cache] : registry.Caches) {
        clear(cache);
    }
}

} // namespace sonavire
