// Line energies with 7-bit magnitudes and 8-bit phases, and the
// unpredictability of tracked lines.
#include "analysis/psy_spectrum.h"

#include <array>
#include <bit>

namespace velqa::analysis {
namespace {

// Phase of each octant as base + sign * asin value (1/256 turn).
constexpr std::array<int32_t, 8> OCTANT_BASE = {0, 64, 0, 192, 128, 64, 128, 192};
constexpr std::array<int32_t, 8> OCTANT_SIGN = {1, -1, -1, 1, -1, 1, 1, -1};

}  // namespace

void psy_energy_phase(const PsyConstTables& t, const float* y, float* e, LineHistory* history,
                      int32_t phase_lines, int32_t model_lines) {
  for (int32_t i = 0; i < phase_lines; ++i) {
    const float re = y[2 * i];
    const float im = y[2 * i + 1];
    // Products and sum carried in double, rounded once.
    const float energy =
        static_cast<float>(static_cast<double>(re) * re + static_cast<double>(im) * im);
    const uint32_t br = std::bit_cast<uint32_t>(re);
    const uint32_t bi = std::bit_cast<uint32_t>(im);
    const uint32_t abs_re = br & 0x7FFFFFFFu;
    const uint32_t abs_im = bi & 0x7FFFFFFFu;
    const uint32_t o = ((br >> 31) << 2) | ((bi >> 31) << 1) | (abs_re < abs_im ? 1u : 0u);
    // The smaller component over the magnitude: 64 sin of the angle to the nearer axis.
    const float smaller = std::bit_cast<float>((o & 1u) ? abs_re : abs_im);
    int32_t u = round_nearest(static_cast<double>(fast_scaled_rsqrt(t, energy)) * smaller);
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
    e[i] = static_cast<float>(static_cast<double>(re) * re + static_cast<double>(im) * im);
  }
}

void psy_unpredictability(const PsyConstTables& t, LineHistory* history, float* c,
                          int32_t phase_lines) {
  for (int32_t i = 0; i < phase_lines; ++i) {
    LineHistory& h = history[i];
    // Intermediates in double; d^2 and c are rounded to single once.
    const double predicted = 2.0 * h.mag_prev - h.mag_prev2;
    const uint32_t delta = (h.phase_prev2 - 2u * h.phase_prev + h.phase_cur) & 0xFFu;
    const float r = h.mag_cur;
    const double r1 = std::bit_cast<float>(std::bit_cast<uint32_t>(r) | 1u);
    float d2 = static_cast<float>(r1 * r1 + predicted * predicted -
                                  r1 * predicted * t.phase_cos_table[delta]);
    // A square distance is never negative; guard the table root's sign bit anyway.
    if (std::bit_cast<int32_t>(d2) < 0) d2 = 0.0f;
    const float d = fast_sqrt(t, d2);
    c[i] = static_cast<float>(d / (r + (predicted < 0.0 ? -predicted : predicted)));
    h.mag_prev2 = h.mag_prev;
    h.phase_prev2 = h.phase_prev;
    h.mag_prev = h.mag_cur;
    h.phase_prev = h.phase_cur;
  }
}

}  // namespace velqa::analysis
