// The engine's entries: stream set-up (coded rate, conversion, Layer
// dispatch), one call of encoding, the end-of-stream flush, the effective
// configuration, the one-line stream description, the bitrate report and the
// status texts.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <new>

#include "encoder/bitrate_report.h"
#include "encoder/coded_rate.h"
#include "encoder/encoder_state.h"
#include "velqa/velqa.h"

namespace velqa {

namespace {

// Layer frame coders on the engine state.
CountPair code_layer1(EncoderState& s, const uint8_t* in, uint8_t* out) {
  return layer12::layer1_frame_coder(*s.layer12, in, out);
}
CountPair code_layer2(EncoderState& s, const uint8_t* in, uint8_t* out) {
  return layer12::layer2_frame_coder(*s.layer12, in, out);
}
CountPair code_layer3(EncoderState& s, const uint8_t* in, uint8_t* out) {
  return layer3::layer3_frame_coder(*s.layer3, in, out);
}

// Conversion wrapper of one Layer: convert one call's input, code it, and
// report the converter's consumption with the coder's output.
template <FrameCoderFn Coder>
CountPair convert_and_code(EncoderState& s, const uint8_t* in, uint8_t* out) {
  const CountPair converted = input::rate_convert(s.converter, in, s.conversion_buffer.data());
  const CountPair coded = Coder(s, s.conversion_buffer.data(), out);
  return make_count_pair(consumed_bytes(converted), produced_bytes(coded));
}

// The same through the float converter: its float samples go to a Layer set
// up for them.
template <FrameCoderFn Coder>
CountPair float_convert_and_code(EncoderState& s, const uint8_t* in, uint8_t* out) {
  const CountPair converted = s.float_converter.convert(in, s.conversion_buffer.data());
  const CountPair coded = Coder(s, s.conversion_buffer.data(), out);
  return make_count_pair(consumed_bytes(converted), produced_bytes(coded));
}

// Without a set-up stream a call does nothing.
CountPair code_nothing(EncoderState&, const uint8_t*, uint8_t*) { return make_count_pair(0, 0); }

// How far ahead of its input the converter's output runs, in coded samples:
// a FIR output stands for the input at the centre of its taps, which begin at
// the output's own position. Interpolation and copying add nothing.
double converter_lead(const input::ConverterState& c, int32_t rate, int32_t coded_rate) {
  const double half_taps = (c.stage2.taps - 1) / 2.0;
  if (c.conv_mode == input::CONV_FIR) return half_taps * coded_rate / rate;
  if (c.conv_mode == input::CONV_TWO_STAGE && c.inter_rate > 0) {
    return half_taps * coded_rate / c.inter_rate;
  }
  return 0.0;
}

// Runs the frame coder once and keeps the stream's totals.
CountPair code_block(EncoderState& s, const uint8_t* in, uint8_t* out) {
  const CountPair counts = s.frame_coder(s, in, out);
  s.input_bytes_total += consumed_bytes(counts);
  ++s.blocks_coded;
  return counts;
}

// Fixes what the flush has to code: the caller's rest of the input, padded
// with silence, and enough blocks that the last real input sample reaches the
// decoded output. Nothing at all when the stream never had an input byte.
void begin_flush(EncoderState& s, std::span<const uint8_t> rest) {
  using Phase = EncoderState::FlushPhase;
  std::fill(s.flush_input.begin(), s.flush_input.end(), s.silence_byte);
  if (!rest.empty()) std::memcpy(s.flush_input.data(), rest.data(), rest.size());
  s.flush_real_left = static_cast<int64_t>(rest.size());
  const int64_t total_bytes = s.input_bytes_total + s.flush_real_left;
  stream_tag_input_ended(s, total_bytes);
  if (total_bytes == 0) {
    s.flush_phase = Phase::kDone;
    return;
  }
  s.flush_target_blocks = stream_blocks(s, total_bytes);
  s.flush_phase = Phase::kBlocks;
}

// Codes one block of the flush input and moves the rest up, topped up with
// silence, so the frame coder always finds `need` bytes.
uint32_t code_flush_block(EncoderState& s, uint8_t* out) {
  const CountPair counts = code_block(s, s.flush_input.data(), out);
  const size_t size = s.flush_input.size();
  const size_t used = std::min<size_t>(consumed_bytes(counts), size);
  std::memmove(s.flush_input.data(), s.flush_input.data() + used, size - used);
  std::fill(s.flush_input.end() - static_cast<std::ptrdiff_t>(used), s.flush_input.end(),
            s.silence_byte);
  s.flush_real_left = std::max<int64_t>(0, s.flush_real_left - static_cast<int64_t>(used));
  return produced_bytes(counts);
}

// Leaves the state without a stream (every call does nothing) and hands the
// reason back for set_up to return.
EncoderStatus fail(EncoderState& s, EncoderStatus why) {
  s.frame_coder = code_nothing;
  s.need = 0;
  return why;
}

// How a stream's input reaches its Layer coder.
enum class Conversion : uint8_t {
  kNone,       // the input as it is (16-bit or float at the coded rate)
  kReference,  // the reference converter (8/16-bit input; 16-bit out)
  kFloat,      // the float converter (libsoxr where the rates differ; float out)
};

// The reference coder keeps the reference converter for 8- and 16-bit
// input; the quality coder resamples with libsoxr, and float input is
// never reduced to 16 bits. A change of width or of channels at the same
// rate stays with the reference converter for integer input (exact).
Conversion choose_conversion(input::PcmFormat format, int32_t rate, int32_t coded_rate,
                             int32_t in_channels, int32_t out_channels, bool quality) {
  const bool rate_change = coded_rate != rate;
  if (format == input::PcmFormat::kFloat32) {
    return rate_change || in_channels != out_channels ? Conversion::kFloat : Conversion::kNone;
  }
  if (rate_change && quality) return Conversion::kFloat;
  if (format == input::PcmFormat::kUnsigned8 || rate_change || in_channels != out_channels)
    return Conversion::kReference;
  return Conversion::kNone;
}

// The Layer coder behind the converter the stream's input goes through.
template <FrameCoderFn Coder>
FrameCoderFn converting_coder(Conversion conversion) {
  return conversion == Conversion::kFloat ? float_convert_and_code<Coder> : convert_and_code<Coder>;
}

// The set-up proper, on a fresh state; may throw std::bad_alloc.
EncoderStatus set_up(EncoderState& s, const EncodeConfig& config, input::PcmFormat format,
                     int32_t algor_select, int32_t mono_downmix) {
  fail(s, EncoderStatus::kNoStream);
  // The converter's range: no rate below 8000 Hz has a conversion plan, and
  // none of them is a coded rate.
  // Float input goes through the float converter, which takes any rate of
  // its range to the coded rate of the rate's family.
  const int32_t rate = config.sample_rate;
  const bool float_input = format == input::PcmFormat::kFloat32;
  const bool rate_ok = float_input
                           ? rate >= encoder::FLOAT_RATE_MIN && rate <= encoder::FLOAT_RATE_MAX
                           : rate >= 8000 && rate <= 48000;
  if (!rate_ok) return fail(s, EncoderStatus::kSampleRateUnsupported);
  const int32_t in_channels = config.mode == 3 ? 1 : 2;
  const int32_t out_channels = mono_downmix != 0 ? 1 : in_channels;
  const int32_t in_bits = 8 * input::pcm_bytes(format);

  const int32_t coded_rate =
      encoder::choose_coded_rate(float_input ? encoder::family_rate(rate) : rate, algor_select);
  if (coded_rate == 0) return fail(s, EncoderStatus::kCodedRateUnsupported);

  const Conversion conversion =
      choose_conversion(format, rate, coded_rate, in_channels, out_channels, config.quality != 0);
  s.converting = conversion != Conversion::kNone;
  // What the Layer coder reads: float from the float converter or from a
  // float input coded as it is, 16-bit otherwise.
  const bool float_samples =
      conversion == Conversion::kFloat ||
      (conversion == Conversion::kNone && format == input::PcmFormat::kFloat32);
  const input::SampleFormat coder_format =
      float_samples ? input::SampleFormat::kFloat32 : input::SampleFormat::kInt16;
  int32_t converter_need = 0;
  int32_t passband_sb = 30;
  if (conversion == Conversion::kReference) {
    int32_t passband_hz = 0;
    converter_need = input::rate_converter_init(s.converter, rate, in_channels, in_bits, coded_rate,
                                                out_channels, passband_hz);
    if (converter_need <= 0) return fail(s, EncoderStatus::kConversionUnsupported);
    passband_sb = encoder::passband_subbands(passband_hz, coded_rate);
  } else if (conversion == Conversion::kFloat) {
    converter_need = s.float_converter.init(rate, in_channels, format, coded_rate, out_channels);
    if (converter_need <= 0) return fail(s, EncoderStatus::kConversionUnsupported);
    passband_sb = encoder::passband_subbands(s.float_converter.passband_hz(), coded_rate);
  }

  // The Layer's copy of the record.
  EncodeConfig layer_config = config;
  layer_config.sample_rate = coded_rate;
  if (out_channels == 1) layer_config.mode = 3;
  // The header's mode field has two bits: a mode above 3 names no stream.
  if (layer_config.mode > 3) return fail(s, EncoderStatus::kModeUnsupported);
  if (coded_rate > rate) {
    // Upsampled input has nothing above the converter's passband.
    if (layer_config.max_subbands < 1) layer_config.max_subbands = 30;
    layer_config.max_subbands = std::min(layer_config.max_subbands, passband_sb);
  }
  if (layer_config.layer != 1 && layer_config.layer != 2) layer_config.layer = 3;
  // A variable bitrate is the Layer III quality coder's alone: Layer I/II
  // decoders and broadcast chains expect a constant one, and the reference
  // coder's streams never change.
  const bool variable = layer_config.vbr_level >= 0.0f || layer_config.abr_kbps > 0;
  if (variable && (layer_config.layer != 3 || layer_config.quality == 0))
    return fail(s, EncoderStatus::kLayerSetupRefused);
  s.layer_config = layer_config;
  s.effective = layer_config;

  int32_t layer_need = 0;
  FrameCoderFn layer_coder = nullptr;
  FrameCoderFn wrapper = nullptr;
  if (layer_config.layer == 1 || layer_config.layer == 2) {
    s.layer12 = std::make_unique<layer12::Layer12State>();
    layer_coder = layer_config.layer == 1 ? code_layer1 : code_layer2;
    wrapper = layer_config.layer == 1 ? converting_coder<code_layer1>(conversion)
                                      : converting_coder<code_layer2>(conversion);
    layer_need = layer12::layer12_setup(*s.layer12, layer_config, s.params, s.effective,
                                        KernelSet::kBest, coder_format);
  } else {
    s.layer3 = std::make_unique<layer3::Layer3State>();
    layer_coder = code_layer3;
    wrapper = converting_coder<code_layer3>(conversion);
    layer_need = layer3::layer3_setup(*s.layer3, layer_config, s.params, s.effective,
                                      KernelSet::kBest, coder_format);
  }
  if (layer_need <= 0) return fail(s, EncoderStatus::kLayerSetupRefused);

  s.frame_coder = s.converting ? wrapper : layer_coder;
  s.need = s.converting ? converter_need : layer_need;

  s.input_frame_bytes = in_channels * in_bits / 8;
  s.input_rate = rate;
  s.coded_rate = coded_rate;
  // The float converter's output is aligned with its input.
  s.converter_lead =
      conversion == Conversion::kReference ? converter_lead(s.converter, rate, coded_rate) : 0.0;
  s.decoded_delay = layer_config.layer == 3 ? LAYER3_DECODED_DELAY : LAYER12_DECODED_DELAY;
  s.silence_byte = in_bits == 8 ? 0x80 : 0x00;
  s.flush_input.assign(static_cast<size_t>(s.need), s.silence_byte);
  stream_tag_setup(s, config);
  return EncoderStatus::kOk;
}

// One encoder_flush call once the flush has begun: the next frames of the
// padded rest and silence, then (Layer III) the reservoir's held frames.
uint32_t flush_step(EncoderState& s, uint8_t* out) {
  using Phase = EncoderState::FlushPhase;
  if (s.flush_phase == Phase::kBlocks) {
    // One block per call keeps the output within the room; blocks that
    // release no Layer III frame are followed by the next one at once.
    while (s.blocks_coded < s.flush_target_blocks || s.flush_real_left > 0) {
      const uint32_t produced = code_flush_block(s, out);
      if (produced > 0) return produced;
    }
    s.flush_phase = s.layer3 ? Phase::kDrain : Phase::kDone;
  }
  if (s.flush_phase == Phase::kDrain) {
    const uint32_t produced = layer3::layer3_flush(*s.layer3, out);
    if (produced > 0) return produced;
    s.flush_phase = Phase::kDone;
  }
  return 0;
}

// Stores a call's outcome and passes its result through.
template <typename T>
T report(Encoder& encoder, EncoderStatus status, T result) {
  EncoderAccess::set_status(encoder, status);
  return result;
}

}  // namespace

int64_t stream_blocks(const EncoderState& s, int64_t input_bytes) {
  if (input_bytes <= 0) return 0;
  // The last real sample frame (a partial one counts), at the coded rate.
  const int64_t frames = (input_bytes + s.input_frame_bytes - 1) / s.input_frame_bytes;
  const double last =
      static_cast<double>(frames - 1) * s.coded_rate / s.input_rate - s.converter_lead;
  const int64_t last_coded = std::max<int64_t>(0, static_cast<int64_t>(std::floor(last)));
  // Decoded output of n blocks is 1152 n samples; the last real sample sits
  // at last_coded + decoded_delay in it.
  int64_t blocks = (last_coded + s.decoded_delay + 1 + 1151) / 1152;
  // A stream of one lone frame is not taken up by common decoders (they
  // confirm a frame by the header behind it): Layer II and MPEG-1 Layer III,
  // one frame per block, get a second block then.
  const bool one_frame_per_block =
      s.effective.layer == 2 || (s.effective.layer == 3 && s.params.id == 1);
  if (one_frame_per_block) blocks = std::max<int64_t>(blocks, 2);
  return blocks;
}

Encoder::Encoder() noexcept = default;
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&& other) noexcept
    : state_(std::move(other.state_)), status_(other.status_) {
  other.status_ = EncoderStatus::kNoStream;
}
Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    state_ = std::move(other.state_);
    status_ = other.status_;
    other.status_ = EncoderStatus::kNoStream;
  }
  return *this;
}

EncoderStatus encoder_status(const Encoder& encoder) { return EncoderAccess::status(encoder); }

namespace {

int32_t init_stream(Encoder& encoder, const EncodeConfig& config, input::PcmFormat format,
                    int32_t algor_select, int32_t mono_downmix) {
  std::unique_ptr<EncoderState>& owner = EncoderAccess::owner(encoder);
  EncoderStatus status = EncoderStatus::kOutOfMemory;
  try {
    if (!owner) {
      owner = std::make_unique<EncoderState>();
    } else {
      *owner = EncoderState{};  // a new stream starts from scratch
    }
    status = set_up(*owner, config, format, algor_select, mono_downmix);
  } catch (const std::bad_alloc&) {
    // Whatever was built is dropped: no half-set-up stream stays behind.
    owner.reset();
  }
  return report(encoder, status, status == EncoderStatus::kOk ? owner->need : 0);
}

}  // namespace

int32_t encoder_init(Encoder& encoder, const EncodeConfig& config, int32_t width_flag,
                     int32_t algor_select, int32_t mono_downmix) {
  return init_stream(encoder, config,
                     width_flag == 1 ? input::PcmFormat::kUnsigned8 : input::PcmFormat::kSigned16,
                     algor_select, mono_downmix);
}

int32_t encoder_init_float(Encoder& encoder, const EncodeConfig& config, int32_t algor_select,
                           int32_t mono_downmix) {
  return init_stream(encoder, config, input::PcmFormat::kFloat32, algor_select, mono_downmix);
}

CountPair encoder_frame(Encoder& encoder, std::span<const uint8_t> input,
                        std::span<uint8_t> output) {
  constexpr CountPair NOTHING = make_count_pair(0, 0);
  EncoderState* s = EncoderAccess::state(encoder);
  if (s == nullptr || s->need <= 0) return report(encoder, EncoderStatus::kNoStream, NOTHING);
  // A call with less than the promised room would read or write out of bounds.
  if (input.size() < static_cast<size_t>(s->need)) {
    return report(encoder, EncoderStatus::kInputTooShort, NOTHING);
  }
  if (output.size() < FRAME_OUTPUT_ROOM) {
    return report(encoder, EncoderStatus::kOutputTooSmall, NOTHING);
  }
  if (s->flush_phase != EncoderState::FlushPhase::kNone) {
    return report(encoder, EncoderStatus::kFlushStarted, NOTHING);
  }
  // The frame coders work in the state's own storage and allocate nothing.
  // A tagged stream's first call writes the placeholder tag frame first (the
  // first call of a Layer III stream writes at most two frames of half the
  // room: the room holds both).
  const uint32_t lead = stream_tag_placeholder(*s, output.data());
  const CountPair counts = code_block(*s, input.data(), output.data() + lead);
  assert(lead + produced_bytes(counts) <= FRAME_OUTPUT_ROOM);
  stream_tag_record(*s, output.subspan(lead, produced_bytes(counts)));
  return report(encoder, EncoderStatus::kOk,
                make_count_pair(consumed_bytes(counts), lead + produced_bytes(counts)));
}

uint32_t encoder_flush(Encoder& encoder, std::span<const uint8_t> remaining_input,
                       std::span<uint8_t> output) {
  EncoderState* s = EncoderAccess::state(encoder);
  if (s == nullptr || s->need <= 0) return report(encoder, EncoderStatus::kNoStream, 0u);
  if (output.size() < FRAME_OUTPUT_ROOM) return report(encoder, EncoderStatus::kOutputTooSmall, 0u);
  if (s->flush_phase == EncoderState::FlushPhase::kNone) {
    if (remaining_input.size() >= static_cast<size_t>(s->need)) {
      return report(encoder, EncoderStatus::kFlushInputTooLong, 0u);
    }
    begin_flush(*s, remaining_input);
  }
  // A tagged stream that begins with the flush gets its placeholder alone.
  if (s->flush_phase != EncoderState::FlushPhase::kDone) {
    const uint32_t lead = stream_tag_placeholder(*s, output.data());
    if (lead > 0) return report(encoder, EncoderStatus::kOk, lead);
  }
  // The flush codes from storage sized by encoder_init: nothing allocates.
  const uint32_t produced = flush_step(*s, output.data());
  stream_tag_record(*s, output.first(produced));
  if (produced == 0 && s->tag) s->tag->complete = true;
  return report(encoder, EncoderStatus::kOk, produced);
}

uint32_t encoder_tag_frame(Encoder& encoder, std::span<uint8_t> output) {
  EncoderState* s = EncoderAccess::state(encoder);
  if (s == nullptr || s->need <= 0) return report(encoder, EncoderStatus::kNoStream, 0u);
  if (output.size() < FRAME_OUTPUT_ROOM) return report(encoder, EncoderStatus::kOutputTooSmall, 0u);
  return report(encoder, EncoderStatus::kOk, stream_tag_frame(*s, output.data()));
}

void encoder_gapless_info(const Encoder& encoder, GaplessInfo& info) {
  info = GaplessInfo{};
  const EncoderState* s = EncoderAccess::state(encoder);
  // A stream that ended without an input byte has no frames, no tag either.
  if (s == nullptr || !s->tag || (s->tag->complete && !s->tag->placeholder_written)) return;
  const tag::GaplessCounts c = stream_tag_counts(*s);
  info.tagged = 1;
  info.complete = s->tag->complete ? 1 : 0;
  info.frames = c.frames;
  info.music_samples = c.music_samples;
  info.leading = c.leading;
  info.trailing = c.frames >= 0 ? c.trailing : -1;
  info.samples_per_frame = s->tag->layout.samples_per_frame;
  info.tag_frame_bytes = s->tag->layout.frame_bytes;
}

void encoder_query_config(const Encoder& encoder, EncodeConfig& config) {
  const EncoderState* s = EncoderAccess::state(encoder);
  config = s != nullptr ? s->effective : EncodeConfig{};
}

void encoder_info_string(const Encoder& encoder, std::span<char, INFO_STRING_ROOM> text) {
  const EncoderState* s = EncoderAccess::state(encoder);
  common::format_info_string(s != nullptr ? s->params : common::StreamParams{}, text);
}

void encoder_query_bitrate(const Encoder& encoder, BitrateReport& report) {
  const EncoderState* s = EncoderAccess::state(encoder);
  report = s != nullptr && s->need > 0 ? encoder::bitrate_report(s->layer_config) : BitrateReport{};
}

const char* status_string(EncoderStatus status) {
  // Indexed by the status value.
  static constexpr const char* TEXTS[ENCODER_STATUS_COUNT] = {
      "ok",
      "no stream is set up",
      "input sample rate outside 8000..48000 Hz",
      "algor_select names no coded sample rate",
      "the rate converter cannot take this input",
      "mode above 3",
      "the Layer coder cannot frame these settings",
      "out of memory",
      "input shorter than one block",
      "output room below one call's maximum",
      "the stream is being flushed",
      "flush input holds a whole block or more",
  };
  const auto index = static_cast<int32_t>(status);
  return index >= 0 && index < ENCODER_STATUS_COUNT ? TEXTS[index] : "unknown status";
}

}  // namespace velqa
