// Variable bitrate in the quality coder: each granule is coded at the
// level's noise (the model's allowed noise times the level's factor), with
// no budget but the format's, and each frame then takes the smallest
// standard bitrate whose frame, with the reservoir, holds its granules.
// An average bitrate codes as the constant bitrate of its target does (its
// band, stereo and shares of the bits by demand) with the frames' size
// free: the stream's bits over or under the target move the granules'
// share. These are the frame loops the set-up chooses for such streams,
// and their state.
#pragma once

#include <array>
#include <cstdint>

#include "velqa/velqa.h"

namespace velqa::layer3 {

struct Layer3State;
struct Layer3Setup;

struct VbrControl {
  bool on = false;
  float noise_db = 0.0f;      // the level's allowed noise against the model's, dB
  float noise_factor = 1.0f;  // the same as a power ratio
  int32_t min_index = 1;      // bitrate indices the frames may take
  int32_t max_index = 14;
  std::array<int32_t, 15> slot_bytes{};  // main data of an unpadded frame, by index
  std::array<int32_t, 15> frame_bytes{};
  float long_mean_bits = 0.0f;  // running mean of long granules' bits (all channels)
  // Average bitrate.
  int32_t abr_frame_bytes = 0;   // a frame's bytes at the target (0: no target)
  int32_t abr_slot_bytes = 0;    // its main data
  int64_t abr_excess_bytes = 0;  // the frames' bytes so far over the target's
  int64_t frames = 0;
};

// Whether `config` asks for a variable bitrate (Layer III quality coder).
bool vbr_requested(const EncodeConfig& config);
// The total bitrate the stream's header template and tag frame take.
int32_t vbr_nominal_channel_bitrate(int32_t sample_rate, int32_t mode);
// The level a stream starts at: its own, or the one an average bitrate's
// target suggests at coded rate fs (level 4 when neither is given).
float vbr_start_level(const EncodeConfig& config, int32_t fs, int32_t channels);
// Upper audio frequency in Hz of a stream at rate fs: its level's, or at an
// average bitrate the constant bitrate's of the target.
int32_t vbr_stream_bandwidth(const EncodeConfig& config, int32_t fs, int32_t channels);
// Upper audio frequency in Hz of a level at rate fs.
int32_t vbr_bandwidth(float level, int32_t fs);
// Sets up the state of a stream whose quality coder state exists.
void vbr_setup(Layer3State& s, const EncodeConfig& config);

// The frame loops (the slot of code_one_frame): a level's, an average
// bitrate's.
int32_t quality_vbr_frame_mpeg1(Layer3State& s, int32_t g);
int32_t quality_vbr_frame_mpeg2(Layer3State& s, int32_t g);
int32_t quality_abr_frame_mpeg1(Layer3State& s, int32_t g);
int32_t quality_abr_frame_mpeg2(Layer3State& s, int32_t g);

}  // namespace velqa::layer3
