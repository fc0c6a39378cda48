// Finding the first byte of a kind in text, sixteen bytes a step where the
// processor has SSE2 (every x86-64 one), one at a time elsewhere.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace textfmt {

// The index of the first byte of s that is one of Stops, else s.size().
// With controls, bytes below 0x20 and from 0x80 up stop it too.
template <bool controls, char... Stops>
size_t findByte(std::string_view s) {
#if defined(__SSE2__)
  // A bit for each of 16 bytes at p that stops the search.
  auto stops = [](const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes from 0x80 up are negative as signed bytes, so below 0x20.
    __m128i hit = controls ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)) : _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Stops)))), ...);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  auto first = [](unsigned mask) { return static_cast<size_t>(__builtin_ctz(mask)); };
  if (s.empty()) return 0;
  if (s.size() < 16) {
    char block[16] = {};
    std::memcpy(block, s.data(), s.size());
    const unsigned mask = stops(block) & ((1u << s.size()) - 1);
    return mask != 0 ? first(mask) : s.size();
  }
  size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    if (const unsigned mask = stops(s.data() + i); mask != 0) return i + first(mask);
  }
  if (i < s.size()) {
    // The last sixteen bytes, less those already looked at.
    const size_t from = s.size() - 16;
    if (const unsigned mask = stops(s.data() + from) >> (i - from); mask != 0) {
      return i + first(mask);
    }
  }
  return s.size();
#else
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((controls && (c < 0x20 || c >= 0x80)) ||
        ((c == static_cast<unsigned char>(Stops)) || ...)) {
      return i;
    }
  }
  return s.size();
#endif
}

}  // namespace textfmt
