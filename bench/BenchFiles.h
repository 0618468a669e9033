// The scratch folder of a benchmark run; the file helpers the benchmarks use are the tests'
// (TestSupport.h), made available here under the benchmarks' namespace.
#pragma once

#include "TestSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sonavire::bench {

using test::DataFile;
using test::MakeFolder;
using test::ReadFile;
using test::RemoveTree;
using test::TTempDir;
using test::WriteFile;

// The scratch folder of this run; main owns it and sets it before any benchmark runs.
const TTempDir& Scratch();
void SetScratch(const TTempDir* scratch);

// How many lines a search of `root` lists (FindMusic with the window's mask).
std::int64_t SearchMusic(const std::string& root);

// Each file opened, its first `bytes` read, closed: the bytes read in all; -1 when a file could
// not be opened or read. The least a search that sniffs each file must do.
std::int64_t ReadFirstBytes(const std::vector<std::string>& files, std::size_t bytes);

// Pseudo-random numbers that are the same every run (splitmix64): the generated caches.
class TRandom {
public:
    explicit TRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A number in [low, high].
    std::int64_t Between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(high - low + 1));
    }
    bool OneIn(int n) { return Next() % static_cast<std::uint64_t>(n) == 0; }
    std::string Bytes(std::size_t count) {
        std::string out(count, '\0');
        for (std::size_t i = 0; i < count; i += 8) {
            const std::uint64_t v = Next();
            for (std::size_t j = 0; j < 8 && i + j < count; ++j) {
                out[i + j] = static_cast<char>(v >> (8 * j));
            }
        }
        return out;
    }
    std::string Hex(std::size_t digits, bool upper) {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string out;
        while (out.size() < digits) {
            out.push_back(set[Next() & 15]);
        }
        return out;
    }

private:
    std::uint64_t state_;
};

// The body sizes of a browser cache: mostly small images, scripts and styles, some larger.
inline std::int64_t BodySize(TRandom& rng) {
    const std::uint64_t bucket = rng.Next() % 100;
    if (bucket < 50) {
        return rng.Between(1024, 8 * 1024);
    }
    if (bucket < 85) {
        return rng.Between(8 * 1024, 48 * 1024);
    }
    if (bucket < 97) {
        return rng.Between(48 * 1024, 160 * 1024);
    }
    return rng.Between(160 * 1024, 400 * 1024);
}

} // namespace sonavire::bench
