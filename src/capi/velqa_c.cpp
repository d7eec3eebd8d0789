// The C interface: a handle around one Encoder, the configuration struct
// mapped field by field onto EncodeConfig, and the engine's statuses passed on
// with their values unchanged.
#include "velqa/velqa_c.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>

#include "velqa/velqa.h"

// The engine's configuration has no fields for the three flags kept beside it, so the handle
// stores them for velqa_query_config to report. They keep the values of the last set-up call that
// passed the argument checks, even when the engine then opened no stream.
struct velqa_encoder {
  velqa::Encoder engine;
  // The set-up arguments of the current stream, as given.
  int32_t width_flag = 0;
  int32_t algor_select = 0;
  int32_t mono_downmix = 0;
  int32_t need = 0;  // encoder_init's result: input bytes per block, 0 without a stream
};

namespace {

using velqa::EncoderStatus;

// The engine's statuses are the first velqa_status values.
static_assert(static_cast<int>(VELQA_STATUS_OK) == static_cast<int>(EncoderStatus::kOk));
static_assert(static_cast<int>(VELQA_STATUS_NO_STREAM) ==
              static_cast<int>(EncoderStatus::kNoStream));
static_assert(static_cast<int>(VELQA_STATUS_OUT_OF_MEMORY) ==
              static_cast<int>(EncoderStatus::kOutOfMemory));
static_assert(static_cast<int>(VELQA_STATUS_FLUSH_INPUT_TOO_LONG) ==
              static_cast<int>(EncoderStatus::kFlushInputTooLong));
// The interface's own statuses start right behind the engine's. A status added to the engine stops
// the build here until the C values are moved along, which keeps the plain cast in from_engine
// correct.
static_assert(static_cast<int>(VELQA_STATUS_NULL_ARGUMENT) == velqa::ENCODER_STATUS_COUNT);
// C callers see only the macros, for instance to size their buffers, so a changed engine constant
// has to fail here and not in their programs.
static_assert(VELQA_OUTPUT_ROOM == velqa::FRAME_OUTPUT_ROOM);
static_assert(VELQA_INFO_STRING_ROOM == velqa::INFO_STRING_ROOM);
static_assert(VELQA_LAYER12_DECODED_DELAY == velqa::LAYER12_DECODED_DELAY);
static_assert(VELQA_LAYER3_DECODED_DELAY == velqa::LAYER3_DECODED_DELAY);

// Sizes of velqa_config this library reads and writes: the first version's
// (up to mono_downmix), the second's (up to expected_input_frames) and the
// current one. A caller's struct is read and
// written only as far as its size; fields beyond it keep their defaults.
constexpr size_t CONFIG_SIZE_V1 = offsetof(velqa_config, crc);
constexpr size_t CONFIG_SIZE_V2 = offsetof(velqa_config, vbr_level);
// This size moves when a field is appended. The present size must then be frozen as another
// offsetof constant, or callers built with today's struct are refused.
constexpr size_t CONFIG_SIZE_V3 = sizeof(velqa_config);
// Versions are told apart by size alone, so new fields may only go at the end. One inserted before
// crc would push its offset off 64 and shift what older callers have already compiled in.
static_assert(CONFIG_SIZE_V1 == 64);
static_assert(CONFIG_SIZE_V2 == 80);
// Only exact matches pass: 64 and 80 are known, 72 is not. The copies below take their length from
// the caller's size and rely on this check, which keeps that length within sizeof(velqa_config).
bool config_size_known(size_t size) {
  return size == CONFIG_SIZE_V1 || size == CONFIG_SIZE_V2 || size == CONFIG_SIZE_V3;
}

// The defaults, config_size included.
velqa_config default_config(size_t size);

// The caller's struct as far as it reaches, the defaults beyond.
velqa_config read_config(const velqa_config& caller) {
  // The size must already have passed config_size_known. It goes into the defaults too, because a
  // first-version caller gets a different info_tag.
  velqa_config c = default_config(caller.config_size);
  // With a size of 64 this copies everything before crc; crc and the fields after it keep their
  // defaults.
  std::memcpy(&c, &caller, caller.config_size);
  return c;
}
void write_config(const velqa_config& c, velqa_config& caller) {
  // The config_size inside c has to equal the caller's, as default_config arranges, since the copy
  // overwrites that field as well.
  std::memcpy(&caller, &c, caller.config_size);
}

// Sizes of velqa_bitrate_report this library writes: the first version's.
constexpr size_t BITRATE_REPORT_SIZE_V1 = sizeof(velqa_bitrate_report);

velqa_status from_engine(EncoderStatus status) { return static_cast<velqa_status>(status); }

// The two structs are matched by name, not by layout. width_flag, algor_select and mono_downmix
// have no counterpart here and reach the engine as separate arguments. A new field needs a line
// both here and in copy_engine_config, or it is lost in one direction.
velqa::EncodeConfig engine_config(const velqa_config& c) {
  velqa::EncodeConfig e;
  e.mode = c.mode;
  e.bitrate = c.bitrate;
  e.sample_rate = c.sample_rate;
  e.nsbstereo = c.nsbstereo;
  e.filter_select = c.filter_select;
  e.bandwidth_hz = c.bandwidth_hz;
  e.max_subbands = c.max_subbands;
  e.stereo_blend_lines = c.stereo_blend_lines;
  e.npass = c.npass;
  e.psy_lines = c.psy_lines;
  e.layer = c.layer;
  e.quality = c.quality;
  e.crc = c.crc;
  e.info_tag = c.info_tag;
  e.expected_input_frames = c.expected_input_frames;
  e.vbr_level = c.vbr_level;
  e.vbr_min_kbps = c.vbr_min_kbps;
  e.vbr_max_kbps = c.vbr_max_kbps;
  e.abr_kbps = c.abr_kbps;
  return e;
}

// The way back from engine_config. It leaves config_size and the three flags alone, so the caller
// of this function has to fill them.
void copy_engine_config(const velqa::EncodeConfig& e, velqa_config& c) {
  c.mode = e.mode;
  c.bitrate = e.bitrate;
  c.sample_rate = e.sample_rate;
  c.nsbstereo = e.nsbstereo;
  c.filter_select = e.filter_select;
  c.bandwidth_hz = e.bandwidth_hz;
  c.max_subbands = e.max_subbands;
  c.stereo_blend_lines = e.stereo_blend_lines;
  c.npass = e.npass;
  c.psy_lines = e.psy_lines;
  c.layer = e.layer;
  c.quality = e.quality;
  c.crc = e.crc;
  c.info_tag = e.info_tag;
  c.expected_input_frames = e.expected_input_frames;
  c.vbr_level = e.vbr_level;
  c.vbr_min_kbps = e.vbr_min_kbps;
  c.vbr_max_kbps = e.vbr_max_kbps;
  c.abr_kbps = e.abr_kbps;
}

velqa_config default_config(size_t size) {
  // Zeroing first gives the three flags, which copy_engine_config does not set, a defined default
  // of 0.
  velqa_config c{};
  c.config_size = static_cast<uint32_t>(size);
  // A freshly constructed EncodeConfig supplies the values, so the engine's defaults are not
  // repeated here.
  copy_engine_config(velqa::EncodeConfig{}, c);
  // A caller of the first version cannot write the finished tag frame over
  // the placeholder: its streams stay as they were, without one.
  if (size == CONFIG_SIZE_V1) c.info_tag = 0;
  return c;
}

// Both set-up entries: the caller's struct read as far as it reaches (the
// defaults beyond), then the 16-bit/8-bit or the float entry.
velqa_status init_encoder(velqa_encoder* encoder, const velqa_config* config, bool float_samples) {
  // Both checks come before the first write to the handle, so a refused call leaves the current
  // stream as it was. The null test must precede the read of config_size, and the size test must
  // precede the copy.
  if (encoder == nullptr || config == nullptr) return VELQA_STATUS_NULL_ARGUMENT;
  if (!config_size_known(config->config_size)) return VELQA_STATUS_CONFIG_SIZE_UNKNOWN;
  const velqa_config c = read_config(*config);
  encoder->width_flag = c.width_flag;
  encoder->algor_select = c.algor_select;
  encoder->mono_downmix = c.mono_downmix;
  // The float entry takes no width_flag. The value given is still stored above and reported back
  // by velqa_query_config.
  encoder->need = float_samples ? velqa::encoder_init_float(encoder->engine, engine_config(c),
                                                            c.algor_select, c.mono_downmix)
                                : velqa::encoder_init(encoder->engine, engine_config(c),
                                                      c.width_flag, c.algor_select, c.mono_downmix);
  // The byte count alone cannot say why a set-up failed, so the reason is read from the engine
  // afterwards.
  return from_engine(velqa::encoder_status(encoder->engine));
}

}  // namespace

extern "C" {

// These two conditions are detected in this interface and worded here; the other values go to the
// engine's own table. VELQA_STATUS_NULL_ARGUMENT equals ENCODER_STATUS_COUNT and so lies just past
// the engine's statuses.
const char* velqa_status_string(velqa_status status) {
  switch (status) {
    case VELQA_STATUS_NULL_ARGUMENT:
      return "a required pointer is NULL";
    case VELQA_STATUS_CONFIG_SIZE_UNKNOWN:
      return "configuration size unknown to this library";
    default:
      return velqa::status_string(static_cast<EncoderStatus>(status));
  }
}

const char* velqa_version_string(void) { return VELQA_VERSION_STRING; }

// The size comes as an argument because the struct may still be uninitialised. It is stored in
// config_size, which velqa_encoder_init and velqa_query_config later read to learn how far the
// struct reaches.
velqa_status velqa_config_init(velqa_config* config, size_t config_size) {
  if (config == nullptr) return VELQA_STATUS_NULL_ARGUMENT;
  if (!config_size_known(config_size)) return VELQA_STATUS_CONFIG_SIZE_UNKNOWN;
  const velqa_config defaults = default_config(config_size);
  // Only config_size bytes may be written: an older caller's struct ends there.
  std::memcpy(config, &defaults, config_size);
  return VELQA_STATUS_OK;
}

// The nothrow form turns a failed allocation into a null *encoder and a status, where C code could
// not catch an exception. The caller owns the handle and ends it with velqa_encoder_destroy.
velqa_status velqa_encoder_create(velqa_encoder** encoder) {
  if (encoder == nullptr) return VELQA_STATUS_NULL_ARGUMENT;
  *encoder = new (std::nothrow) velqa_encoder;
  return *encoder != nullptr ? VELQA_STATUS_OK : VELQA_STATUS_OUT_OF_MEMORY;
}

// Deleting a null pointer does nothing, so a handle whose creation failed may be passed.
void velqa_encoder_destroy(velqa_encoder* encoder) { delete encoder; }

velqa_status velqa_encoder_init(velqa_encoder* encoder, const velqa_config* config) {
  return init_encoder(encoder, config, false);
}

velqa_status velqa_encoder_init_float(velqa_encoder* encoder, const velqa_config* config) {
  return init_encoder(encoder, config, true);
}

// Returns 0 for a null handle, before the first set-up and after one that opened no stream.
size_t velqa_input_block_bytes(const velqa_encoder* encoder) {
  return encoder != nullptr ? static_cast<size_t>(encoder->need) : 0;
}

size_t velqa_output_room(void) { return velqa::FRAME_OUTPUT_ROOM; }

velqa_status velqa_encode(velqa_encoder* encoder, const uint8_t* input, size_t input_size,
                          uint8_t* output, size_t output_size, size_t* consumed, size_t* produced) {
  // The counts are cleared before the arguments are checked, so a caller that ignores the status
  // still reads zeros and not stale numbers.
  if (consumed != nullptr) *consumed = 0;
  if (produced != nullptr) *produced = 0;
  // A null input is refused even with input_size 0, unlike the rest argument of velqa_flush.
  if (encoder == nullptr || input == nullptr || output == nullptr || consumed == nullptr ||
      produced == nullptr) {
    return VELQA_STATUS_NULL_ARGUMENT;
  }
  // One engine call returns both counts packed together: the bytes taken from input and the bytes
  // written to output.
  const velqa::CountPair counts =
      velqa::encoder_frame(encoder->engine, std::span<const uint8_t>(input, input_size),
                           std::span<uint8_t>(output, output_size));
  *consumed = velqa::consumed_bytes(counts);
  *produced = velqa::produced_bytes(counts);
  return from_engine(velqa::encoder_status(encoder->engine));
}

velqa_status velqa_flush(velqa_encoder* encoder, const uint8_t* rest, size_t rest_size,
                         uint8_t* output, size_t output_size, size_t* produced) {
  if (produced != nullptr) *produced = 0;
  // Having no input left is normal at the end of a stream, so a null rest is an error only when
  // rest_size claims bytes behind it.
  if (encoder == nullptr || output == nullptr || produced == nullptr ||
      (rest == nullptr && rest_size > 0)) {
    return VELQA_STATUS_NULL_ARGUMENT;
  }
  const std::span<const uint8_t> remaining =
      rest != nullptr ? std::span<const uint8_t>(rest, rest_size) : std::span<const uint8_t>();
  *produced =
      velqa::encoder_flush(encoder->engine, remaining, std::span<uint8_t>(output, output_size));
  return from_engine(velqa::encoder_status(encoder->engine));
}

velqa_status velqa_tag_frame(velqa_encoder* encoder, uint8_t* output, size_t output_size,
                             size_t* produced) {
  if (produced != nullptr) *produced = 0;
  if (encoder == nullptr || output == nullptr || produced == nullptr) {
    return VELQA_STATUS_NULL_ARGUMENT;
  }
  *produced = velqa::encoder_tag_frame(encoder->engine, std::span<uint8_t>(output, output_size));
  return from_engine(velqa::encoder_status(encoder->engine));
}

// The caller sets info_size before the call; it is compared and never written. A mismatch returns
// the same status as an unknown configuration size.
velqa_status velqa_gapless(const velqa_encoder* encoder, velqa_gapless_info* info) {
  if (encoder == nullptr || info == nullptr) return VELQA_STATUS_NULL_ARGUMENT;
  if (info->info_size != sizeof(velqa_gapless_info)) return VELQA_STATUS_CONFIG_SIZE_UNKNOWN;
  velqa::GaplessInfo g;
  velqa::encoder_gapless_info(encoder->engine, g);
  info->tagged = g.tagged;
  info->complete = g.complete;
  info->samples_per_frame = g.samples_per_frame;
  info->leading = g.leading;
  info->trailing = g.trailing;
  info->frames = g.frames;
  info->music_samples = g.music_samples;
  info->tag_frame_bytes = g.tag_frame_bytes;
  return VELQA_STATUS_OK;
}

// Reports the configuration the engine holds, which can differ from the request, together with the
// three flags exactly as they were given. The caller must set config_size first.
velqa_status velqa_query_config(const velqa_encoder* encoder, velqa_config* config) {
  if (encoder == nullptr || config == nullptr) return VELQA_STATUS_NULL_ARGUMENT;
  if (!config_size_known(config->config_size)) return VELQA_STATUS_CONFIG_SIZE_UNKNOWN;
  velqa::EncodeConfig effective;
  velqa::encoder_query_config(encoder->engine, effective);
  // Starting from the defaults puts the caller's own size into c. The engine's values then replace
  // the rest, and write_config cuts the result to that size.
  velqa_config c = default_config(config->config_size);
  copy_engine_config(effective, c);
  c.width_flag = encoder->width_flag;
  c.algor_select = encoder->algor_select;
  c.mono_downmix = encoder->mono_downmix;
  write_config(c, *config);
  return VELQA_STATUS_OK;
}

velqa_status velqa_info_string(const velqa_encoder* encoder, char* text, size_t text_size) {
  if (encoder == nullptr || text == nullptr) return VELQA_STATUS_NULL_ARGUMENT;
  // The engine takes a span of fixed length, so a smaller buffer cannot be passed on. In a larger
  // one, only the first INFO_STRING_ROOM characters are handed over.
  if (text_size < velqa::INFO_STRING_ROOM) return VELQA_STATUS_OUTPUT_TOO_SMALL;
  velqa::encoder_info_string(
      encoder->engine, std::span<char, velqa::INFO_STRING_ROOM>(text, velqa::INFO_STRING_ROOM));
  return VELQA_STATUS_OK;
}

velqa_status velqa_query_bitrate(const velqa_encoder* encoder, velqa_bitrate_report* report) {
  if (encoder == nullptr || report == nullptr) return VELQA_STATUS_NULL_ARGUMENT;
  if (report->report_size != BITRATE_REPORT_SIZE_V1) return VELQA_STATUS_CONFIG_SIZE_UNKNOWN;
  velqa::BitrateReport r;
  velqa::encoder_query_bitrate(encoder->engine, r);
  report->total_bitrate = r.total_bitrate;
  report->free_format = r.free_format;
  report->lower_total = r.lower_total;
  report->lower_request = r.lower_request;
  report->upper_total = r.upper_total;
  report->upper_request = r.upper_request;
  report->lowest_total = r.lowest_total;
  report->highest_total = r.highest_total;
  // The report is filled in either case; the status tells whether a stream stands behind the
  // numbers.
  return encoder->need > 0 ? VELQA_STATUS_OK : VELQA_STATUS_NO_STREAM;
}

}  // extern "C"
