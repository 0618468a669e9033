// DispatchChanges on arbitrary bytes: the input as it stands (any length) and a copy padded
// with zeros or cut to one full batch. The first byte chooses whether the watcher is active and
// which directory the names are joined to.
#include "FuzzSupport.h"
#include "watch/ChangeRecords.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace sonavire;

struct TTally {
    std::size_t Events = 0;
    std::size_t Bytes = 0;
};

void Dispatch(std::span<const std::uint8_t> batch, std::string_view directory, bool active) {
    TTally tally;
    const TFileDealMethod callback = [&](TFileOperation op, const std::string& fileName1,
                                         const std::string& fileName2) {
        SONAVIRE_FUZZ_CHECK(op >= opAdded && op <= opRenamed);
        // Only a rename has a second name.
        SONAVIRE_FUZZ_CHECK(op == opRenamed || fileName2.empty());
        SONAVIRE_FUZZ_CHECK(fileName1.empty() || fileName1.starts_with(directory));
        SONAVIRE_FUZZ_CHECK(fileName2.empty() || fileName2.starts_with(directory));
        ++tally.Events;
        for (char c : fileName1) {
            tally.Bytes += static_cast<unsigned char>(c);
        }
        for (char c : fileName2) {
            tally.Bytes += static_cast<unsigned char>(c);
        }
    };
    DispatchChanges(batch, directory, active, callback);
    SONAVIRE_FUZZ_CHECK(active || tally.Events == 0);
    // Each event needs a record of at least its 12-byte header.
    SONAVIRE_FUZZ_CHECK(tally.Events <= batch.size() / 12);
    DispatchChanges(batch, directory, active, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const bool active = (flags & 1) == 0;
    const std::string_view directory = (flags & 2) == 0 ? "/home/u/.cache/browser/" : "";
    // The rest as it stands: libFuzzer's buffer is exactly this long, so any read past the end
    // is caught by the address sanitizer.
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    Dispatch(rest, directory, active);

    // The same bytes as one full batch, the way the watcher hands them over.
    std::vector<std::uint8_t> batch(kChangeBatchSize, 0);
    std::copy_n(rest.begin(), std::min(rest.size(), batch.size()), batch.begin());
    Dispatch(batch, directory, active);
    return 0;
}
