#include "BenchFiles.h"

#include <stdexcept>

namespace sonavire::bench {
namespace {

const TTempDir* gScratch = nullptr;

} // namespace

const TTempDir& Scratch() {
    if (gScratch == nullptr) {
        throw std::logic_error("no scratch folder set");
    }
    return *gScratch;
}

void SetScratch(const TTempDir* scratch) {
    gScratch = scratch;
}

} // namespace sonavire::bench
