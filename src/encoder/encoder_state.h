// The engine's per-stream state: one Encoder holds one of these.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "encoder/stream_params.h"
#include "input/rate_converter.h"
#include "layer12/layer12.h"
#include "layer12/layer12_state.h"
#include "layer3/layer3.h"
#include "layer3/layer3_state.h"
#include "velqa/velqa.h"

namespace velqa {

// One call's frame coder: `in` holds the call's input, `out` room for
// kFrameOutputRoom bytes. Returns the count pair.
using FrameCoderFn = CountPair (*)(Encoder::State& s, const uint8_t* in, uint8_t* out);

// Bytes of one call's converted input: 1152 16-bit samples per channel.
inline constexpr int32_t kConversionBufferBytes = 4608;

struct Encoder::State {
  // As requested by the caller and as made effective by the Layer set-up.
  EncodeConfig requested;
  EncodeConfig effective;
  encoder::StreamParams params;

  // Stage slots chosen by encoder_init: frame_coder is what encoder_frame
  // runs; with conversion it is the Layer's conversion wrapper, which runs
  // layer_coder on conversion_buffer.
  FrameCoderFn frame_coder = nullptr;
  FrameCoderFn layer_coder = nullptr;
  int32_t need = 0;  // input bytes one call needs; 0 without a stream
  bool converting = false;

  input::ConverterState converter;
  std::array<uint8_t, kConversionBufferBytes> conversion_buffer{};

  // The Layer coder's state; only the chosen Layer's exists.
  std::unique_ptr<layer12::Layer12State> layer12;
  std::unique_ptr<layer3::Layer3State> layer3;
};

}  // namespace velqa
