#include "scan/notice_search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brantwick {

namespace {

// How often a byte is met in log text, roughly: spaces and lower-case letters
// everywhere, digits and punctuation of times and addresses often, capitals and
// the rest seldom.
double byte_weight(char c) noexcept {
  if (c == ' ') return 16;
  if (c >= 'a' && c <= 'z') return std::strchr("etaoinsrhl", c) ? 10 : 6;
  if (c >= '0' && c <= '9') return 8;
  // Every notice of the %FACILITY-SEVERITY-MNEMONIC kind has these.
  if (c == '%' || c == '-') return 8;
  if (c != '\0' && std::strchr(":./,()[]", c) != nullptr) return 6;
  if (c >= 'A' && c <= 'Z') return 4;
  return 2;
}

// Whether the `size` bytes at `a` and `b` are the same. Inline, with no call:
// a call amid the sweep would have the vector registers saved around it.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b,
                                              std::size_t size) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    __builtin_memcpy(&x, a + i, 8);
    __builtin_memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < size; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// How often the byte at `at` of a notice is met in log text. In a notice of the
// %FACILITY-SEVERITY-MNEMONIC kind, the facility and the severity are shared by
// many messages of a log (every %SYS-... line), the mnemonic is its own.
double notice_byte_weight(const notice_set::notice& n, std::size_t at) noexcept {
  double weight = byte_weight(n.text[at]);
  if (n.text[0] == '%') {
    std::size_t dashes = 0;
    for (std::size_t i = 0; i <= at; ++i)
      if (n.text[i] == '-') ++dashes;
    if (dashes < 2 || (dashes == 2 && n.text[at] == '-')) weight *= 16;
  }
  return weight;
}

// The shortest notice that lies whole in data[at, size), or 0.
[[gnu::always_inline]] inline std::size_t notice_at(const notice_finder& f,
                                                    const char* data, std::size_t at,
                                                    std::size_t size) noexcept {
  std::size_t found = 0;
  for (std::size_t i = 0; i < f.set.count; ++i) {
    const notice_set::notice& n = f.set.notices[i];
    if (n.size > size - at || (found != 0 && n.size >= found)) continue;
    // The compared bytes first: most candidates are another notice's.
    if (data[at + f.first] != n.text[f.first] || data[at + f.probe] != n.text[f.probe])
      continue;
    if (same_bytes(data + at, n.text, n.size)) found = n.size;
  }
  return found;
}

notice_hit find_plain(const notice_finder& f, const char* data, std::size_t from,
                      std::size_t size) noexcept {
  for (std::size_t at = from; at + f.shortest <= size; ++at) {
    const auto c = static_cast<unsigned char>(data[at + f.first]);
    const auto p = static_cast<unsigned char>(data[at + f.probe]);
    for (std::size_t i = 0; i < f.pair_count; ++i) {
      if (f.pairs[i].first != c || f.pairs[i].at_probe != p) continue;
      if (const std::size_t found = notice_at(f, data, at, size)) return {at, found};
      break;
    }
  }
  return {size, 0};
}

// The shortest notice at `at` among those of the buckets whose bytes the
// candidate has: the nibble tables looked up once more, for this one position.
[[gnu::always_inline]] inline std::size_t bucket_notice_at(const notice_finder& f,
                                                           const char* data,
                                                           std::size_t at,
                                                           std::size_t size) noexcept {
  const auto a = static_cast<unsigned char>(data[at + f.first]);
  const auto b = static_cast<unsigned char>(data[at + f.probe]);
  const auto c = static_cast<unsigned char>(data[at + f.third]);
  unsigned buckets = f.first_low[a & 0x0f] & f.first_high[a >> 4] &
                     f.probe_low[b & 0x0f] & f.probe_high[b >> 4] &
                     f.third_low[c & 0x0f] & f.third_high[c >> 4];
  std::size_t found = 0;
  for (; buckets != 0; buckets &= buckets - 1) {
    const unsigned bucket = static_cast<unsigned>(__builtin_ctz(buckets));
    for (std::size_t k = 0; k < f.bucket_size[bucket]; ++k) {
      const notice_set::notice& n = f.set.notices[f.bucket_notices[bucket][k]];
      if (n.size > size - at || (found != 0 && n.size >= found)) continue;
      if (same_bytes(data + at, n.text, n.size)) found = n.size;
    }
  }
  return found;
}

#if defined(__x86_64__)
// The candidate positions among `width` starts at `at`: a bit for each one whose
// first byte and byte at the probe agree with one of the pairs (with the first
// pair alone when `one_pair`). Not always_inline: the loop's own body has no
// AVX2, and compilers refuse to force AVX2 code into it; inlined where the loop
// lands in find_avx2, where the pairs' vectors are hoisted out of the loop.
struct avx2_lanes {
  static constexpr std::size_t width = 32;
  template <bool one_pair>
  __attribute__((target("avx2"))) static std::uint64_t candidates(
      const notice_finder& f, const char* at) noexcept {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.first));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.probe));
    if constexpr (one_pair) {
      const __m256i first = _mm256_set1_epi8(static_cast<char>(f.pairs[0].first));
      const __m256i probe = _mm256_set1_epi8(static_cast<char>(f.pairs[0].at_probe));
      return static_cast<std::uint32_t>(_mm256_movemask_epi8(
          _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, probe))));
    } else {
      // The buckets whose byte at each offset this is, by its two nibbles.
      const __m256i nibble = _mm256_set1_epi8(0x0f);
      const __m256i first_low =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(f.first_low));
      const __m256i first_high =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(f.first_high));
      const __m256i probe_low =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(f.probe_low));
      const __m256i probe_high =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(f.probe_high));
      const __m256i in_a = _mm256_and_si256(
          _mm256_shuffle_epi8(first_low, _mm256_and_si256(a, nibble)),
          _mm256_shuffle_epi8(first_high,
                              _mm256_and_si256(_mm256_srli_epi16(a, 4), nibble)));
      const __m256i in_b = _mm256_and_si256(
          _mm256_shuffle_epi8(probe_low, _mm256_and_si256(b, nibble)),
          _mm256_shuffle_epi8(probe_high,
                              _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble)));
      const __m256i c =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.third));
      const __m256i third_low =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(f.third_low));
      const __m256i third_high =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(f.third_high));
      const __m256i in_c = _mm256_and_si256(
          _mm256_shuffle_epi8(third_low, _mm256_and_si256(c, nibble)),
          _mm256_shuffle_epi8(third_high,
                              _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble)));
      const __m256i none = _mm256_cmpeq_epi8(
          _mm256_and_si256(_mm256_and_si256(in_a, in_b), in_c), _mm256_setzero_si256());
      return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
    }
  }
};

// The same over 64 positions, where the processor has AVX-512BW: half the
// instructions per byte.
struct avx512_lanes {
  static constexpr std::size_t width = 64;
  template <bool one_pair>
  __attribute__((target("avx512f,avx512bw"))) static std::uint64_t candidates(
      const notice_finder& f, const char* at) noexcept {
    const __m512i a = _mm512_loadu_si512(at + f.first);
    const __m512i b = _mm512_loadu_si512(at + f.probe);
    if constexpr (one_pair) {
      return _mm512_cmpeq_epi8_mask(
                 a, _mm512_set1_epi8(static_cast<char>(f.pairs[0].first))) &
             _mm512_cmpeq_epi8_mask(
                 b, _mm512_set1_epi8(static_cast<char>(f.pairs[0].at_probe)));
    } else {
      const __m512i nibble = _mm512_set1_epi8(0x0f);
      const __m512i first_low = _mm512_load_si512(f.first_low);
      const __m512i first_high = _mm512_load_si512(f.first_high);
      const __m512i probe_low = _mm512_load_si512(f.probe_low);
      const __m512i probe_high = _mm512_load_si512(f.probe_high);
      const __m512i in_a = _mm512_and_si512(
          _mm512_shuffle_epi8(first_low, _mm512_and_si512(a, nibble)),
          _mm512_shuffle_epi8(first_high,
                              _mm512_and_si512(_mm512_srli_epi16(a, 4), nibble)));
      const __m512i in_b = _mm512_and_si512(
          _mm512_shuffle_epi8(probe_low, _mm512_and_si512(b, nibble)),
          _mm512_shuffle_epi8(probe_high,
                              _mm512_and_si512(_mm512_srli_epi16(b, 4), nibble)));
      const __m512i c = _mm512_loadu_si512(at + f.third);
      const __m512i third_low = _mm512_load_si512(f.third_low);
      const __m512i third_high = _mm512_load_si512(f.third_high);
      const __m512i in_c = _mm512_and_si512(
          _mm512_shuffle_epi8(third_low, _mm512_and_si512(c, nibble)),
          _mm512_shuffle_epi8(third_high,
                              _mm512_and_si512(_mm512_srli_epi16(c, 4), nibble)));
      return _mm512_test_epi8_mask(_mm512_and_si512(in_a, in_b), in_c);
    }
  }
};

struct sse2_lanes {
  static constexpr std::size_t width = 16;
  template <bool one_pair>
  static std::uint64_t candidates(const notice_finder& f, const char* at) noexcept {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + f.first));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + f.probe));
    __m128i any = _mm_setzero_si128();
    for (std::size_t p = 0; p < (one_pair ? 1 : f.pair_count); ++p) {
      const __m128i first = _mm_set1_epi8(static_cast<char>(f.pairs[p].first));
      const __m128i probe = _mm_set1_epi8(static_cast<char>(f.pairs[p].at_probe));
      any = _mm_or_si128(
          any, _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, probe)));
    }
    return static_cast<std::uint32_t>(_mm_movemask_epi8(any));
  }
};

// Compares the first byte and the probe byte of a vector of positions at once
// with each pair, and checks whole notices only where a pair agrees: such
// places are rare in log text, so the sweep costs little more than touching
// the bytes. One pair, the usual case, gets a loop of its own. Always inlined,
// so that it takes the instruction set of the function that uses it.
template <typename lanes, bool one_pair>
[[gnu::always_inline]] inline notice_hit find_wide(const notice_finder& f,
                                                   const char* data,
                                                   std::size_t size) noexcept {
  if (size < f.shortest) return {size, 0};
  if (size < f.reach + 1) return {size, 0};
  const std::size_t stop = size - f.reach;  // candidate starts are below this
  std::size_t i = 0;
  for (; i + lanes::width <= stop; i += lanes::width) {
    for (std::uint64_t mask = lanes::template candidates<one_pair>(f, data + i);
         mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mask));
      const std::size_t found =
          one_pair ? notice_at(f, data, at, size) : bucket_notice_at(f, data, at, size);
      if (found != 0) return {at, found};
    }
  }
  return find_plain(f, data, i, size);
}

__attribute__((target("avx2"))) notice_hit find_avx2(const notice_finder& f,
                                                     const char* data,
                                                     std::size_t size) noexcept {
  return f.pair_count == 1 ? find_wide<avx2_lanes, true>(f, data, size)
                           : find_wide<avx2_lanes, false>(f, data, size);
}

__attribute__((target("avx512f,avx512bw"))) notice_hit find_avx512(
    const notice_finder& f, const char* data, std::size_t size) noexcept {
  return f.pair_count == 1 ? find_wide<avx512_lanes, true>(f, data, size)
                           : find_wide<avx512_lanes, false>(f, data, size);
}

notice_hit find_sse2(const notice_finder& f, const char* data,
                     std::size_t size) noexcept {
  return f.pair_count == 1 ? find_wide<sse2_lanes, true>(f, data, size)
                           : find_wide<sse2_lanes, false>(f, data, size);
}

enum class sweep { sse2, avx2, avx512 };

sweep best_sweep() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw") != 0) return sweep::avx512;
  if (__builtin_cpu_supports("avx2") != 0) return sweep::avx2;
  return sweep::sse2;
}
#endif

}  // namespace

namespace {

// The pairs, the buckets and the tables for the offsets chosen.
void build_tables(notice_finder& finder) noexcept {
  const notice_set& set = finder.set;
  finder.reach = finder.probe > finder.third ? finder.probe : finder.third;
  finder.pair_count = 0;
  std::size_t bucket_of[max_notices] = {};
  for (std::size_t i = 0; i < set.count; ++i) {
    const notice_finder::byte_pair pair{
        static_cast<unsigned char>(set.notices[i].text[finder.first]),
        static_cast<unsigned char>(set.notices[i].text[finder.probe])};
    std::size_t p = 0;
    while (p < finder.pair_count && (finder.pairs[p].first != pair.first ||
                                     finder.pairs[p].at_probe != pair.at_probe))
      ++p;
    if (p == finder.pair_count) finder.pairs[finder.pair_count++] = pair;
    bucket_of[i] = p % 8;
  }
  // Eight buckets: more pairs share one, and a candidate then needs checking.
  std::memset(finder.first_low, 0, sizeof finder.first_low);
  std::memset(finder.first_high, 0, sizeof finder.first_high);
  std::memset(finder.probe_low, 0, sizeof finder.probe_low);
  std::memset(finder.probe_high, 0, sizeof finder.probe_high);
  std::memset(finder.third_low, 0, sizeof finder.third_low);
  std::memset(finder.third_high, 0, sizeof finder.third_high);
  std::memset(finder.bucket_size, 0, sizeof finder.bucket_size);
  for (std::size_t i = 0; i < set.count; ++i) {
    const std::size_t bucket = bucket_of[i];
    finder.bucket_notices[bucket][finder.bucket_size[bucket]++] =
        static_cast<unsigned char>(i);
    const auto bit = static_cast<unsigned char>(1U << bucket);
    const auto c = static_cast<unsigned char>(set.notices[i].text[finder.third]);
    for (std::size_t lane = 0; lane < notice_finder::table_size; lane += 16) {
      finder.third_low[lane + (c & 0x0f)] |= bit;
      finder.third_high[lane + (c >> 4)] |= bit;
    }
  }
  for (std::size_t p = 0; p < finder.pair_count; ++p) {
    const auto bit = static_cast<unsigned char>(1U << (p % 8));
    const notice_finder::byte_pair& pair = finder.pairs[p];
    for (std::size_t lane = 0; lane < notice_finder::table_size; lane += 16) {
      finder.first_low[lane + (pair.first & 0x0f)] |= bit;
      finder.first_high[lane + (pair.first >> 4)] |= bit;
      finder.probe_low[lane + (pair.at_probe & 0x0f)] |= bit;
      finder.probe_high[lane + (pair.at_probe >> 4)] |= bit;
    }
  }
}

}  // namespace

void prepare_finder(notice_finder& finder, const notice_set& set) noexcept {
  finder.tuned = false;
  finder.set = set;
  finder.shortest = max_notice_size;
  finder.longest = 0;
  for (std::size_t i = 0; i < set.count; ++i) {
    const std::size_t size = set.notices[i].size;
    if (size < finder.shortest) finder.shortest = size;
    if (size > finder.longest) finder.longest = size;
  }
  // The two offsets whose bytes are least often found together in log text.
  double best = -1;
  for (std::size_t x = 0; x + 1 < finder.shortest; ++x) {
    for (std::size_t y = x + 1; y < finder.shortest; ++y) {
      double expected = 0;
      for (std::size_t i = 0; i < set.count; ++i)
        expected +=
            notice_byte_weight(set.notices[i], x) * notice_byte_weight(set.notices[i], y);
      if (best < 0 || expected < best) {
        best = expected;
        finder.first = x;
        finder.probe = y;
      }
    }
  }
  // The third offset, rarest beside the pair; the first again when the
  // shortest notice has no other.
  finder.third = finder.first;
  best = -1;
  for (std::size_t z = 0; z < finder.shortest; ++z) {
    if (z == finder.first || z == finder.probe) continue;
    double expected = 0;
    for (std::size_t i = 0; i < set.count; ++i) {
      const notice_set::notice& n = set.notices[i];
      expected += notice_byte_weight(n, finder.first) *
                  notice_byte_weight(n, finder.probe) * notice_byte_weight(n, z);
    }
    if (best < 0 || expected < best) {
      best = expected;
      finder.third = z;
    }
  }
  build_tables(finder);
}

void tune_finder(notice_finder& finder, const char* sample, std::size_t size) noexcept {
  finder.tuned = true;
  const std::size_t span = std::min(finder.shortest, tune_offsets);
  if (size < span || finder.set.count == 0) return;
  const std::size_t starts = size - span + 1;
  const notice_set& set = finder.set;
  // Which byte pairs of the notices a pair of offsets compares: a bit each.
  static std::uint64_t wanted[65536 / 64];
  const auto count_pairs = [&](std::size_t x, std::size_t y) {
    std::memset(wanted, 0, sizeof wanted);
    for (std::size_t i = 0; i < set.count; ++i) {
      const unsigned v = static_cast<unsigned char>(set.notices[i].text[x]) << 8 |
                         static_cast<unsigned char>(set.notices[i].text[y]);
      wanted[v / 64] |= std::uint64_t{1} << (v % 64);
    }
    std::size_t found = 0;
    for (std::size_t at = 0; at < starts; ++at) {
      const unsigned v = static_cast<unsigned char>(sample[at + x]) << 8 |
                         static_cast<unsigned char>(sample[at + y]);
      found += (wanted[v / 64] >> (v % 64)) & 1;
    }
    return found;
  };
  std::size_t best = count_pairs(finder.first, finder.probe);
  std::size_t first = finder.first;
  std::size_t probe = finder.probe;
  for (std::size_t x = 0; x + 1 < span && best != 0; ++x) {
    for (std::size_t y = x + 1; y < span && best != 0; ++y) {
      const std::size_t found = count_pairs(x, y);
      if (found < best) {
        best = found;
        first = x;
        probe = y;
      }
    }
  }
  // Then the third offset, counted where the pair agrees.
  count_pairs(first, probe);  // leaves the pair's bits in `wanted`
  std::size_t agree[tune_offsets] = {};
  for (std::size_t at = 0; at < starts; ++at) {
    const unsigned v = static_cast<unsigned char>(sample[at + first]) << 8 |
                       static_cast<unsigned char>(sample[at + probe]);
    if (((wanted[v / 64] >> (v % 64)) & 1) == 0) continue;
    for (std::size_t z = 0; z < span; ++z) {
      for (std::size_t i = 0; i < set.count; ++i) {
        const char* t = set.notices[i].text;
        if (sample[at + first] == t[first] && sample[at + probe] == t[probe] &&
            sample[at + z] == t[z]) {
          ++agree[z];
          break;
        }
      }
    }
  }
  std::size_t third = finder.third;
  for (std::size_t z = 0; z < span; ++z) {
    if (z == first || z == probe) continue;
    if (third == first || third == probe || third >= span || agree[z] < agree[third])
      third = z;
  }
  if (first == finder.first && probe == finder.probe && third == finder.third) return;
  finder.first = first;
  finder.probe = probe;
  finder.third = third;
  build_tables(finder);
}

notice_finder& default_finder() noexcept {
  static notice_finder finder = [] {
    notice_finder f;
    prepare_finder(f, default_notices());
    return f;
  }();
  return finder;
}

notice_hit find_notice(const notice_finder& finder, const char* data,
                       std::size_t size) noexcept {
#if defined(__x86_64__)
  static const sweep kind = best_sweep();
  switch (kind) {
    case sweep::avx512:
      return find_avx512(finder, data, size);
    case sweep::avx2:
      return find_avx2(finder, data, size);
    case sweep::sse2:
      break;
  }
  return find_sse2(finder, data, size);
#else
  return find_plain(finder, data, 0, size);
#endif
}

}  // namespace brantwick
