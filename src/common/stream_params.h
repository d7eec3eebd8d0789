// Stream parameters (the MPEG audio frame header as numbers), the header
// template, the Layer I/II bit writer, frame length and padding, and the
// one-line stream description.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "velqa/velqa.h"

namespace velqa::common {

// Header fields of ISO/IEC 11172-3 clause 2.4.2.3, in header order.
struct StreamParams {
  int32_t id = 0;              // 1 MPEG-1 rates, 0 MPEG-2 low sampling frequencies
  int32_t layer_code = 0;      // 4 - layer
  int32_t protection_bit = 1;  // 1: no CRC; 0: a CRC follows the header
  int32_t bitrate_index = 0;   // 0 = free format
  int32_t sampling_frequency = 0;
  int32_t padding_bit = 0;  // 0 in the template; set per frame
  int32_t private_bit = 0;
  int32_t mode = 0;  // 0 stereo, 1 joint, 2 dual, 3 mono
  int32_t mode_extension = 0;
  int32_t copyright = 0;
  int32_t original_copy = 1;
  int32_t emphasis = 0;
  int32_t total_bitrate = 0;  // kbit/s, all channels (also for free format)
};

using HeaderTemplate = std::array<uint8_t, 4>;

// Indexed by 4 * id + sampling_frequency; reserved index 3 holds 1.
inline constexpr std::array<int32_t, 8> SAMPLE_RATE_TABLE = {22050, 24000, 16000, 1,
                                                             44100, 48000, 32000, 1};

// Bitrates in kbit/s of bitrate_index 1..14 (index 0 is free format, 15 is
// forbidden); an entry of 0 marks an index that the list's mode must not use.
using BitrateList = std::array<int32_t, 14>;
inline constexpr BitrateList LAYER1_BITRATES_MPEG1 = {32,  64,  96,  128, 160, 192, 224,
                                                      256, 288, 320, 352, 384, 416, 448};
inline constexpr BitrateList LAYER1_BITRATES_MPEG2 = {32,  48,  56,  64,  80,  96,  112,
                                                      128, 144, 160, 176, 192, 224, 256};
// MPEG-1 Layer II without the bitrate/mode combinations the standard forbids.
inline constexpr BitrateList LAYER2_BITRATES_MPEG1_STEREO = {0,   0,   0,   64,  0,   96,  112,
                                                             128, 160, 192, 224, 256, 320, 384};
inline constexpr BitrateList LAYER2_BITRATES_MPEG1_MONO = {32,  48,  56,  64, 80, 96, 112,
                                                           128, 160, 192, 0,  0,  0,  0};
inline constexpr BitrateList LAYER2_BITRATES_MPEG2 = {8,  16, 24, 32,  40,  48,  56,
                                                      64, 80, 96, 112, 128, 144, 160};
inline constexpr BitrateList LAYER3_BITRATES_MPEG1 = {32,  40,  48,  56,  64,  80,  96,
                                                      112, 128, 160, 192, 224, 256, 320};
// The MPEG-2 low sampling frequencies share one list for Layers II and III.
inline constexpr BitrateList LAYER3_BITRATES_MPEG2 = LAYER2_BITRATES_MPEG2;

// The list that bitrate_index refers to for `layer` (1..3), `id` and `mode`.
constexpr const BitrateList& bitrate_list(int32_t layer, int32_t id, int32_t mode) {
  if (layer == 1) return id == 1 ? LAYER1_BITRATES_MPEG1 : LAYER1_BITRATES_MPEG2;
  if (layer == 2) {
    if (id != 1) return LAYER2_BITRATES_MPEG2;
    return mode == 3 ? LAYER2_BITRATES_MPEG1_MONO : LAYER2_BITRATES_MPEG1_STEREO;
  }
  return id == 1 ? LAYER3_BITRATES_MPEG1 : LAYER3_BITRATES_MPEG2;
}

// Bitrate limits in kbit/s, indexed [layer - 1][id].
inline constexpr std::array<std::array<int32_t, 2>, 3> MIN_CHANNEL_BITRATE = {
    {{16, 32}, {4, 8}, {4, 8}}};
inline constexpr std::array<std::array<int32_t, 2>, 3> MAX_TOTAL_BITRATE = {
    {{256, 448}, {160, 384}, {160, 320}}};

// Long-block scalefactor band boundaries (23 values, 0..576) and short-block
// boundaries (14 values, 0..192), rows indexed by 3 * id + sampling_frequency.
struct SfbBoundaries {
  std::array<int16_t, 23> long_bounds;
  std::array<int16_t, 14> short_bounds;
};
extern const std::array<SfbBoundaries, 6> SFB_BOUNDARY_TABLE;

// Fills `params` from a config whose mode and bitrate are not negative;
// returns the total bitrate in kbit/s (also kept in params.total_bitrate).
int32_t stream_setup(const EncodeConfig& config, StreamParams& params);
int32_t coded_sample_rate(const StreamParams& params);
int32_t allocation_table_index(const StreamParams& params);  // 0..5
int32_t allocation_sblimit(const StreamParams& params);
int32_t allocation_bits(const StreamParams& params);
// Bits of the CRC behind the header: 16 in a protected frame, else 0.
constexpr int32_t crc_bits(const StreamParams& params) { return params.protection_bit ? 0 : 16; }
// Layer I/II bits left per frame for scfsi, scalefactors and samples.
int32_t available_bits(const StreamParams& params, int32_t total_bitrate);
// First line of long-block scalefactor band 21 at the stream's rate.
int32_t sfb21_start_line(const StreamParams& params);
void write_header(const StreamParams& params, HeaderTemplate& header);
// Writes the zero-terminated description (at most 79 characters).
void format_info_string(const StreamParams& params, std::span<char, INFO_STRING_ROOM> text);

// Layer I/II allocation table data (tables 0..5).
inline constexpr std::array<int32_t, 6> ALLOC_SBLIMIT = {27, 30, 8, 12, 30, 32};
inline constexpr std::array<int32_t, 6> ALLOC_BITS = {88, 94, 26, 38, 75, 128};
// MPEG-1 Layer II allocation table by [mode][sampling_frequency][bitrate_index]
// (ISO/IEC 11172-3 Annex B choice by bitrate per channel; -1 cannot occur with
// the bitrate lists above). Modes 0, 1 and 2 share their rows.
inline constexpr std::array<std::array<std::array<int8_t, 16>, 3>, 4> ALLOC_TABLE_SELECT = [] {
  constexpr std::array<std::array<int8_t, 16>, 3> stereo = {
      {{1, -1, -1, -1, 2, -1, 2, 0, 0, 0, 1, 1, 1, 1, 1, -1},
       {0, -1, -1, -1, 2, -1, 2, 0, 0, 0, 0, 0, 0, 0, 0, -1},
       {1, -1, -1, -1, 3, -1, 3, 0, 0, 0, 1, 1, 1, 1, 1, -1}}};
  constexpr std::array<std::array<int8_t, 16>, 3> mono = {
      {{1, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1},
       {0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1},
       {1, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1}}};
  return std::array<std::array<std::array<int8_t, 16>, 3>, 4>{stereo, stereo, stereo, mono};
}();
// Subbands with 4-, 4-, 3-, 2-bit allocation fields, in subband order.
inline constexpr std::array<std::array<int32_t, 4>, 6> ALLOC_FIELD_GROUPS = {
    {{3, 8, 12, 4}, {3, 8, 12, 7}, {2, 0, 6, 0}, {2, 0, 10, 0}, {4, 0, 7, 19}, {32, 0, 0, 0}}};

// MSB-first bit writer shared by the header writer and the Layer I/II packers.
struct BitWriter {
  uint32_t accumulator = 0;
  int32_t free_bits = 32;
  uint8_t* write_pointer = nullptr;
  uint8_t* start_pointer = nullptr;
};
void bits_init(BitWriter& w, uint8_t* destination);
// 1 <= count <= 16, 0 <= value < 2^count.
void put_bits(BitWriter& w, uint32_t value, int32_t count);
void flush_bits(BitWriter& w);

// Frame length and padding rule shared by every frame coder.
struct FramePadding {
  int32_t frame_bytes = 0;  // bytes of an unpadded frame
  int32_t remainder = 0;
  int32_t slot_bytes = 1;   // padding slot: 4 for Layer I, else 1
  int32_t sample_rate = 0;  // fs
  int32_t accumulator = 0;  // starts at fs
};
// Geometry for `layer` (1, 2, 3) and `id` at `total_bitrate` kbit/s and rate fs.
FramePadding frame_padding_setup(int32_t layer, int32_t id, int32_t total_bitrate, int32_t fs);
// Advances the padding state by one frame; returns true when this frame is padded
// (one slot longer, padding bit set).
bool next_frame_padded(FramePadding& p);
// Whether the next frame will be padded, without advancing (what
// next_frame_padded will return).
inline bool next_frame_will_pad(const FramePadding& p) { return p.accumulator - p.remainder <= 0; }

}  // namespace velqa::common
