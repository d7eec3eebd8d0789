// Layer I/II quantizer classes and bit-allocation step tables.
//
// A quantizer class 0..17 names a uniform quantizer (class 0: nothing
// transmitted). Each of the six allocation tables (0..3: MPEG-1 Layer II
// tables B.2a-d, 4: MPEG-2 low-sampling-frequency Layer II, 5: Layer I) maps
// the allocation index of a subband to a class, per allocation class k = 0..3
// (field widths 4, 4, 3, 2 bits). Going from allocation index i to i + 1 adds
// step_gain[i] (hundredths of a dB) to the allocation metric and costs
// step_cost[i] bits per frame.
#pragma once

#include <array>
#include <cstdint>

namespace velqa::layer12 {

inline constexpr int32_t ENTRIES = 64;  // allocation entries 2 * subband + channel
inline constexpr int32_t STEPS = 16;    // allocation indices per row
inline constexpr int32_t ALLOC_CLASSES = 4;
inline constexpr int32_t MAX_CODED_SUBBANDS = 30;
inline constexpr int32_t TERMINAL_GAIN = 19999;  // the step past the finest quantizer
inline constexpr int32_t TERMINAL_COST = 29999;  // never affordable

// Turns the total bitrate into a per-channel-like rate, by mode.
inline constexpr std::array<float, 4> MODE_RATE_FACTOR = {0.5f, 0.75f, 1.0f, 1.0f};

inline constexpr std::array<int32_t, 18> QUANT_LEVELS = {
    0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
// Bits of one sample written alone.
inline constexpr std::array<int32_t, 18> QUANT_BITS = {0, 2, 3,  3,  4,  4,  5,  6,  7,
                                                       8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr std::array<float, 18> HALF_LEVELS = [] {
  std::array<float, 18> h{};
  for (int32_t c = 0; c < 18; ++c) h[c] = static_cast<float>(QUANT_LEVELS[c]) * 0.5f;
  return h;
}();
// Signal-to-noise ratio of each class's quantizer, hundredths of a dB.
inline constexpr std::array<int32_t, 18> SNR_BY_CLASS = {0,    700,  1100, 1600, 2084, 2528,
                                                         3159, 3775, 4384, 4989, 5593, 6196,
                                                         6798, 7401, 8003, 8605, 9201, 9801};
// Bits of the first Layer II step of an entry by its scfsi: 60 bits of
// three-level samples, 2 bits of scfsi and 18, 12, 6 or 12 scalefactor bits.
inline constexpr std::array<int32_t, 4> SCF_BITS_BY_SCFSI = {80, 74, 68, 74};

// Grouped classes: 3, 5 and 9 levels, three samples in one code.
constexpr bool is_grouped_class(int32_t c) { return c == 1 || c == 2 || c == 4; }
constexpr int32_t group_code_bits(int32_t c) { return c == 1 ? 5 : (c == 2 ? 7 : 10); }

struct AllocTableDesc {
  int32_t sblimit = 0;                               // subbands of the table
  int32_t nbal_total = 0;                            // allocation bits per channel
  std::array<int32_t, ALLOC_CLASSES> class_count{};  // subbands per class, in subband order
  std::array<std::array<int32_t, STEPS>, ALLOC_CLASSES> quant_class{};
  std::array<std::array<int32_t, STEPS>, ALLOC_CLASSES> step_gain{};
  std::array<std::array<int32_t, STEPS>, ALLOC_CLASSES> step_cost{};
};

// Allocation field width of class k (Layer II); Layer I fields are 4 bits.
constexpr int32_t alloc_field_bits(int32_t k) { return k < 2 ? 4 : (k == 2 ? 3 : 2); }
inline constexpr int32_t LAYER1_ALLOC_BITS = 4;
// Widths of a scalefactor and of a scfsi field.
inline constexpr int32_t SCF_BITS = 6;
inline constexpr int32_t SCFSI_BITS = 2;

extern const std::array<AllocTableDesc, 6> ALLOC_TABLES;

// 2^(i/3) / 65536 in single precision: the reciprocal of the scalefactor of
// index i in 16-bit sample units. Built once, thread-safely.
const std::array<float, 64>& scf_recip();

struct AllocStep {
  int32_t gain = 0;
  int32_t cost = TERMINAL_COST;
};
using AllocRow = std::array<AllocStep, STEPS>;
using AllocSteps = std::array<AllocRow, ENTRIES>;

// Rows 2 sb and 2 sb + 1 get the step row of subband sb's class (rows past
// the table's subbands: nothing affordable); then the jump adjustment of the
// first 60 rows.
void build_alloc_steps(int32_t table_index, AllocSteps& steps);

// Allocation class of every subband of a table (subbands past it: 0).
std::array<int32_t, 32> subband_alloc_classes(int32_t table_index);

}  // namespace velqa::layer12
