// Compile-time trigonometry for the filterbank tables: cos and sin of
// rational multiples of pi and sqrt, in long double (64-bit mantissa on
// x86-64, 113-bit on aarch64), so constant tables are constexpr data rounded
// once to float. Both precisions give the same floats for every table here.
#pragma once

#include <cstdint>

namespace velqa::analysis::table_math {

inline constexpr long double PI = 3.141592653589793238462643383279502884L;

// Taylor series of cos and sin for |x| <= pi/4, summed to convergence.
constexpr long double cos_series(long double x) {
  long double term = 1.0L;
  long double sum = 1.0L;
  for (int i = 1; i < 40; ++i) {
    term *= -x * x / static_cast<long double>((2 * i - 1) * (2 * i));
    sum += term;
  }
  return sum;
}

constexpr long double sin_series(long double x) {
  long double term = x;
  long double sum = x;
  for (int i = 1; i < 40; ++i) {
    term *= -x * x / static_cast<long double>((2 * i) * (2 * i + 1));
    sum += term;
  }
  return sum;
}

// cos(p pi / q), q > 0, with the argument reduced exactly in integers.
constexpr long double cos_pi_ratio(int64_t p, int64_t q) {
  int64_t r = p % (2 * q);
  if (r < 0) r += 2 * q;
  if (r > q) r = 2 * q - r;  // cos(2 pi - a) = cos(a): now 0 <= r/q <= 1
  long double sign = 1.0L;
  if (2 * r > q) {  // cos(pi - a) = -cos(a): now 0 <= r/q <= 1/2
    r = q - r;
    sign = -1.0L;
  }
  if (4 * r > q) {  // cos(a) = sin(pi/2 - a): argument below pi/4
    return sign *
           sin_series(static_cast<long double>(q - 2 * r) * PI / static_cast<long double>(2 * q));
  }
  return sign * cos_series(static_cast<long double>(r) * PI / static_cast<long double>(q));
}

// sin(p pi / q) = cos((q - 2p) pi / (2q)).
constexpr long double sin_pi_ratio(int64_t p, int64_t q) { return cos_pi_ratio(q - 2 * p, 2 * q); }

// Square root by Newton's iteration, v > 0.
constexpr long double sqrt_ld(long double v) {
  long double x = v < 1.0L ? 1.0L : v;
  for (int i = 0; i < 100; ++i) {
    const long double next = 0.5L * (x + v / x);
    if (next == x) break;
    x = next;
  }
  return x;
}

}  // namespace velqa::analysis::table_math
