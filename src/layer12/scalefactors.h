// Layer I/II scalefactors: the filterbank and scalefactor stage (three
// scalefactor indices per coded subband and channel, one per part of 12
// slots) and the scalefactor selection stage (scfsi, shared scalefactors,
// quantizer multipliers, and the intensity stereo step of joint mode).
#pragma once

#include <array>
#include <cstdint>

#include "layer12/layer12_state.h"

namespace velqa::layer12 {

inline constexpr float INTENSITY_HEADROOM = 0.895f;
inline constexpr float INTENSITY_FLOOR = 0.032768f;
// Largest transmitted scalefactor index.
inline constexpr int32_t MAX_SCALEFACTOR_INDEX = 62;

// Index of the smallest scalefactor 65536 x 2^(-i/3) that exceeds a magnitude,
// from the magnitude's IEEE single bit pattern (sign cleared): 0..62, 62 for
// silence (the standard's scalefactor table ends at index 62, and decoders
// disagree about 63; every magnitude below scalefactor 62 still quantizes in
// range); magnitudes of 65536 and more give 0.
constexpr int32_t scalefactor_index_from_bits(uint32_t magnitude_bits) {
  const int32_t exponent = static_cast<int32_t>(magnitude_bits >> 23);
  const uint32_t fraction = magnitude_bits & 0x7FFFFFu;
  int32_t index = 426 - 3 * exponent + (fraction < 2180376u) + (fraction < 4927477u);
  if (index > MAX_SCALEFACTOR_INDEX) index = MAX_SCALEFACTOR_INDEX;
  if (index < 0) index = 0;
  return index;
}

// Selection pattern: the source part of each part's scalefactor (MAX_SOURCE:
// every part takes the largest of the three) and the resulting scfsi.
inline constexpr int32_t MAX_SOURCE = -1;
struct ScfsiPattern {
  std::array<int32_t, 3> source;
  int32_t scfsi;
};
// Indexed by 5 x class(s0 - s1) + class(s1 - s2).
extern const std::array<ScfsiPattern, 25> SCFSI_PATTERNS;

// Class 0..4 of a scalefactor index difference.
constexpr int32_t scf_difference_class(int32_t d) {
  return d <= -3 ? 0 : (d < 0 ? 1 : (d == 0 ? 2 : (d < 3 ? 3 : 4)));
}

// Selects the transmitted scalefactors of one entry in place; returns its scfsi.
int32_t select_entry_scalefactors(std::array<int32_t, 3>& index, int32_t alloc_index);

// Quantizer multipliers of entries 0, step, ... < end from their scalefactor indices.
void fill_multipliers(const Layer12Setup& setup, Layer12Scratch& scratch, int32_t end,
                      int32_t step);

// Filterbank and scalefactor stages (modes 0, 1, 2 and mode 3).
void filterbank_and_scalefactors_stereo(Layer12State& s);
void filterbank_and_scalefactors_mono(Layer12State& s);

// Scalefactor selection stages: modes 0 and 2, mode 1, mode 3.
void select_scalefactors_stereo(Layer12State& s);
void select_scalefactors_joint(Layer12State& s);
void select_scalefactors_mono(Layer12State& s);

// Joint mode: channel-0 samples of the subbands bound .. sblimit - 1 become
// the sum of both channels, with the intensity multiplier per part.
void intensity_stereo(Layer12State& s);

}  // namespace velqa::layer12
