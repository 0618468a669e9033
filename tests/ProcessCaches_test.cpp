// The one store the process keeps what it read of cache folders in: its bound, its order, its
// freshness and the forgetting of every cache at once.
#include "cache/ProcessCaches.h"
#include "util/zepText.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sonavire {
namespace {

constexpr TCachePolicy kTwoFolders{"test", 2, std::chrono::milliseconds(50)};

std::vector<std::string> Kept(TFolderCache<int>& cache, const std::vector<std::string>& folders) {
    std::vector<std::string> kept;
    for (const std::string& folder : folders) {
        if (cache.IfKept(folder, [](const auto&) {})) {
            kept.push_back(folder);
        }
    }
    return kept;
}

TEST(ProcessCaches, KeepsTheMostRecentlyUsedFoldersAsThePolicySays) {
    TFolderCache<int> cache(kTwoFolders);
    cache.With(IncludeTrailingPathDelimiter("/a"), [](auto& slot) { slot.Value = 1; });
    cache.With("/b", [](auto& slot) { slot.Value = 2; });
    // "/a" is used again, so "/b" is the least recent when a third folder comes.
    EXPECT_EQ(cache.With("/a", [](auto& slot) { return slot.Value; }), 1);
    cache.With(IncludeTrailingPathDelimiter("/c"), [](auto& slot) { slot.Value = 3; });
    EXPECT_EQ(Kept(cache, {"/a", "/b", "/c"}), (std::vector<std::string>{"/a", "/c"}));
    // A folder that is not kept comes back empty.
    EXPECT_EQ(cache.With(IncludeTrailingPathDelimiter("/b"), [](auto& slot) { return slot.Value; }),
              0);
}

TEST(ProcessCaches, AValueIsFreshForThePolicysTimeAfterItWasStamped) {
    TFolderCache<int> cache(kTwoFolders);
    bool fresh = true;
    cache.With("/a", [&](auto& slot) {
        fresh = slot.FreshAt(std::chrono::steady_clock::now(), kTwoFolders);
    });
    EXPECT_FALSE(fresh); // never stamped
    const auto stamped = std::chrono::steady_clock::now();
    cache.With("/a", [&](auto& slot) { slot.Stamped = stamped; });
    cache.IfKept("/a", [&](const auto& slot) {
        EXPECT_TRUE(slot.FreshAt(stamped + std::chrono::milliseconds(49), kTwoFolders));
        EXPECT_FALSE(slot.FreshAt(stamped + std::chrono::milliseconds(50), kTwoFolders));
    });
}

TEST(ProcessCaches, ForgettingDropsWhatEveryCacheKeeps) {
    TFolderCache<int> one(kTwoFolders), other(kTwoFolders);
    one.With("/a", [](auto& slot) { slot.Value = 1; });
    other.With("/b", [](auto& slot) { slot.Value = 2; });
    ForgetProcessCaches();
    EXPECT_TRUE(Kept(one, {"/a"}).empty());
    EXPECT_TRUE(Kept(other, {"/b"}).empty());
}

} // namespace
} // namespace sonavire
