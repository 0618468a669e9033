// A container watch started for a test: every music judgement it hands over, by its list path.
#pragma once

#include "watch/CacheJudge.h"
#include "watch/ContainerWatch.h"

#include <chrono>
#include <string>
#include <vector>

namespace sonavire::test {

// Starts `watch` over `folder`, looking at its containers every `interval`; the list path of
// each music judgement it hands over is appended to `found`, which must outlive the watch.
inline void StartListing(TContainerWatch& watch, const std::string& folder,
                         std::vector<std::string>& found, std::chrono::milliseconds interval) {
    watch.Start(
        folder,
        [&found](const std::vector<TEntryJudgement>& music) {
            for (const TEntryJudgement& judgement : music) {
                found.push_back(judgement.ListPath);
            }
        },
        [](const std::string&, bool, const std::string&) {}, interval);
}

} // namespace sonavire::test
