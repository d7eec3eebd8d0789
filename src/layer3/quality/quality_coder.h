// Layer III quality coder: a rate control of its own beside the reference
// one, chosen at set-up (EncodeConfig::quality). It shares the input stage,
// filterbanks, model, Huffman tables, writers and reservoir ring, and makes
// its own decisions:
//   - bandwidth by bitrate and rate, cut at a line (not a subband), and
//     narrowed by the signal: frame by frame at the low MPEG-1 bitrates
//     where the two channels hold different sounds (stereo.cpp), and at the
//     MPEG-2 rates' lowest bitrates where the upper band is weak
//     (narrow_band.h);
//   - left/right or mid/side per frame by the bits each needs at the mask,
//     and intensity stereo only where the budget is short (MPEG-1 below 64
//     kbit/s per channel, from a bound that rises with the bitrate; MPEG-2
//     at 22.05 and 24 kHz from 20 to 27 kbit/s per channel, in frames
//     of mid/side whose side bands above the bound ask for bits);
//   - per band a step that puts the quantization noise at the model's
//     allowed noise, then one offset (lambda, in steps) for the whole
//     granule found by bisection on the bit budget: more bits always lower
//     the noise everywhere, down to the finest step the Huffman tables allow
//     (global_gain may go below the reference floor of 142);
//   - scalefactors, scalefac_scale and preflag chosen per channel to realise
//     those steps with the least waste;
//   - the reservoir spent by demand: a granule asks for the bits it needs at
//     the mask, bounded by what the frame and the reservoir can give;
//   - block switching, with the call held back for the detector's look-ahead
//     (switching.h), and short granules of their own (switched_granule.h).
// Scalefactor band 21 (no scalefactor) is coded too, at the global gain.
//
// These are the entries the Layer III set-up chooses; the coder's state is
// quality_state.h, its tuning tuning.h.
#pragma once

#include <cstdint>

#include "common/stream_params.h"
#include "velqa/velqa.h"

namespace velqa::layer3 {

struct Layer3State;
struct Layer3Setup;
struct QualityState;

// Upper audio frequency in Hz of the quality coder by rate and bitrate.
int32_t quality_bandwidth(int32_t fs, int32_t total_bitrate, int32_t channels);
// Lowest frequency (Hz) coded as intensity stereo by bitrate per channel
// when the budget is short; 0 for none (from 64 kbit/s per channel on).
int32_t quality_intensity_bound(int32_t channel_bitrate);
// The same at the MPEG-2 rates (0: none).
int32_t quality_lsf_intensity_bound(int32_t channel_bitrate);
// The first band of q's layout coded as intensity stereo from `hz` on (a
// bound above), at most band 20 and below the last coded band;
// QUALITY_BANDS for none.
int32_t quality_intensity_band(const QualityState& q, int32_t hz, int32_t fs);
// Whether the configuration leaves the bandwidth to the coder (no request,
// or one from 24 kHz on).
bool quality_own_bandwidth(const EncodeConfig& config);
// Adjusts the reference geometry for the quality coder: bandwidth
// (band_limit, coded_lines and the stereo region; the stream's intensity bit
// off, the frame loops set it per frame). Returns the first line not coded
// (the cut-off within the last subband).
int32_t quality_geometry(const EncodeConfig& config, Layer3Setup& setup);
// Whether the coder chooses the bandwidth itself (no bandwidth asked for).
bool quality_own_bandwidth(const EncodeConfig& config);
// Upper audio frequency in Hz of a wide image (the side channel asking as
// many bits as the mid channel) for a stream whose own band ends at own_hz,
// by bitrate per channel: own_hz where the band is kept.
int32_t quality_wide_bandwidth(int32_t own_hz, int32_t channel_bitrate);
// Creates the quality coder's state of a stream (s.chosen) from its final
// set-up and the cut-off line quality_geometry returned; signal_bandwidth
// (a constant bitrate at the coder's own bandwidth): the signal may narrow
// the band (a wide image frame by frame, stereo.cpp; a weak upper band at
// the MPEG-2 rates, narrow_band.h).
void quality_setup(Layer3State& s, const common::StreamParams& params, int32_t cutoff_line,
                   bool signal_bandwidth);

// Frame loops (frame_loops.cpp), the slot of code_one_frame; they return
// the frame's mode extension.
int32_t quality_frame_mpeg1(Layer3State& s, int32_t g);
int32_t quality_frame_mpeg2(Layer3State& s, int32_t g);

}  // namespace velqa::layer3
