// SHA-256 (FIPS 180-4) in C++, for work that calls the hash thousands of
// times on short inputs, such as a key stretch: through hashlib each call
// costs far more in the interpreter than in the hash itself, and C++ runs
// without the GIL.  Hashing of Python data elsewhere stays with hashlib.
//
// The textbook form: a 64-byte block buffer, the eight-word state, the
// 64-round compression with the message schedule computed in place.  On x86
// processors with the SHA extensions the compression runs on them instead
// (Intel's published instruction sequence), several times faster; both forms
// are held against hashlib by the tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VKIT_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vkit {

namespace detail {

inline constexpr uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One 64-byte block into the state, as the standard writes it.
inline void sha256_compress(uint32_t* state, const unsigned char* block) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32_t(block[4 * t]) << 24) | (uint32_t(block[4 * t + 1]) << 16) |
               (uint32_t(block[4 * t + 2]) << 8) | uint32_t(block[4 * t + 3]);
    for (int t = 16; t < 64; ++t) {
        uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + S1 + ch + SHA256_K[t] + w[t];
        uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = S0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#ifdef VKIT_SHA256_X86
// SHA extensions need SSSE3 and SSE4.1 besides (byte shuffles, blends).
inline bool cpu_has_sha() {
    static const bool has = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
            return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
    }();
    return has;
}

// The same compression on the SHA instructions.  They keep the state as two
// registers, ABEF and CDGH; each sha256rnds2 does two rounds, each group of
// four schedule words comes from the four before it by sha256msg1/msg2.
__attribute__((target("sha,sse4.1,ssse3"))) inline void sha256_compress_x86(uint32_t* state,
                                                                          const unsigned char* block) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i badc = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(badc, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, badc, 0xF0);
    const __m128i abef_start = abef, cdgh_start = cdgh;

    __m128i w[16];  // schedule words 4i..4i+3 in w[i]
    for (int i = 0; i < 16; ++i) {
        if (i < 4) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_swap);
        } else {
            __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w[i - 4], w[i - 3]),
                                            _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
            w[i] = _mm_sha256msg2_epu32(partial, w[i - 1]);
        }
        __m128i wk = _mm_add_epi32(w[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * i)));
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }

    abef = _mm_add_epi32(abef, abef_start);
    cdgh = _mm_add_epi32(cdgh, cdgh_start);
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#else
inline bool cpu_has_sha() { return false; }
#endif

}  // namespace detail

class Sha256 {
public:
    static constexpr size_t DIGEST_SIZE = 32;
    static constexpr size_t BLOCK_SIZE = 64;
    using Digest = std::array<unsigned char, DIGEST_SIZE>;

    // `cpu_extensions`: use the processor's SHA instructions where it has them.
    explicit Sha256(bool cpu_extensions = true) : cpu_extensions_(cpu_extensions && detail::cpu_has_sha()) { reset(); }

    // Back to the state of a fresh object, so a loop can reuse one.
    void reset() {
        state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        buffered_ = 0;
        length_ = 0;
    }

    Sha256& update(const void* data, size_t size) {
        if (size == 0)  // `data` may then be null, which memcpy must not see
            return *this;
        const unsigned char* in = static_cast<const unsigned char*>(data);
        length_ += size;
        if (buffered_ > 0) {
            size_t take = std::min(size, BLOCK_SIZE - buffered_);
            std::memcpy(buffer_.data() + buffered_, in, take);
            buffered_ += take;
            in += take;
            size -= take;
            if (buffered_ < BLOCK_SIZE)
                return *this;
            compress(buffer_.data());
            buffered_ = 0;
        }
        for (; size >= BLOCK_SIZE; in += BLOCK_SIZE, size -= BLOCK_SIZE)
            compress(in);
        std::memcpy(buffer_.data(), in, size);
        buffered_ = size;
        return *this;
    }

    Sha256& update(std::string_view data) { return update(data.data(), data.size()); }

    // The digest of everything given since the last reset; the object is
    // reset afterwards.
    Digest finish() {
        // The padding: one 1 bit, zeros up to 56 bytes into a block, then the
        // message length in bits, big-endian.
        uint64_t bits = length_ * 8;
        buffer_[buffered_++] = 0x80;
        if (buffered_ > BLOCK_SIZE - 8) {
            std::memset(buffer_.data() + buffered_, 0, BLOCK_SIZE - buffered_);
            compress(buffer_.data());
            buffered_ = 0;
        }
        std::memset(buffer_.data() + buffered_, 0, BLOCK_SIZE - 8 - buffered_);
        for (int i = 0; i < 8; ++i)
            buffer_[BLOCK_SIZE - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
        compress(buffer_.data());

        Digest out;
        for (size_t i = 0; i < 8; ++i)
            for (size_t j = 0; j < 4; ++j)
                out[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
        reset();
        return out;
    }

private:
    void compress(const unsigned char* block) {
#ifdef VKIT_SHA256_X86
        if (cpu_extensions_) {
            detail::sha256_compress_x86(state_.data(), block);
            return;
        }
#endif
        detail::sha256_compress(state_.data(), block);
    }

    std::array<uint32_t, 8> state_;
    std::array<unsigned char, BLOCK_SIZE> buffer_;
    size_t buffered_;
    uint64_t length_;
    bool cpu_extensions_;
};

// The digest of `data` in one call.
inline Sha256::Digest sha256(std::string_view data, bool cpu_extensions = true) {
    return Sha256(cpu_extensions).update(data).finish();
}

}  // namespace vkit
