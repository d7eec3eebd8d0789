// Per-stream state of the Layer III coder: every stage's state by value,
// the set-up results, the function slots chosen at set-up, the frame being
// coded and the bit reservoir; the quality coder's own state beside it, only
// when the set-up chose that coder. Created once per stream: the fresh value
// is the stream's initial state, and layer3_setup only fills in what depends
// on the settings.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "analysis/filterbank.h"
#include "analysis/psy_model.h"
#include "common/stream_params.h"
#include "input/input_stage.h"
#include "layer3/bitstream.h"
#include "layer3/frame_assembly.h"
#include "layer3/hybrid_filterbank.h"
#include "layer3/layer3_setup.h"
#include "layer3/quantizer.h"
#include "velqa/velqa.h"

namespace velqa::layer3 {

struct Layer3State;
// The frame coder of the stream (MPEG-1 or MPEG-2).
using Layer3FrameCoder = CountPair (*)(Layer3State& s, const uint8_t* input, uint8_t* output);
// The end-of-stream slot: writes frames still to come at `output` (at most
// FRAME_OUTPUT_ROOM bytes); 0 when none is left.
using Layer3FlushFn = uint32_t (*)(Layer3State& s, uint8_t* output);
// The model slot: analyses granule g of one or of both channels.
using PsyGranuleFn = void (*)(Layer3State& s, int32_t g);
// The granule loops of one frame (g: the frame of an MPEG-2 call): code the
// frame's granules into s.writer within s.budget; return the frame's mode
// extension (bit 0 intensity, bit 1 mid/side).
using FrameLoopsFn = int32_t (*)(Layer3State& s, int32_t g);

// The model's results until its first analysis: energy and threshold 100.
inline constexpr analysis::Layer3Masking INITIAL_MASKING = [] {
  analysis::Layer3Masking m{};
  m.band.fill({100.0f, 100.0f});
  return m;
}();

// The quality coder's state (layer3/quality/quality_state.h) and what frees
// it, defined where the type is complete.
struct QualityStream;
struct QualityStreamDelete {
  void operator()(QualityStream* q) const;
};

struct Layer3State {
  // --- Settings made effective at set-up ---
  Layer3Setup setup;
  int32_t phase_lines = 0;  // model lines tracked (the effective psy_lines)
  int32_t filter_out = 0;   // effective filter_select
  int32_t lowpass_hz = 0;   // the coder's upper audio frequency (the quality coder's cut-off)
  Layer3FrameCoder frame_coder = nullptr;
  Layer3FlushFn flush = nullptr;
  PsyGranuleFn psy_granule = nullptr;
  FrameLoopsFn frame_loops = nullptr;
  input::InputStageFn input_stage = nullptr;

  // --- Stage states (persistent history and their own scratch) ---
  input::InputStageState input;
  std::array<input::ChannelBuffer, 2> channel_buffer{};
  analysis::SubbandBuffer subbands;
  HybridState hybrid;
  Layer3Spectrum spectrum;
  analysis::PsyModel psy;
  std::array<analysis::Layer3Masking, 2> masking{INITIAL_MASKING, INITIAL_MASKING};
  QuantizerState quant;
  // --- Frame being coded ---
  common::FramePadding padding;  // padding accumulator (persistent)
  FrameBudget budget;            // byte budget of the current frame
  Layer3BitWriter writer;        // main data, then side information
  FrameSideInfo side_info;
  std::array<std::array<ScalefactorRecord, 2>, 2> scalefactors{};  // [granule][channel]

  // --- Bit reservoir and frame ring (persistent) ---
  Layer3Reservoir reservoir;

  // Frames whose coded main data could not be sent (more than byte_max
  // bytes or a part2_3_length beyond 12 bits): sent empty instead. Stays 0
  // while the rate control keeps its budgets.
  int32_t dropped_frames = 0;

  // --- The coder chosen at set-up beyond the shared stages: the quality
  // coder's state, null for the reference coder (whose state is the
  // stages' above) ---
  std::unique_ptr<QualityStream, QualityStreamDelete> chosen;
};

}  // namespace velqa::layer3
