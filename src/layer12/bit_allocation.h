// Layer I/II bit allocation: the model stage (one demand value per entry, in
// hundredths of a dB, smaller = more demanding), its two bitrate-dependent
// adjustments, and the water-filling over quantizer steps in two passes
// (pass 0 before the scalefactor selection, pass 1 after it with the true
// scalefactor costs; Layer I uses pass 0 only).
#pragma once

#include <cstdint>

#include "layer12/layer12_state.h"

namespace velqa::layer12 {

// Level of an entry from its largest scalefactor (smallest index m):
// 201 m - 9380 for m <= 48, else NOTHING_TO_CODE.
constexpr int32_t scalefactor_level(int32_t min_index) {
  return min_index <= 48 ? 201 * min_index - 9380 : NOTHING_TO_CODE;
}

// Model stages, by model passes and channel count.
void model_scalefactors_only(Layer12State& s);
void model_one_pass_mono(Layer12State& s);
void model_one_pass_stereo(Layer12State& s);
void model_two_pass_mono(Layer12State& s);
void model_two_pass_stereo(Layer12State& s);

void apply_hf_penalty(const Layer12Setup& setup, Layer12Scratch& scratch);
void apply_low_rate_factor(const Layer12Setup& setup, Layer12Scratch& scratch);

// Allocation routines by mode; pass is 0 or 1.
void allocate_stereo(Layer12State& s, int32_t pass);
void allocate_joint(Layer12State& s, int32_t pass);
void allocate_dual(Layer12State& s, int32_t pass);
void allocate_mono(Layer12State& s, int32_t pass);

}  // namespace velqa::layer12
