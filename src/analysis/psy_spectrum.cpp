// Windowed real FFT (1024 and 512 points), line energies with 7-bit
// magnitudes and 8-bit phases, and the unpredictability of tracked lines.
#include "analysis/psy_spectrum.h"

#include <array>
#include <bit>

namespace velqa::analysis {
namespace {

// Complex values are interleaved floats: element i is (z[2i], z[2i + 1]).
inline void twiddle(float* z, int32_t i, const float* w, int32_t k) {
  const float re = z[2 * i];
  const float im = z[2 * i + 1];
  const float c = w[2 * k];
  const float s = w[2 * k + 1];
  z[2 * i] = re * c - im * s;
  z[2 * i + 1] = re * s + im * c;
}

// Eight-point forward DFT (decimation in frequency) of the elements
// in[0], in[s], ..., in[7s]; output k goes to out[k * t].
inline void butterfly8(const float* in, int32_t s, float* out, int32_t t, float h) {
  float xr[8];
  float xi[8];
  for (int32_t n = 0; n < 8; ++n) {
    xr[n] = in[2 * s * n];
    xi[n] = in[2 * s * n + 1];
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

  float* o = out;
  const int32_t t2 = 2 * t;
  o[0] = c0r + c1r, o[1] = c0i + c1i;
  o[4 * t2] = c0r - c1r, o[4 * t2 + 1] = c0i - c1i;
  o[2 * t2] = c2r + c3r, o[2 * t2 + 1] = c2i + c3i;
  o[6 * t2] = c2r - c3r, o[6 * t2 + 1] = c2i - c3i;
  o[1 * t2] = d0r + d1r, o[1 * t2 + 1] = d0i + d1i;
  o[5 * t2] = d0r - d1r, o[5 * t2 + 1] = d0i - d1i;
  o[3 * t2] = d2r + d3r, o[3 * t2 + 1] = d2i + d3i;
  o[7 * t2] = d2r - d3r, o[7 * t2 + 1] = d2i - d3i;
}

// Four-point forward DFT in place over z[0], z[s], z[2s], z[3s].
inline void butterfly4(float* z, int32_t s) {
  float* p0 = z;
  float* p1 = z + 2 * s;
  float* p2 = z + 4 * s;
  float* p3 = z + 6 * s;
  const float a0r = p0[0] + p2[0], a0i = p0[1] + p2[1];
  const float a1r = p1[0] + p3[0], a1i = p1[1] + p3[1];
  const float b0r = p0[0] - p2[0], b0i = p0[1] - p2[1];
  const float b1r = p1[1] - p3[1], b1i = p3[0] - p1[0];  // (x1 - x3)(-j)
  p0[0] = a0r + a1r, p0[1] = a0i + a1i;
  p2[0] = a0r - a1r, p2[1] = a0i - a1i;
  p1[0] = b0r + b1r, p1[1] = b0i + b1i;
  p3[0] = b0r - b1r, p3[1] = b0i - b1i;
}

// The last two radix-8 passes over `blocks` blocks of 64 complex points;
// block q's output k1 = 8 j1 + j2 goes to y[blocks * k1 + q] (natural order).
void fft64_blocks(const PsyConstTables& t, float* z, int32_t blocks, float* y) {
  const float h = t.sqrt_half;
  const float* w = t.fft_twiddle.data();
  for (int32_t q = 0; q < blocks; ++q) {
    float* blk = z + 128 * q;
    for (int32_t m = 0; m < 8; ++m) butterfly8(blk + 2 * m, 8, blk + 2 * m, 8, h);
    for (int32_t a = 1; a < 8; ++a) {
      for (int32_t b = 1; b < 8; ++b) twiddle(blk, 8 * a + b, w, 8 * a * b);
    }
    for (int32_t j2 = 0; j2 < 8; ++j2) {
      butterfly8(blk + 16 * j2, 1, y + 2 * (blocks * j2 + q), 8 * blocks, h);
    }
  }
}

// Y[k] = 2 X[k] from the half-size complex FFT z of the even/odd packed block.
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

// Window and pack n samples as n/2 complex points (even samples real).
void window_pack(const float* window, const float* centre, int32_t n, float* z) {
  const float* s = centre - n / 2;
  for (int32_t i = 0; i < n; ++i) z[i] = window[i] * s[i];
}

// Phase of each octant as base + sign * asin value (1/256 turn).
constexpr std::array<int32_t, 8> OCTANT_BASE = {0, 64, 0, 192, 128, 64, 128, 192};
constexpr std::array<int32_t, 8> OCTANT_SIGN = {1, -1, -1, 1, -1, 1, 1, -1};

}  // namespace

void psy_fft_1024(const PsyConstTables& t, const float* centre, float* y) {
  alignas(64) std::array<float, 1024> z;
  window_pack(t.window_1024.data(), centre, 1024, z.data());
  const float* w = t.fft_twiddle.data();
  for (int32_t m = 0; m < 64; ++m)
    butterfly8(z.data() + 2 * m, 64, z.data() + 2 * m, 64, t.sqrt_half);
  for (int32_t a = 1; a < 8; ++a) {
    for (int32_t b = 1; b < 64; ++b) twiddle(z.data(), 64 * a + b, w, a * b);
  }
  fft64_blocks(t, z.data(), 8, y);
  real_split(t, y, 512, 1);
}

void psy_fft_512(const PsyConstTables& t, const float* centre, float* y) {
  alignas(64) std::array<float, 512> z;
  window_pack(t.window_512.data(), centre, 512, z.data());
  const float* w = t.fft_twiddle.data();
  for (int32_t m = 0; m < 64; ++m) butterfly4(z.data() + 2 * m, 64);
  for (int32_t a = 1; a < 4; ++a) {
    for (int32_t b = 1; b < 64; ++b) twiddle(z.data(), 64 * a + b, w, 2 * a * b);
  }
  fft64_blocks(t, z.data(), 4, y);
  real_split(t, y, 256, 2);
}

void psy_energy_phase(const PsyConstTables& t, const float* y, float* e, LineHistory* history,
                      int32_t phase_lines, int32_t model_lines) {
  for (int32_t i = 0; i < phase_lines; ++i) {
    const float re = y[2 * i];
    const float im = y[2 * i + 1];
    const float energy = re * re + im * im;
    const uint32_t br = std::bit_cast<uint32_t>(re);
    const uint32_t bi = std::bit_cast<uint32_t>(im);
    const uint32_t abs_re = br & 0x7FFFFFFFu;
    const uint32_t abs_im = bi & 0x7FFFFFFFu;
    const uint32_t o = ((br >> 31) << 2) | ((bi >> 31) << 1) | (abs_re < abs_im ? 1u : 0u);
    // The smaller component over the magnitude: 64 sin of the angle to the nearer axis.
    const float smaller = std::bit_cast<float>((o & 1u) ? abs_re : abs_im);
    int32_t u = round_nearest(fast_scaled_rsqrt(t, energy) * smaller);
    // Only energies that underflow can push u past 45; keep it inside the table.
    if (u > 51) u = 51;
    const int32_t a = t.arcsine_table[u];
    history[i].mag_cur = fast_sqrt(t, energy);
    history[i].phase_cur = static_cast<uint32_t>(OCTANT_BASE[o] + OCTANT_SIGN[o] * a) & 0xFFu;
    e[i] = energy;
  }
  for (int32_t i = phase_lines; i < model_lines; ++i) {
    const float re = y[2 * i];
    const float im = y[2 * i + 1];
    e[i] = re * re + im * im;
  }
}

void psy_unpredictability(const PsyConstTables& t, LineHistory* history, float* c,
                          int32_t phase_lines) {
  for (int32_t i = 0; i < phase_lines; ++i) {
    LineHistory& h = history[i];
    const float predicted = 2.0f * h.mag_prev - h.mag_prev2;
    const uint32_t delta = (h.phase_prev2 - 2u * h.phase_prev + h.phase_cur) & 0xFFu;
    const float r = h.mag_cur;
    const float r1 = std::bit_cast<float>(std::bit_cast<uint32_t>(r) | 1u);
    float d2 = r1 * r1 + predicted * predicted - r1 * predicted * t.phase_cos_table[delta];
    // Rounding can leave a tiny negative square distance when the prediction is
    // exact; it is a distance of 0, not a sign bit for the table root.
    if (std::bit_cast<int32_t>(d2) < 0) d2 = 0.0f;
    const float d = fast_sqrt(t, d2);
    c[i] = d / (r + (predicted < 0.0f ? -predicted : predicted));
    h.mag_prev2 = h.mag_prev;
    h.phase_prev2 = h.phase_prev;
    h.mag_prev = h.mag_cur;
    h.phase_prev = h.phase_cur;
  }
}

}  // namespace velqa::analysis
