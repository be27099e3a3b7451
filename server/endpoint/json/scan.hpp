#pragma once
// Fast scanning of JSON text: the length of the leading run of bytes that
// need no attention, 16 bytes at a time where SSE2 is available.

#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace switchboard::json {

// Bytes in [p, end) before the first one that is one of `Specials`, or also
// (if `kStopOnUnusual`) a control character or non-ASCII.
template <bool kStopOnUnusual, char... Specials>
inline std::size_t RunBefore(const char* p, const char* end) {
  const char* start = p;
#ifdef __SSE2__
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison: below 0x20 catches the controls and every byte >= 0x80.
    __m128i hit = kStopOnUnusual ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)) : _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Specials)))), ...);
    if (const int mask = _mm_movemask_epi8(hit)) return (p - start) + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((kStopOnUnusual && (c < 0x20 || c >= 0x80)) || ((*p == Specials) || ...)) break;
  }
  return p - start;
}

// Bytes in [p, end) before the first one that is a control character,
// non-ASCII, or one of `Specials`.
template <char... Specials>
inline std::size_t PlainRun(const char* p, const char* end) {
  return RunBefore<true, Specials...>(p, end);
}

// Bytes in [p, end) before the first one of `Specials`.
template <char... Specials>
inline std::size_t RunWithout(const char* p, const char* end) {
  return RunBefore<false, Specials...>(p, end);
}

}  // namespace switchboard::json
