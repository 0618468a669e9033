#include "cache/Crc32.h"

#include <algorithm>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SONAVIRE_CRC32_CLMUL 1
#endif

namespace sonavire {
namespace {

std::uint32_t ZlibCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    uLong value = crc;
    while (size > 0) {
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        value = crc32(value, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return static_cast<std::uint32_t>(value);
}

#ifdef SONAVIRE_CRC32_CLMUL
#define SONAVIRE_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

SONAVIRE_CLMUL_TARGET inline __m128i Load(const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `into` carried 128 bits further by the factors in `k` (low half: x^(n+32), high: x^(n-32)
// mod P, bit-reflected), with the next 128 bits of data added.
SONAVIRE_CLMUL_TARGET inline __m128i Fold(__m128i into, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(into, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(into, k, 0x11), low), next);
}

// The bytes left after the lanes are folded into `x1` (a multiple of 16), then the reduction
// from 128 bits to 64, to 32 and Barrett's to the CRC.
SONAVIRE_CLMUL_TARGET inline std::uint32_t FinishCrc32(__m128i x1, const unsigned char* data,
                                                       std::size_t size) {
    // Folding by one lane, 64 bits to 32, and P with its Barrett quotient.
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    for (; size >= 16; data += 16, size -= 16) {
        x1 = Fold(x1, k3k4, Load(data));
    }
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00),
                       _mm_srli_si128(x1, 4));
    __m128i reduced = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    reduced = _mm_clmulepi64_si128(_mm_and_si128(reduced, mask32), poly, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, reduced), 1));
}

// The same CRC-32 by carry-less multiplication (Intel, "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction", 2009): four 128-bit lanes folded over 64 bytes at a
// time, then folded into one and reduced. The constants are x^(D+32) and x^(D-32) mod P for a
// fold over D bits, bit-reflected and shifted left by one, P being 0x04C11DB7. `crc` is the
// inverted running value (as the algorithm takes it); `size` a multiple of 16, at least 64.
SONAVIRE_CLMUL_TARGET std::uint32_t FoldCrc32(std::uint32_t crc, const unsigned char* data,
                                              std::size_t size) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4); // D = 512
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0); // D = 128
    __m128i x1 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = Load(data + 16);
    __m128i x3 = Load(data + 32);
    __m128i x4 = Load(data + 48);
    data += 64;
    size -= 64;
    for (; size >= 64; data += 64, size -= 64) {
        x1 = Fold(x1, k1k2, Load(data));
        x2 = Fold(x2, k1k2, Load(data + 16));
        x3 = Fold(x3, k1k2, Load(data + 32));
        x4 = Fold(x4, k1k2, Load(data + 48));
    }
    return FinishCrc32(Fold(Fold(Fold(x1, k3k4, x2), k3k4, x3), k3k4, x4), data, size);
}

#define SONAVIRE_WIDE_CLMUL_TARGET                                                                 \
    __attribute__((target("pclmul,sse4.1,avx512f,avx512vl,vpclmulqdq")))

SONAVIRE_WIDE_CLMUL_TARGET inline __m512i WideLoad(const unsigned char* at) {
    return _mm512_loadu_si512(at);
}

SONAVIRE_WIDE_CLMUL_TARGET inline __m512i WideFold(__m512i into, __m512i k, __m512i next) {
    const __m512i low = _mm512_clmulepi64_epi128(into, k, 0x00);
    const __m512i high = _mm512_clmulepi64_epi128(into, k, 0x11);
    return _mm512_ternarylogic_epi64(low, high, next, 0x96); // low ^ high ^ next
}

// As FoldCrc32 with 512-bit registers, four of them over 256 bytes at a time, where the
// processor has them: some four times as fast again. `size` a multiple of 16, at least 256.
SONAVIRE_WIDE_CLMUL_TARGET std::uint32_t WideFoldCrc32(std::uint32_t crc, const unsigned char* data,
                                                       std::size_t size) {
    const __m512i k2048 = _mm512_set_epi64(0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a,
                                           0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a);
    const __m512i k512 = _mm512_set_epi64(0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4,
                                          0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4);
    __m512i x1 = _mm512_xor_si512(WideLoad(data),
                                  _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m512i x2 = WideLoad(data + 64);
    __m512i x3 = WideLoad(data + 128);
    __m512i x4 = WideLoad(data + 192);
    data += 256;
    size -= 256;
    for (; size >= 256; data += 256, size -= 256) {
        x1 = WideFold(x1, k2048, WideLoad(data));
        x2 = WideFold(x2, k2048, WideLoad(data + 64));
        x3 = WideFold(x3, k2048, WideLoad(data + 128));
        x4 = WideFold(x4, k2048, WideLoad(data + 192));
    }
    x1 = WideFold(WideFold(WideFold(x1, k512, x2), k512, x3), k512, x4);
    for (; size >= 64; data += 64, size -= 64) {
        x1 = WideFold(x1, k512, WideLoad(data));
    }
    // The four lanes into the last: by 384, 256 and 128 bits.
    const __m512i kLanes = _mm512_set_epi64(0, 0, 0x00ccaa009e, 0x01751997d0, 0x015a546366,
                                            0x00f1da05aa, 0x0174359406, 0x003db1ecdc);
    const __m512i folded = _mm512_xor_si512(_mm512_clmulepi64_epi128(x1, kLanes, 0x00),
                                            _mm512_clmulepi64_epi128(x1, kLanes, 0x11));
    // Through memory: GCC 12's lane extractions warn of an uninitialised operand of their own.
    alignas(64) unsigned char lanes[64];
    alignas(64) unsigned char last[64];
    _mm512_store_si512(lanes, folded);
    _mm512_store_si512(last, x1);
    const __m128i x = _mm_xor_si128(_mm_xor_si128(Load(lanes), Load(lanes + 16)),
                                    _mm_xor_si128(Load(lanes + 32), Load(last + 48)));
    return FinishCrc32(x, data, size);
}

// Which of the folds the processor can run: 0 none, 1 FoldCrc32, 2 WideFoldCrc32 too.
int ClmulLevel() {
    static const int level = [] {
        if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1")) {
            return 0;
        }
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                       __builtin_cpu_supports("vpclmulqdq")
                   ? 2
                   : 1;
    }();
    return level;
}
#endif

} // namespace

bool Crc32Available() {
    return true;
}

std::uint32_t UpdateCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
#ifdef SONAVIRE_CRC32_CLMUL
    if (size >= 64 && ClmulLevel() > 0) {
        const std::size_t folded = size & ~static_cast<std::size_t>(15);
        crc = ~(folded >= 256 && ClmulLevel() > 1 ? WideFoldCrc32(~crc, data, folded)
                                                  : FoldCrc32(~crc, data, folded));
        data += folded;
        size -= folded;
    }
#endif
    return ZlibCrc32(crc, data, size);
}

} // namespace sonavire
