// Windowed real FFT of the model (1024 and 512 points): the even/odd samples
// packed as N/2 complex points, a decimation-in-frequency FFT of radix-8
// passes (radix 4 first for 512 points), then the real split. Data is kept in
// split form (real and imaginary arrays) so that the butterflies and twiddle
// products run over contiguous columns.
#include <array>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/psy_spectrum.h"

namespace velqa::analysis {
namespace {

// Eight-point DFTs over kCount columns in place: point n of column m is at
// n * kStride + m; output k replaces point k.
template <int32_t kStride, int32_t kCount>
inline void butterfly8_columns(float* __restrict re, float* __restrict im, float h) {
  for (int32_t m = 0; m < kCount; ++m) {
    float xr[8];
    float xi[8];
    for (int32_t n = 0; n < 8; ++n) {
      xr[n] = re[n * kStride + m];
      xi[n] = im[n * kStride + m];
    }
    const float a0r = xr[0] + xr[4], a0i = xi[0] + xi[4];
    const float a1r = xr[1] + xr[5], a1i = xi[1] + xi[5];
    const float a2r = xr[2] + xr[6], a2i = xi[2] + xi[6];
    const float a3r = xr[3] + xr[7], a3i = xi[3] + xi[7];
    const float b0r = xr[0] - xr[4], b0i = xi[0] - xi[4];
    const float t1r = xr[1] - xr[5], t1i = xi[1] - xi[5];
    const float t2r = xr[2] - xr[6], t2i = xi[2] - xi[6];
    const float t3r = xr[3] - xr[7], t3i = xi[3] - xi[7];
    // Rotations by e^(-j pi/4), -j and e^(-j 3pi/4).
    const float b1r = (t1r + t1i) * h, b1i = (t1i - t1r) * h;
    const float b2r = t2i, b2i = -t2r;
    const float b3r = (t3i - t3r) * h, b3i = -(t3r + t3i) * h;

    const float c0r = a0r + a2r, c0i = a0i + a2i;
    const float c2r = a0r - a2r, c2i = a0i - a2i;
    const float c1r = a1r + a3r, c1i = a1i + a3i;
    const float c3r = a1i - a3i, c3i = a3r - a1r;  // (a1 - a3)(-j)
    const float d0r = b0r + b2r, d0i = b0i + b2i;
    const float d2r = b0r - b2r, d2i = b0i - b2i;
    const float d1r = b1r + b3r, d1i = b1i + b3i;
    const float d3r = b1i - b3i, d3i = b3r - b1r;  // (b1 - b3)(-j)

    re[0 * kStride + m] = c0r + c1r, im[0 * kStride + m] = c0i + c1i;
    re[4 * kStride + m] = c0r - c1r, im[4 * kStride + m] = c0i - c1i;
    re[2 * kStride + m] = c2r + c3r, im[2 * kStride + m] = c2i + c3i;
    re[6 * kStride + m] = c2r - c3r, im[6 * kStride + m] = c2i - c3i;
    re[1 * kStride + m] = d0r + d1r, im[1 * kStride + m] = d0i + d1i;
    re[5 * kStride + m] = d0r - d1r, im[5 * kStride + m] = d0i - d1i;
    re[3 * kStride + m] = d2r + d3r, im[3 * kStride + m] = d2i + d3i;
    re[7 * kStride + m] = d2r - d3r, im[7 * kStride + m] = d2i - d3i;
  }
}

// Four-point DFTs over 64 columns in place (points 64 apart).
inline void butterfly4_columns(float* __restrict re, float* __restrict im) {
  for (int32_t m = 0; m < 64; ++m) {
    const float x0r = re[m], x1r = re[64 + m], x2r = re[128 + m], x3r = re[192 + m];
    const float x0i = im[m], x1i = im[64 + m], x2i = im[128 + m], x3i = im[192 + m];
    const float a0r = x0r + x2r, a0i = x0i + x2i;
    const float a1r = x1r + x3r, a1i = x1i + x3i;
    const float b0r = x0r - x2r, b0i = x0i - x2i;
    const float b1r = x1i - x3i, b1i = x3r - x1r;  // (x1 - x3)(-j)
    re[m] = a0r + a1r, im[m] = a0i + a1i;
    re[128 + m] = a0r - a1r, im[128 + m] = a0i - a1i;
    re[64 + m] = b0r + b1r, im[64 + m] = b0i + b1i;
    re[192 + m] = b0r - b1r, im[192 + m] = b0i - b1i;
  }
}

// Multiplies elements first .. first + count - 1 by the twiddles (wr, wi).
inline void twiddle_run(float* __restrict re, float* __restrict im, const float* wr,
                        const float* wi, int32_t count) {
  for (int32_t b = 0; b < count; ++b) {
    const float r = re[b];
    const float i = im[b];
    re[b] = r * wr[b] - i * wi[b];
    im[b] = r * wi[b] + i * wr[b];
  }
}

// Pass 1 twiddles: element 64 a + b (a, b >= 1) times the row-a table.
template <std::size_t kRows>
void pass1_twiddles(float* re, float* im, const std::array<std::array<float, 64>, kRows>& wr,
                    const std::array<std::array<float, 64>, kRows>& wi) {
  for (std::size_t a = 1; a < kRows; ++a) {
    twiddle_run(re + 64 * a + 1, im + 64 * a + 1, wr[a].data() + 1, wi[a].data() + 1, 63);
  }
}

// The two radix-8 passes over `blocks` blocks of 64 points; block q's output
// k1 = 8 j1 + j2 goes to complex element blocks * k1 + q of y (interleaved).
void fft64_blocks(const PsyConstTables& t, float* re, float* im, int32_t blocks, float* y) {
  const float h = t.sqrt_half;
  for (int32_t q = 0; q < blocks; ++q) {
    float* br = re + 64 * q;
    float* bi = im + 64 * q;
    butterfly8_columns<8, 8>(br, bi, h);
    for (int32_t a = 1; a < 8; ++a) {
      twiddle_run(br + 8 * a + 1, bi + 8 * a + 1, t.pass2_re[a].data() + 1,
                  t.pass2_im[a].data() + 1, 7);
    }
    // Transpose the 8 x 8 block so that the last butterflies also run over columns.
    alignas(32) float tr[64];
    alignas(32) float ti[64];
    for (int32_t r = 0; r < 8; ++r) {
      for (int32_t c = 0; c < 8; ++c) {
        tr[8 * c + r] = br[8 * r + c];
        ti[8 * c + r] = bi[8 * r + c];
      }
    }
    butterfly8_columns<8, 8>(tr, ti, h);
    // tr[8 j1 + j2] is output j1 of the butterfly over row j2.
    for (int32_t j1 = 0; j1 < 8; ++j1) {
      for (int32_t j2 = 0; j2 < 8; ++j2) {
        const int32_t k = blocks * (8 * j1 + j2) + q;
        y[2 * k] = tr[8 * j1 + j2];
        y[2 * k + 1] = ti[8 * j1 + j2];
      }
    }
  }
}

// Y[k] = 2 X[k] from the half-size complex FFT (natural order, interleaved in y).
void real_split(const PsyConstTables& t, float* y, int32_t m, int32_t twiddle_step) {
  const float* st = t.split_twiddle.data();
  const float z0r = y[0];
  const float z0i = y[1];
  y[0] = 2.0f * (z0r + z0i);
  y[1] = 0.0f;
  for (int32_t k = 1; k < m / 2; ++k) {
    float* a = y + 2 * k;
    float* b = y + 2 * (m - k);
    const float dr = a[0] - b[0];
    const float si = a[1] + b[1];
    const float sr = a[0] + b[0];
    const float di = a[1] - b[1];
    const float tr = st[2 * k * twiddle_step];
    const float ti = st[2 * k * twiddle_step + 1];
    const float p = dr * tr - si * ti;
    const float q = dr * ti + si * tr;
    a[0] = sr + p;
    a[1] = di + q;
    b[0] = sr - p;
    b[1] = q - di;
  }
  y[m] = 2.0f * y[m];
  y[m + 1] = -2.0f * y[m + 1];
}

#if defined(__SSE2__)
// 4 x 4 transpose of the blocks at src (row stride ss) into dst (row stride ds).
inline void transpose4(const float* src, int32_t ss, float* dst, int32_t ds) {
  __m128 r0 = _mm_load_ps(src);
  __m128 r1 = _mm_load_ps(src + ss);
  __m128 r2 = _mm_load_ps(src + 2 * ss);
  __m128 r3 = _mm_load_ps(src + 3 * ss);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst, r0);
  _mm_storeu_ps(dst + ds, r1);
  _mm_storeu_ps(dst + 2 * ds, r2);
  _mm_storeu_ps(dst + 3 * ds, r3);
}

// fft64_blocks with split output: the pass-2 twiddles two rows of four at a
// time (column 0 keeps its value, as the scalar form never multiplies it), the
// 8 x 8 and the final transposes by 4 x 4 shuffles. Every value sees the
// scalar form's operations.
void fft64_blocks_sse2(const PsyConstTables& t, float* re, float* im, int32_t blocks, float* zr,
                       float* zi) {
  const float h = t.sqrt_half;
  // Block q's outputs k1 at out_re[64 q + k1].
  alignas(16) float out_re[8 * 64];
  alignas(16) float out_im[8 * 64];
  const __m128 keep_first = _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1));
  for (int32_t q = 0; q < blocks; ++q) {
    float* br = re + 64 * q;
    float* bi = im + 64 * q;
    butterfly8_columns<8, 8>(br, bi, h);
    for (int32_t a = 1; a < 8; ++a) {
      for (int32_t half = 0; half < 2; ++half) {
        float* pr = br + 8 * a + 4 * half;
        float* pi = bi + 8 * a + 4 * half;
        const __m128 r = _mm_load_ps(pr);
        const __m128 i = _mm_load_ps(pi);
        const __m128 wr = _mm_loadu_ps(t.pass2_re[a].data() + 4 * half);
        const __m128 wi = _mm_loadu_ps(t.pass2_im[a].data() + 4 * half);
        __m128 nr = _mm_sub_ps(_mm_mul_ps(r, wr), _mm_mul_ps(i, wi));
        __m128 ni = _mm_add_ps(_mm_mul_ps(r, wi), _mm_mul_ps(i, wr));
        if (half == 0) {
          nr = _mm_or_ps(_mm_and_ps(keep_first, r), _mm_andnot_ps(keep_first, nr));
          ni = _mm_or_ps(_mm_and_ps(keep_first, i), _mm_andnot_ps(keep_first, ni));
        }
        _mm_store_ps(pr, nr);
        _mm_store_ps(pi, ni);
      }
    }
    float* tr = out_re + 64 * q;
    float* ti = out_im + 64 * q;
    for (int32_t rb = 0; rb < 8; rb += 4) {
      for (int32_t cb = 0; cb < 8; cb += 4) {
        transpose4(br + 8 * rb + cb, 8, tr + 8 * cb + rb, 8);
        transpose4(bi + 8 * rb + cb, 8, ti + 8 * cb + rb, 8);
      }
    }
    butterfly8_columns<8, 8>(tr, ti, h);
  }
  // z[blocks k1 + q] = out[64 q + k1], four blocks by four outputs at a time.
  for (int32_t q = 0; q < blocks; q += 4) {
    for (int32_t k1 = 0; k1 < 64; k1 += 4) {
      transpose4(out_re + 64 * q + k1, 64, zr + blocks * k1 + q, blocks);
      transpose4(out_im + 64 * q + k1, 64, zi + blocks * k1 + q, blocks);
    }
  }
}

// real_split from the half-size FFT in split form (zr, zi) into y, four
// lines k at a time with their mirrors m - k: each lane does the scalar
// form's operations in its order.
void real_split_sse2(const float* split_re, const float* split_im, const float* zr, const float* zi,
                     float* y, int32_t m) {
  y[0] = 2.0f * (zr[0] + zi[0]);
  y[1] = 0.0f;
  const auto line = [&](int32_t k) {
    const float dr = zr[k] - zr[m - k];
    const float si = zi[k] + zi[m - k];
    const float sr = zr[k] + zr[m - k];
    const float di = zi[k] - zi[m - k];
    const float tr = split_re[k];
    const float ti = split_im[k];
    const float p = dr * tr - si * ti;
    const float q = dr * ti + si * tr;
    y[2 * k] = sr + p;
    y[2 * k + 1] = di + q;
    y[2 * (m - k)] = sr - p;
    y[2 * (m - k) + 1] = q - di;
  };
  int32_t k = 1;
  for (; k + 3 < m / 2; k += 4) {
    const __m128 ar = _mm_loadu_ps(zr + k);
    const __m128 ai = _mm_loadu_ps(zi + k);
    // Lane j holds line m - k - j.
    const __m128 br = _mm_shuffle_ps(_mm_loadu_ps(zr + m - k - 3), _mm_loadu_ps(zr + m - k - 3),
                                     _MM_SHUFFLE(0, 1, 2, 3));
    const __m128 bi = _mm_shuffle_ps(_mm_loadu_ps(zi + m - k - 3), _mm_loadu_ps(zi + m - k - 3),
                                     _MM_SHUFFLE(0, 1, 2, 3));
    const __m128 dr = _mm_sub_ps(ar, br);
    const __m128 si = _mm_add_ps(ai, bi);
    const __m128 sr = _mm_add_ps(ar, br);
    const __m128 di = _mm_sub_ps(ai, bi);
    const __m128 tr = _mm_loadu_ps(split_re + k);
    const __m128 ti = _mm_loadu_ps(split_im + k);
    const __m128 p = _mm_sub_ps(_mm_mul_ps(dr, tr), _mm_mul_ps(si, ti));
    const __m128 q = _mm_add_ps(_mm_mul_ps(dr, ti), _mm_mul_ps(si, tr));
    const __m128 a_re = _mm_add_ps(sr, p);
    const __m128 a_im = _mm_add_ps(di, q);
    // Back to ascending line order for the mirrored outputs.
    const __m128 b_re =
        _mm_shuffle_ps(_mm_sub_ps(sr, p), _mm_sub_ps(sr, p), _MM_SHUFFLE(0, 1, 2, 3));
    const __m128 b_im =
        _mm_shuffle_ps(_mm_sub_ps(q, di), _mm_sub_ps(q, di), _MM_SHUFFLE(0, 1, 2, 3));
    _mm_storeu_ps(y + 2 * k, _mm_unpacklo_ps(a_re, a_im));
    _mm_storeu_ps(y + 2 * k + 4, _mm_unpackhi_ps(a_re, a_im));
    _mm_storeu_ps(y + 2 * (m - k - 3), _mm_unpacklo_ps(b_re, b_im));
    _mm_storeu_ps(y + 2 * (m - k - 3) + 4, _mm_unpackhi_ps(b_re, b_im));
  }
  for (; k < m / 2; ++k) line(k);
  y[m] = 2.0f * zr[m / 2];
  y[m + 1] = -2.0f * zi[m / 2];
}
#endif

// Window the n samples centre[-n/2 .. n/2 - 1]; even samples become real parts.
void window_pack(const float* window, const float* centre, int32_t n, float* re, float* im) {
  const float* s = centre - n / 2;
  for (int32_t i = 0; i < n / 2; ++i) {
    re[i] = window[2 * i] * s[2 * i];
    im[i] = window[2 * i + 1] * s[2 * i + 1];
  }
}

}  // namespace

void psy_fft_1024_scalar(const PsyConstTables& t, const float* centre, float* y) {
  alignas(32) float re[512];
  alignas(32) float im[512];
  window_pack(t.window_1024.data(), centre, 1024, re, im);
  butterfly8_columns<64, 64>(re, im, t.sqrt_half);
  pass1_twiddles(re, im, t.pass1_1024_re, t.pass1_1024_im);
  fft64_blocks(t, re, im, 8, y);
  real_split(t, y, 512, 1);
}

void psy_fft_512_scalar(const PsyConstTables& t, const float* centre, float* y) {
  alignas(32) float re[256];
  alignas(32) float im[256];
  window_pack(t.window_512.data(), centre, 512, re, im);
  butterfly4_columns(re, im);
  pass1_twiddles(re, im, t.pass1_512_re, t.pass1_512_im);
  fft64_blocks(t, re, im, 4, y);
  real_split(t, y, 256, 2);
}

#if defined(__SSE2__)
void psy_fft_1024_sse2(const PsyConstTables& t, const float* centre, float* y) {
  alignas(32) float re[512];
  alignas(32) float im[512];
  alignas(32) float zr[512];
  alignas(32) float zi[512];
  window_pack(t.window_1024.data(), centre, 1024, re, im);
  butterfly8_columns<64, 64>(re, im, t.sqrt_half);
  pass1_twiddles(re, im, t.pass1_1024_re, t.pass1_1024_im);
  fft64_blocks_sse2(t, re, im, 8, zr, zi);
  real_split_sse2(t.split_1024_re.data(), t.split_1024_im.data(), zr, zi, y, 512);
}

void psy_fft_512_sse2(const PsyConstTables& t, const float* centre, float* y) {
  alignas(32) float re[256];
  alignas(32) float im[256];
  alignas(32) float zr[256];
  alignas(32) float zi[256];
  window_pack(t.window_512.data(), centre, 512, re, im);
  butterfly4_columns(re, im);
  pass1_twiddles(re, im, t.pass1_512_re, t.pass1_512_im);
  fft64_blocks_sse2(t, re, im, 4, zr, zi);
  real_split_sse2(t.split_512_re.data(), t.split_512_im.data(), zr, zi, y, 256);
}
#endif

}  // namespace velqa::analysis
