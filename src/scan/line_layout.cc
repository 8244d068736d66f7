/*
 * Tells a syslog line's layout from its leading timestamp, using matchers that advance a pointer
 * byte by byte and stop at the first mismatch, so a NUL ends them before anything past it is read.
 * The traditional month name is tried first, then an RFC 3339 timestamp, then an RFC 5424 header
 * whose timestamp field is either "-" or RFC 3339.
 */
#include "scan/line_layout.h"

#include <cstring>

#include "common/text.h"

namespace brantwick {

namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Reads `count` digits at `at` as a number no greater than `most`, moving on.
bool number(const char*& at, int count, int least, int most) noexcept {
  // At most four digits are read, so value stays at or below 9999 and cannot overflow.
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (!is_digit(at[i])) return false;
    value = value * 10 + (at[i] - '0');
  }
  // The pointer moves on even when the range fails, but every caller then returns false.
  at += count;
  return value >= least && value <= most;
}

bool expect(const char*& at, char c) noexcept {
  if (*at != c) return false;
  ++at;
  return true;
}

// YYYY-MM-DDThh:mm:ss[.d{1,9}](Z|+hh:mm|-hh:mm), followed by whitespace.
bool is_rfc3339(const char* at) noexcept {
  // Short-circuits at the first failure. Seconds may reach 60, for a leap second.
  if (!number(at, 4, 0, 9999) || !expect(at, '-') || !number(at, 2, 1, 12) ||
      !expect(at, '-') || !number(at, 2, 1, 31) || !expect(at, 'T') ||
      !number(at, 2, 0, 23) || !expect(at, ':') || !number(at, 2, 0, 59) ||
      !expect(at, ':') || !number(at, 2, 0, 60))
    return false;
  if (*at == '.') {
    ++at;
    int digits = 0;
    while (is_digit(*at) && digits <= 9) ++at, ++digits;
    if (digits < 1 || digits > 9) return false;
  }
  if (*at == 'Z') {
    ++at;
  } else if (*at == '+' || *at == '-') {
    ++at;
    if (!number(at, 2, 0, 23) || !expect(at, ':') || !number(at, 2, 0, 59)) return false;
  } else {
    return false;
  }
  return is_field_space(*at);
}

// "<N>1" with one to three digits, followed by whitespace; gives what follows
// the whitespace run.
const char* after_rfc5424_version(const char* at) noexcept {
  if (*at++ != '<') return nullptr;
  int digits = 0;
  while (is_digit(*at) && digits <= 3) ++at, ++digits;
  if (digits < 1 || digits > 3 || *at++ != '>' || *at++ != '1' || !is_field_space(*at))
    return nullptr;
  while (is_field_space(*at)) ++at;
  return at;
}

bool is_month(const char* at) noexcept {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Checking three non-NUL bytes first keeps the memcmp within the line.
  if (at[0] == '\0' || at[1] == '\0' || at[2] == '\0' || !is_field_space(at[3]))
    return false;
  for (const char* m = months; *m != '\0'; m += 3)
    if (std::memcmp(at, m, 3) == 0) return true;
  return false;
}

}  // namespace

line_layout layout_of(const char* line) noexcept {
  // A month name cannot start with a digit, so this order cannot hide an RFC 3339 line.
  if (is_month(line)) return line_layout::traditional;
  if (is_rfc3339(line)) return line_layout::rfc3339;
  if (const char* second = after_rfc5424_version(line)) {
    // The RFC 5424 timestamp field is either nil "-" followed by a space, or an RFC 3339
    // timestamp.
    if ((second[0] == '-' && is_field_space(second[1])) || is_rfc3339(second))
      return line_layout::rfc5424;
  }
  return line_layout::unknown;
}

}  // namespace brantwick
