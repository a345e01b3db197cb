#include "wide_scan.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

bool WideScanAvailable()
{
    static const bool available = [] {
        // Matters when the first call comes from a static initialiser, before the runtime has
        // detected the processor; repeating it does no harm.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

// The sum of absolute differences against zero adds each group of eight bytes into its own 64-bit
// lane, at most 8 * 255 = 2040 a step, so the lanes have no carries to manage. With size 200, one
// 128-byte round and two 32-byte steps return 192 and leave 8 bytes.
__attribute__((target("avx2"))) std::size_t WideSumBytes(const std::uint8_t* bytes, std::size_t size,
                                                         std::uint64_t* sum)
{
    const __m256i none = _mm256_setzero_si256();
    __m256i sums = none;
    std::size_t i = 0;
    for (; i + 128 <= size; i += 128) {
        const auto* at = reinterpret_cast<const __m256i*>(bytes + i);
        const __m256i a = _mm256_sad_epu8(_mm256_loadu_si256(at), none);
        const __m256i b = _mm256_sad_epu8(_mm256_loadu_si256(at + 1), none);
        const __m256i c = _mm256_sad_epu8(_mm256_loadu_si256(at + 2), none);
        const __m256i d = _mm256_sad_epu8(_mm256_loadu_si256(at + 3), none);
        sums = _mm256_add_epi64(sums, _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d)));
    }
    for (; i + 32 <= size; i += 32)
        sums = _mm256_add_epi64(sums,
                                _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)), none));
    // Folds the four lanes to two, then the two to one.
    const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    *sum += static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
    return i;
}

__attribute__((target("avx2"))) std::size_t WidePlainCheck(const std::uint8_t* bytes, std::size_t size, bool* plain)
{
    // Adding 0x60 moves 0x20..0x7E to 0x80..0xDE, which as signed bytes are exactly those below -33.
    const __m256i shift = _mm256_set1_epi8(0x60);
    // 0xDF is -33 as a signed byte. The compare is strict, so 0x7F, which moves to exactly 0xDF,
    // fails; 0x1F moves to 0x7F and 0x80 to 0xE0, both greater, and fail too.
    const __m256i limit = _mm256_set1_epi8(static_cast<char>(0xDF));
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    // Starts with every bit set, so when no step fits, *plain stays as it was.
    __m256i printable = _mm256_set1_epi8(-1);
    __m256i quoting = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        printable = _mm256_and_si256(printable, _mm256_cmpgt_epi8(limit, _mm256_add_epi8(v, shift)));
        quoting =
            _mm256_or_si256(quoting, _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
    }
    if (_mm256_movemask_epi8(printable) != -1 || _mm256_movemask_epi8(quoting) != 0)
        *plain = false;
    return i;
}

__attribute__((target("ssse3"))) std::size_t WideDecodeThreeByteRun(const std::uint8_t* bytes, std::size_t size,
                                                                    char16_t* out)
{
    // Each character's three bytes into a 32-bit lane, first byte lowest.
    const __m128i gather = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i pack = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i shapeMask = _mm_set1_epi32(0x00C0C0F0); // lead 1110xxxx, trails 10xxxxxx
    const __m128i shape = _mm_set1_epi32(0x008080E0);
    const __m128i smallest = _mm_set1_epi32(0x800);
    const __m128i surrogateMask = _mm_set1_epi32(0xF800);
    const __m128i surrogate = _mm_set1_epi32(0xD800);
    std::size_t i = 0;
    // Reads 16 bytes but uses 12, so the last characters are left even when well-formed: 28 bytes
    // give 24, and 12 bytes give 0.
    for (; i + 16 <= size; i += 12) {
        const __m128i lanes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), gather);
        // E4 B8 AD, for example, gives 0x4000 | 0x0E00 | 0x2D = 0x4E2D.
        const __m128i c =
            _mm_or_si128(_mm_slli_epi32(_mm_and_si128(lanes, _mm_set1_epi32(0x0F)), 12),
                         _mm_or_si128(_mm_srli_epi32(_mm_and_si128(lanes, _mm_set1_epi32(0x3F00)), 2),
                                      _mm_srli_epi32(_mm_and_si128(lanes, _mm_set1_epi32(0x3F0000)), 16)));
        const __m128i good = _mm_andnot_si128(
            _mm_or_si128(_mm_cmplt_epi32(c, smallest), _mm_cmpeq_epi32(_mm_and_si128(c, surrogateMask), surrogate)),
            _mm_cmpeq_epi32(_mm_and_si128(lanes, shapeMask), shape));
        // One bad lane rejects all four before anything is stored, so up to three good characters
        // may be left to the caller.
        if (_mm_movemask_epi8(good) != 0xFFFF)
            break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i / 3), _mm_shuffle_epi8(c, pack));
    }
    return i;
}

// text needs room for one unit per byte taken. Units are written before the flags are known: 0xE4
// becomes 0x00E4, which is no decoding of UTF-8 once *highBit is set.
__attribute__((target("avx2"))) std::size_t WideScanPayload(const std::uint8_t* bytes, std::size_t size, char16_t* text,
                                                            std::uint64_t* sum, bool* highBit, bool* zero)
{
    const __m256i none = _mm256_setzero_si256();
    __m256i sums = none;
    __m256i seen = none;
    __m256i zeros = none;
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(v, none));
        seen = _mm256_or_si256(seen, v);
        zeros = _mm256_or_si256(zeros, _mm256_cmpeq_epi8(v, none));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(text + i), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(text + i + 16),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
    }
    const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    *sum += static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
    // The mask takes the top bit of each byte, and the OR kept that bit from every step.
    if (_mm256_movemask_epi8(seen) != 0)
        *highBit = true;
    if (_mm256_movemask_epi8(zeros) != 0)
        *zero = true;
    return i;
}

#else

bool WideScanAvailable()
{
    return false;
}

std::size_t WideSumBytes(const std::uint8_t*, std::size_t, std::uint64_t*)
{
    return 0;
}

std::size_t WidePlainCheck(const std::uint8_t*, std::size_t, bool*)
{
    return 0;
}

std::size_t WideDecodeThreeByteRun(const std::uint8_t*, std::size_t, char16_t*)
{
    return 0;
}

std::size_t WideScanPayload(const std::uint8_t*, std::size_t, char16_t*, std::uint64_t*, bool*, bool*)
{
    return 0;
}

#endif
