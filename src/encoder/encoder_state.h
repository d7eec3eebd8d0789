// The engine's per-stream state (one Encoder holds one of these, allocated by
// encoder_init) and the one way in to it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/stream_params.h"
#include "encoder/stream_tag.h"
#include "input/float_converter.h"
#include "input/rate_converter.h"
#include "layer12/layer12.h"
#include "layer12/layer12_state.h"
#include "layer3/layer3.h"
#include "layer3/layer3_state.h"
#include "velqa/velqa.h"

namespace velqa {

// One call's frame coder: `in` holds the call's input, `out` room for
// FRAME_OUTPUT_ROOM bytes. Returns the count pair.
using FrameCoderFn = CountPair (*)(EncoderState& s, const uint8_t* in, uint8_t* out);

// Bytes of one call's converted input: 1152 samples per channel, 16-bit
// (the reference converter) or float (the float converter).
inline constexpr int32_t CONVERSION_BUFFER_BYTES = 9216;

struct EncoderState {
  // The Layer set-up's input (the corrected copy of the caller's record) and
  // what it made effective.
  EncodeConfig layer_config;
  EncodeConfig effective;
  common::StreamParams params;

  // Stage slot chosen by encoder_init: what encoder_frame runs, the Layer's
  // frame coder or, with conversion, its wrapper that codes conversion_buffer
  // (through the reference converter or the float converter).
  FrameCoderFn frame_coder = nullptr;
  int32_t need = 0;  // input bytes one call needs; 0 without a stream
  bool converting = false;

  input::ConverterState converter;
  input::FloatConverter float_converter;
  std::array<uint8_t, CONVERSION_BUFFER_BYTES> conversion_buffer{};

  // What the stream has taken so far, for the end-of-stream flush.
  int64_t input_bytes_total = 0;  // input bytes consumed by every coded block
  int64_t blocks_coded = 0;       // frame coder calls (1152 coded samples each)
  int32_t input_frame_bytes = 0;  // bytes of one input sample frame (all channels)
  int32_t input_rate = 0;
  int32_t coded_rate = 0;
  // How far the converter's output leads its input, in coded samples (the
  // centre of its FIR); 0 without a FIR.
  double converter_lead = 0.0;
  int32_t decoded_delay = 0;  // codec delay of the Layer, coded samples

  // End-of-stream flush (encoder_flush).
  enum class FlushPhase : uint8_t { kNone, kBlocks, kDrain, kDone };
  FlushPhase flush_phase = FlushPhase::kNone;
  int64_t flush_target_blocks = 0;   // blocks that cover the last real sample
  int64_t flush_real_left = 0;       // real input bytes not yet consumed
  std::vector<uint8_t> flush_input;  // `need` bytes: the rest of the input, then silence
  uint8_t silence_byte = 0;          // 0x80 for 8-bit input, 0 for 16-bit

  // The Layer coder's state; only the chosen Layer's exists.
  std::unique_ptr<layer12::Layer12State> layer12;
  std::unique_ptr<layer3::Layer3State> layer3;
  // The Info tag of a Layer III stream that has one.
  std::unique_ptr<StreamTag> tag;
};

// Blocks (frame coder calls) a stream of `input_bytes` in all is coded in:
// enough that the last input sample reaches the decoded output.
int64_t stream_blocks(const EncoderState& s, int64_t input_bytes);

// The Encoder's private parts, for the engine's entries and for tests that
// look inside a stream; nothing outside the engine and its tests includes
// this header.
struct EncoderAccess {
  // Null before the first encoder_init and after a move.
  static EncoderState* state(Encoder& e) { return e.state_.get(); }
  static const EncoderState* state(const Encoder& e) { return e.state_.get(); }
  static std::unique_ptr<EncoderState>& owner(Encoder& e) { return e.state_; }
  static void set_status(Encoder& e, EncoderStatus status) { e.status_ = status; }
  static EncoderStatus status(const Encoder& e) { return e.status_; }
};

}  // namespace velqa
