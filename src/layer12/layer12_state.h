// Per-stream state of the Layer I/II coder, by lifetime: the set-up (fixed
// for the stream, with the stage slots), the frame layout, the history
// carried from call to call and the per-call scratch. Everything is indexed
// by allocation entry e = 2 * subband + channel where it is per entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "analysis/filterbank.h"
#include "analysis/psy_model.h"
#include "common/stream_params.h"
#include "input/input_stage.h"
#include "layer12/alloc_tables.h"
#include "layer12/layer12_kernels.h"

namespace velqa::layer12 {

namespace quality {
struct QualityState;  // quality/quality_state.h
// Frees a quality coder's state (defined with its set-up).
struct QualityStateDeleter {
  void operator()(QualityState* q) const noexcept;
};
}  // namespace quality

struct Layer12State;

// Stage slots, chosen once by layer12_setup.
using Layer12Stage = void (*)(Layer12State& s);
using AllocateFn = void (*)(Layer12State& s, int32_t pass);
using Layer1FrameFn = void (*)(Layer12State& s, int32_t frame);

// Where a joint frame body shares allocation fields, in allocation entries
// (an entry is one subband of one channel).
struct PackingParams {
  int32_t bound_entries = 0;  // joint: 2 x bound before table limits; else 2 x table sblimit
  int32_t joint = 0;
};

// One coded entry of the current call, ready for the sample loops.
struct ActiveEntry {
  int32_t e = 0;
  int32_t quant_class = 0;
  int32_t bits = 0;    // bits per sample, or per group code for grouped classes
  int32_t group = 0;   // 3, 5 or 9 for grouped classes, else 0
  float half = 0.0f;   // HALF_LEVELS of the class
  float scale = 0.0f;  // half x scf_mult of the current part
};

// Header mode codes.
inline constexpr int32_t STEREO_MODE = 0;
inline constexpr int32_t JOINT_MODE = 1;
inline constexpr int32_t DUAL_MODE = 2;
inline constexpr int32_t MONO_MODE = 3;

// The subband samples of a call in SubbandBuffer: slot t holds 64 values
// (subband sb of channel ch at 2 sb + ch); a part (one scalefactor) is 12 slots.
inline constexpr int32_t SLOT_STRIDE = 64;
inline constexpr int32_t SLOTS_PER_PART = 12;

// Demand of an entry with nothing to code (hundredths of a dB): the value of
// every entry the model never writes (channel 1 in mono, beyond sblimit).
inline constexpr int32_t NOTHING_TO_CODE = 20000;

template <std::size_t N>
constexpr std::array<int32_t, N> filled_array(int32_t value) {
  std::array<int32_t, N> a{};
  a.fill(value);
  return a;
}

// Fixed for the stream: set by layer12_setup, only read by the stages.
struct Layer12Setup {
  common::StreamParams params;
  int32_t layer2 = 1;
  int32_t mode = 0;
  int32_t stereo = 1;
  int32_t total_bitrate = 0;
  int32_t sample_rate_hz = 0;
  int32_t alloc_table_index = 0;
  int32_t table_sblimit = 0;
  int32_t bound = 0;  // configured joint bound (the quality coder picks one per frame)
  int32_t sblimit = 0;
  int32_t coded_bound = 0;
  int32_t frame_bits = 0;  // per frame (per channel in dual mode; one of three in Layer I)
  int32_t npass = 1;
  int32_t input_bytes_per_call = 0;
  int32_t entry_step = 1;  // 2 for mono: channel-0 entries only
  float low_rate_factor = 1.0f;
  int32_t hf_penalty_start = ENTRIES;
  std::array<int32_t, 60> hf_penalty{};

  // Tables of the stream.
  std::array<int32_t, 32> subband_class{};  // allocation class k of each subband
  std::array<std::array<int32_t, STEPS>, ALLOC_CLASSES> quant_class{};
  const std::array<float, 64>* scf_recip = nullptr;

  // Stage slots.
  input::InputStageFn input_stage = nullptr;
  Layer12Stage filterbank_stage = nullptr;
  analysis::PolyphaseFn polyphase = nullptr;  // the filterbank kernel of the stream's set
  const Layer12Kernels* kernels = nullptr;    // the Layer I/II kernels of the stream's set
  Layer12Stage model_stage = nullptr;
  Layer12Stage select_stage = nullptr;
  AllocateFn allocate = nullptr;
  // Everything between the model and the packing: allocation, scalefactor
  // selection, intensity (the reference coder's or the quality coder's).
  Layer12Stage allocation_stage = nullptr;
  // Layer I, when set: runs before each of the three frames of a call is
  // written (the quality coder allocates every frame on its own).
  Layer1FrameFn layer1_frame_stage = nullptr;
};

// The layout of the frames: set up with the stream; the quality coder's
// joint bound rewrites the mode bits and the joint fields before each frame.
struct FrameLayout {
  common::HeaderTemplate header{};
  PackingParams packing;
};

// Carried from call to call.
struct Layer12History {
  common::FramePadding padding;  // frame_bytes, remainder, pad unit, accumulator
  // Step table of every entry, built at set-up; the allocation passes rewrite
  // the first step's cost (Layer I keeps the built one outside intensity).
  AllocSteps alloc_steps{};
  // The analysis stages.
  input::InputStageState input;
  input::ChannelBuffer left{};
  input::ChannelBuffer right{};
  analysis::SubbandBuffer subbands;
  analysis::PsyModel psy;
};

// Written anew by every call, from the scalefactors to the packing.
struct Layer12Scratch {
  std::array<std::array<int32_t, 3>, ENTRIES> scf_index{};
  std::array<std::array<float, 3>, ENTRIES> scf_mult{};
  std::array<int32_t, ENTRIES> scfsi{};
  std::array<int32_t, ENTRIES> neg_smr = filled_array<ENTRIES>(NOTHING_TO_CODE);
  std::array<int32_t, ENTRIES> neg_smr_2 = filled_array<ENTRIES>(NOTHING_TO_CODE);
  std::array<int32_t, ENTRIES> scf_level = filled_array<ENTRIES>(NOTHING_TO_CODE);
  std::array<int32_t, ENTRIES> alloc_index{};
  std::array<int32_t, 2> bits_left{};
  std::array<int32_t, ENTRIES> tx_alloc{};  // transmitted allocation (intensity: channel 0's)
  std::array<ActiveEntry, ENTRIES> active{};
  int32_t active_count = 0;
  common::BitWriter writer;
};

// A fresh value is a stream before set-up: layer12_setup starts from one.
struct Layer12State {
  Layer12Setup setup;
  FrameLayout layout;
  Layer12History history;
  Layer12Scratch scratch;
  // The quality coder's own state: made by its set-up, none in a reference
  // stream.
  std::unique_ptr<quality::QualityState, quality::QualityStateDeleter> quality;
};

}  // namespace velqa::layer12
