// Layer III set-up: bitrate defaults, stream parameters and header template,
// frame geometry, band limit and stereo region. The arithmetic lives in
// layer3_geometry (no other stage is touched); layer3_setup (layer3.h) runs
// it, then the set-ups of every stage on a fresh state.
#pragma once

#include <array>
#include <cstdint>

#include "common/stream_params.h"
#include "velqa/velqa.h"

namespace velqa::layer3 {

// Bits set aside per granule and channel for the scalefactors.
inline constexpr int32_t SCALEFACTOR_RESERVE = 74;
// Most scalefactor bits of the second channel in MPEG-2 joint stereo (the
// intensity form): its intensity positions stay at 6 or below, so its three
// groups of 7 bands take at most 4, 4 and 3 bits a band.
inline constexpr int32_t MPEG2_INTENSITY_SCALEFACTOR_BITS = 77;
inline constexpr int32_t MAX_STEREO_BLEND_LINES = 288;

// Bandwidth factor by mode (stereo, joint stereo, dual channel, mono).
inline constexpr std::array<float, 4> BANDWIDTH_MODE_FACTOR = {1.1f, 1.333f, 1.0f, 1.0f};

// Results of the set-up arithmetic, fixed for the stream.
struct Layer3Setup {
  int32_t mode = 0;               // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  int32_t id = 1;                 // 1 MPEG-1, 0 MPEG-2 low sampling frequencies
  int32_t sample_rate_index = 0;  // sampling_frequency of the header
  int32_t channels = 2;
  int32_t stereo = 1;           // mode is not 3
  int32_t fs = 0;               // coded rate, Hz
  int32_t total_bitrate = 0;    // kbit/s, all channels
  int32_t channel_bitrate = 0;  // per-channel request after defaults and minimum, kbit/s
  int32_t sfb21_start = 0;      // first line of long-block band 21
  int32_t table_subbands = 0;   // (sfb21_start + 17) / 18
  int32_t joint_bound = 0;      // stereo bound in subbands, before the band limit
  int32_t band_limit = 0;       // coded subbands
  int32_t joint_limit = 0;      // min(joint_bound, band_limit)
  int32_t coded_lines = 0;      // lines of channel 0 (every channel outside joint stereo)
  int32_t stereo_lines = 0;     // lines of channel 1; joint stereo: the mid/side region
  int32_t intensity_on = 0;     // joint stereo
  int32_t joint_on = 0;         // joint stereo
  int32_t is_start_sfb = 0;     // bands covering stereo_lines (quantizer_setup)
  int32_t frame_bytes = 0;      // unpadded frame
  int32_t padding_remainder = 0;
  int32_t side_info_bytes = 0;     // 17/32 (MPEG-1), 9/17 (MPEG-2)
  int32_t crc_bytes = 0;           // 2 when frames carry a CRC, else 0
  int32_t main_slot_bytes = 0;     // main data of an unpadded frame
  int32_t mdb_limit = 511;         // largest main_data_begin: 511 (MPEG-1), 255 (MPEG-2)
  int32_t mean_granule_bits = 0;   // average Huffman bits per granule and channel
  int32_t stereo_blend_lines = 0;  // 0..288, MPEG-2 stereo only
  int32_t psy_lines = 0;           // lines requested from the model
  int32_t need = 0;                // input bytes per call: 2304 x channels
  common::HeaderTemplate header{};
};

// Upper audio frequency in Hz the encoder codes by default.
int32_t default_bandwidth(int32_t fs, int32_t total_bitrate, int32_t mode);

// Bitrate defaults and minimum, stream_setup and write_header, frame geometry,
// band limit, stereo region and model line count (set-up steps that need no
// other stage). `config` is the corrected record of the encoder interface.
// Returns false (and leaves `setup` partly filled) when the stream parameters
// are not Layer III.
bool layer3_geometry(const EncodeConfig& config, common::StreamParams& params, Layer3Setup& setup);

}  // namespace velqa::layer3
