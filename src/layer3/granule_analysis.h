// Granule analysis before the rate control: sign removal, band energies,
// allowed noise per band from the model's energy and threshold, joint-stereo
// processing (mid/side with side zeroing, the intensity region with its gain
// and positions), and |x|^(3/4) with band peaks and zero steps.
#pragma once

#include <cstdint>

#include "analysis/psy_model.h"
#include "layer3/hybrid_filterbank.h"
#include "layer3/quantizer.h"

namespace velqa::layer3 {

// Linear fit of m^(3/4) on each sixteenth of the mantissa interval [1, 2).
struct Pow34Segment {
  float offset;
  float slope;
};
inline constexpr std::array<Pow34Segment, 16> POW34_SEGMENTS = {{
    {0.255780995f, 0.744263053f},
    {0.267356217f, 0.733368754f},
    {0.278736919f, 0.723252535f},
    {0.289964646f, 0.713797629f},
    {0.301049173f, 0.704930007f},
    {0.311999142f, 0.696587205f},
    {0.322822392f, 0.688715756f},
    {0.333525896f, 0.681269825f},
    {0.344116062f, 0.674209714f},
    {0.354598582f, 0.667500854f},
    {0.36497879f, 0.661113083f},
    {0.375261426f, 0.655019641f},
    {0.385450959f, 0.649197042f},
    {0.395551413f, 0.643624365f},
    {0.405566603f, 0.638282955f},
    {0.413799852f, 0.634033561f},
}};
// 2^(0.75 (e - 127)) by exponent byte e; 0 for e = 0, +infinity for 255.
const std::array<float, 256>& pow34_exponent_table();

// out[i] = approximate |in[i]|^(3/4), i < n (relative error below about 5e-5).
void pow34(const float* in, float* out, int32_t n);
// The same, four lines at a time, bit for bit (a kernel of layer3_kernels.h;
// SSE2 builds).
void pow34_sse2(const float* in, float* out, int32_t n);
using Pow34Fn = void (*)(const float* in, float* out, int32_t n);

// Allowed noise per line of band sfb in dB, or 100.0 when the band is masked
// out entirely.
float allowed_noise(const QuantizerSetup& setup, float energy_psy, float threshold_psy,
                    float band_energy, int32_t sfb);

// Stereo (mode 0), dual channel and mono: energies and allowed noise of the
// call's channels; signs into signs[c].
void analyze_separate(QuantizerState& q, ChannelSpectrum* spectrum,
                      const analysis::Layer3Masking* masking, SignBytes* signs);
// Joint stereo (two channels): mid/side region with ms_flag, intensity region
// from is_start_sfb (positions into q.scratch.scalefactors[1]).
void analyze_joint(QuantizerState& q, ChannelSpectrum* spectrum,
                   const analysis::Layer3Masking* masking, SignBytes* signs, int32_t ms_flag);
// xr34, band_peak34, granule_peak34 and zero_step of the call's channels.
void measure_peaks(QuantizerState& q, const ChannelSpectrum* spectrum);

}  // namespace velqa::layer3
