// Layer I/II quantization and frame packing: the frame start with its padding
// decision, the uniform quantizer, sample grouping and the frame bodies.
#pragma once

#include <cstdint>

#include "layer12/layer12_state.h"

namespace velqa::layer12 {

// Uniform quantizer: trunc(x * scale + half) with the product and sum taken
// exactly, kept within 0 .. levels - 1. Level 0 is the most negative value,
// the middle code zero.
inline uint32_t quantize_sample(float x, float scale, float half, int32_t levels) {
  const double product = static_cast<double>(x) * static_cast<double>(scale);  // exact
  const double h = static_cast<double>(half);
  const double sum = product + h;
  int32_t q = static_cast<int32_t>(sum);
  // The rounded sum can land on an integer that the exact sum stays below.
  // (All three tests evaluated, without branches: the sign of q is data.)
  const bool rounded_up = (q > 0) & (static_cast<double>(q) == sum) & (product - (sum - h) < 0.0);
  q -= static_cast<int32_t>(rounded_up);
  // |x * scf_mult| < 1 keeps q in range; the clamp guards the rounding edge.
  if (q > levels - 1) q = levels - 1;
  if (q < 0) q = 0;
  return static_cast<uint32_t>(q);
}

// Three codes of an n-level quantizer (n = 3, 5, 9) in one: q0 + n q1 + n^2 q2.
constexpr uint32_t group_codes(uint32_t q0, uint32_t q1, uint32_t q2, uint32_t n) {
  return q0 + n * q1 + n * n * q2;
}

// Rebuilds the per-call packing values from alloc_index: the transmitted
// allocation of every entry and the list of entries that carry samples.
void prepare_entries(Layer12State& s);

// Starts a frame at `frame`: header copy with its padding decision, bit
// writer at byte 4. Returns the frame length in bytes.
int32_t begin_frame(Layer12State& s, uint8_t* frame);
// Flushes the body and zero-fills the frame up to frame_len.
void end_frame(Layer12Scratch& scratch, uint8_t* frame, int32_t frame_len);
// Bits of the frame body the CRC covers: the allocation fields, and in
// Layer II the scalefactor selection of every coded subband (the packing
// values of the frame just written).
int32_t protected_bits(const Layer12State& s);
// In a protected stream, writes the CRC of the frame just written at
// `frame`; nothing otherwise.
void protect_frame(const Layer12State& s, uint8_t* frame);

// One Layer II frame body (allocation, scfsi, scalefactors, samples).
void pack_layer2_body(Layer12State& s);
// The body of Layer I frame f = 0..2 (slots 12 f .. 12 f + 11).
void pack_layer1_body(Layer12State& s, int32_t f);

}  // namespace velqa::layer12
