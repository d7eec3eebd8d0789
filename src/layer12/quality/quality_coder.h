// Layer I/II quality coder: the allocation stage that layer12_setup puts in
// the slot when the quality coder is asked for, and its parts. It shares the
// filterbank, model, scalefactor indices and frame packing of the reference
// coder; it differs in the joint bound (chosen per frame), an allocation that
// spends the whole frame where the mask-to-noise ratio is worst, the
// scalefactor selection and the intensity scaling. Its state (QualityState)
// is its own, made by quality_setup.
#pragma once

#include <array>
#include <cstdint>

#include "layer12/layer12_state.h"
#include "layer12/quality/quality_state.h"
#include "layer12/scalefactors.h"

namespace velqa::layer12::quality {

// One scalefactor index in 0.01 dB (a factor of 2^(1/3)).
inline constexpr int32_t SCF_INDEX_STEP = 201;

// Header byte 3: the mode in bits 7-6 and the mode extension in bits 5-4,
// which the quality coder rewrites per frame.
inline constexpr int32_t HEADER3_MODE_SHIFT = 6;
inline constexpr int32_t HEADER3_EXTENSION_SHIFT = 4;
inline constexpr uint8_t HEADER3_MODE_FIELDS = 0xF0;

// Set-up of a stream already set up for the reference coder: makes the
// quality state and puts the quality stages in the slots. Throws
// std::bad_alloc when the state cannot be allocated.
void quality_setup(Layer12State& s);

// The allocation stage: scalefactor selection, joint bound, intensity and
// allocation (Layer I: the selection; its frames are allocated one by one).
void quality_allocation_stage(Layer12State& s);
// Layer I: bound, intensity and allocation of frame f (0..2) of the call.
void quality_layer1_frame_stage(Layer12State& s, int32_t f);

// Scalefactor selection of one Layer II entry by audibility: the transmitted
// indices, the scfsi, the noise the sharing adds where it is heard
// (0.01 dB) and the side bits (scfsi and scalefactors).
struct ScfSelection {
  std::array<int32_t, 3> index{};
  int32_t scfsi = 0;
  int32_t loss = 0;
  int32_t bits = 0;
};
ScfSelection select_audible_scalefactors(const std::array<int32_t, 3>& own);

// Index (0..MAX_SCALEFACTOR_INDEX) of the scalefactor nearest an amplitude in 16-bit units, by
// ratio; `at_least` takes the smallest scalefactor that is not below it.
int32_t scalefactor_index_for(double amplitude, bool at_least);

// The greedy allocation over `count` units within `bits`: every step goes to
// the open unit of worst mask-to-noise ratio that can pay for it, until none
// can. Returns the bits left.
int32_t allocate_units(const Layer12Setup& setup, QualityUnit* units, int32_t count, int32_t bits);
// The same allocation, faster: the units first take, without the heap, the
// steps the greedy gives them before its worst ratio reaches `start_level`
// (0.01 dB; skipped when the budget could have intervened). `level` gets the
// water level reached, a start for the next allocation of similar units.
int32_t allocate_units_from(const Layer12Setup& setup, QualityUnit* units, int32_t count,
                            int32_t bits, int32_t start_level, int32_t& level);

// Intensity candidates of subbands from..sblimit - 1 (scalefactors, multipliers).
void prepare_intensity(Layer12State& s, int32_t from);
// Writes the intensity signal of subbands bound..sblimit - 1 into channel 0,
// with their scalefactors and multipliers, for parts first .. first + parts - 1.
void apply_intensity(Layer12State& s, int32_t bound, int32_t first_part, int32_t parts);

}  // namespace velqa::layer12::quality
