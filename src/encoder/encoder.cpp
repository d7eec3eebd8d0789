// The engine's four entries: stream set-up (coded rate, conversion, Layer
// dispatch), one call of encoding, the effective configuration and the
// one-line stream description.
#include <algorithm>

#include "encoder/coded_rate.h"
#include "encoder/encoder_state.h"
#include "velqa/velqa.h"

namespace velqa {

namespace {

// Layer frame coders on the engine state.
CountPair code_layer1(Encoder::State& s, const uint8_t* in, uint8_t* out) {
  return layer12::layer1_frame_coder(*s.layer12, in, out);
}
CountPair code_layer2(Encoder::State& s, const uint8_t* in, uint8_t* out) {
  return layer12::layer2_frame_coder(*s.layer12, in, out);
}
CountPair code_layer3(Encoder::State& s, const uint8_t* in, uint8_t* out) {
  return layer3::layer3_frame_coder(*s.layer3, in, out);
}

// Conversion wrapper of one Layer: convert one call's input, code it, and
// report the converter's consumption with the coder's output.
template <FrameCoderFn Coder>
CountPair convert_and_code(Encoder::State& s, const uint8_t* in, uint8_t* out) {
  const CountPair converted = input::rate_convert(s.converter, in, s.conversion_buffer.data());
  const CountPair coded = Coder(s, s.conversion_buffer.data(), out);
  return make_count_pair(consumed_bytes(converted), produced_bytes(coded));
}

// Without a set-up stream a call does nothing.
CountPair code_nothing(Encoder::State&, const uint8_t*, uint8_t*) { return make_count_pair(0, 0); }

int32_t fail(Encoder::State& s) {
  s.frame_coder = code_nothing;
  s.layer_coder = code_nothing;
  s.need = 0;
  return 0;
}

}  // namespace

Encoder::Encoder() : state_(std::make_unique<State>()) { state_->frame_coder = code_nothing; }
Encoder::~Encoder() = default;

int32_t encoder_init(Encoder& encoder, const EncodeConfig& config, int32_t width_flag,
                     int32_t algor_select, int32_t mono_downmix) {
  Encoder::State& s = encoder.state();
  s = Encoder::State{};  // a new stream starts from scratch
  fail(s);
  s.requested = config;

  const int32_t rate = config.sample_rate;
  if (rate < 4000 || rate > 48000) return 0;
  const int32_t in_channels = config.mode == 3 ? 1 : 2;
  const int32_t out_channels = mono_downmix != 0 ? 1 : in_channels;
  const int32_t in_bits = width_flag == 1 ? 8 : 16;

  const int32_t coded_rate = encoder::choose_coded_rate(rate, algor_select);
  if (coded_rate == 0) return 0;

  s.converting = in_bits != 16 || coded_rate != rate || in_channels != out_channels;
  int32_t converter_need = 0;
  int32_t passband_sb = 30;
  if (s.converting) {
    int32_t passband_hz = 0;
    converter_need = input::rate_converter_init(s.converter, rate, in_channels, in_bits, coded_rate,
                                                out_channels, passband_hz);
    if (converter_need <= 0) return fail(s);
    passband_sb = encoder::passband_subbands(passband_hz, coded_rate);
  }

  // The Layer's copy of the record.
  EncodeConfig layer_config = config;
  layer_config.sample_rate = coded_rate;
  if (out_channels == 1) layer_config.mode = 3;
  if (coded_rate > rate) {
    // Upsampled input has nothing above the converter's passband.
    if (layer_config.max_subbands < 1) layer_config.max_subbands = 30;
    layer_config.max_subbands = std::min(layer_config.max_subbands, passband_sb);
  }
  if (layer_config.layer != 1 && layer_config.layer != 2) layer_config.layer = 3;
  s.effective = layer_config;

  int32_t layer_need = 0;
  FrameCoderFn wrapper = nullptr;
  if (layer_config.layer == 1 || layer_config.layer == 2) {
    s.layer12 = std::make_unique<layer12::Layer12State>();
    s.layer_coder = layer_config.layer == 1 ? code_layer1 : code_layer2;
    wrapper =
        layer_config.layer == 1 ? convert_and_code<code_layer1> : convert_and_code<code_layer2>;
    layer_need = layer12::layer12_setup(*s.layer12, layer_config, s.params, s.effective);
  } else {
    s.layer3 = std::make_unique<layer3::Layer3State>();
    s.layer_coder = code_layer3;
    wrapper = convert_and_code<code_layer3>;
    layer_need = layer3::layer3_setup(*s.layer3, layer_config, s.params, s.effective);
  }
  if (layer_need <= 0) return fail(s);

  s.frame_coder = s.converting ? wrapper : s.layer_coder;
  s.need = s.converting ? converter_need : layer_need;
  return s.need;
}

CountPair encoder_frame(Encoder& encoder, std::span<const uint8_t> input,
                        std::span<uint8_t> output) {
  Encoder::State& s = encoder.state();
  // A call with less than the promised room would read or write out of bounds.
  if (input.size() < static_cast<size_t>(s.need) || output.size() < kFrameOutputRoom) {
    return make_count_pair(0, 0);
  }
  return s.frame_coder(s, input.data(), output.data());
}

void encoder_query_config(const Encoder& encoder, EncodeConfig& config) {
  config = encoder.state().effective;
}

void encoder_info_string(const Encoder& encoder, std::span<char, kInfoStringRoom> text) {
  encoder::format_info_string(encoder.state().params, text);
}

}  // namespace velqa
