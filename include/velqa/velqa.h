// velqa: MPEG audio (Layer I, II, III) encoding engine.
//
// One Encoder object holds one stream. Set it up with encoder_init, then call
// encoder_frame once per block of 1152 input samples per channel at the coded
// rate. Input is PCM: unsigned 8-bit or signed 16-bit little-endian samples
// (encoder_init), or 32-bit float samples (encoder_init_float), interleaved
// left/right for two channels. Output is a plain MPEG audio elementary stream
// (no container, no ancillary data), its frames protected by a CRC on
// request, a Layer III stream optionally led by an Info tag frame
// (encoder_tag_frame).
//
// encoder_init, encoder_frame and encoder_flush leave how they went in the
// Encoder, read with encoder_status (a named EncoderStatus with a text from
// status_string). No exception leaves any entry: a failed allocation is
// EncoderStatus::kOutOfMemory. A C interface over the same engine is in
// velqa_c.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace velqa {

// The configuration record: the eleven settings of the command line's
// single-letter options, then `quality`. The initial values are the command
// line's defaults; encoder_query_config reports the effective values.
struct EncodeConfig {
  int32_t mode = 1;                // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono input
  int32_t bitrate = -1;            // kbit/s per channel; negative: the encoder chooses
  int32_t sample_rate = 44100;     // input rate in Hz (8000..48000)
  int32_t nsbstereo = -1;          // joint stereo: subbands coded in full stereo; negative: auto
  int32_t filter_select = -1;      // 0 none, 1 DC-blocking filter; other values: 1
  int32_t bandwidth_hz = 24000;    // upper audio frequency to code, Hz
  int32_t max_subbands = -1;       // limit on coded subbands; below 1 means 30
  int32_t stereo_blend_lines = 0;  // Layer III MPEG-2 stereo: lines pulled to their mean (0..288)
  int32_t npass = -1;              // Layer I/II model passes per call, 0..2; negative: auto
  int32_t psy_lines = -1;          // FFT lines the model analyses; negative: auto
  int32_t layer = 3;               // 1, 2, anything else Layer III
  // 0: the reference coder (its streams never change); non-zero: the quality
  // coder, which makes its own coding decisions by measured sound and
  // changes the rate with libsoxr.
  int32_t quality = 0;
  // Non-zero: every frame carries the CRC-16 of the MPEG audio standard
  // (header and side information in Layer III, allocation and scalefactor
  // selection in Layer II, allocation in Layer I); its 16 bits come out of
  // the frame's budget.
  int32_t crc = 0;
  // Layer III: whether the stream begins with an Info tag frame (gapless
  // playback data, see encoder_tag_frame). Negative: as the coder chooses
  // (the quality coder writes one, the reference coder does not); 0 never;
  // positive always. Layers I and II never get one.
  int32_t info_tag = -1;
  // Input sample frames the stream will take, when the caller knows it before
  // the first call (a file's length); negative: unknown. Only the placeholder
  // tag frame written at the start uses it: with it the placeholder already
  // holds the stream's counts (for output that cannot be rewritten).
  int64_t expected_input_frames = -1;
  // Layer III quality coder: a variable bitrate at this level, 0 (best) to 9
  // (smallest), fractions allowed; each frame takes the smallest bitrate
  // that holds it, and `bitrate` is ignored. Negative: constant bitrate.
  // Layers I and II refuse it (kLayerSetupRefused).
  float vbr_level = -1.0f;
  // Bounds of the frames' bitrates, total kbit/s (rounded to standard
  // bitrates inwards); 0: the format's own.
  int32_t vbr_min_kbps = 0;
  int32_t vbr_max_kbps = 0;
  // Average bitrate, total kbit/s: the level follows the stream so that its
  // mean bitrate meets this (vbr_level, if given, is where it starts); 0: none.
  int32_t abr_kbps = 0;
};

// Result of encoder_frame: input bytes consumed in the low 32 bits, output
// bytes written in the high 32 bits.
using CountPair = uint64_t;
constexpr CountPair make_count_pair(uint32_t consumed, uint32_t produced) {
  return (static_cast<uint64_t>(produced) << 32) | consumed;
}
constexpr uint32_t consumed_bytes(CountPair p) { return static_cast<uint32_t>(p); }
constexpr uint32_t produced_bytes(CountPair p) { return static_cast<uint32_t>(p >> 32); }

// Room encoder_frame may fill per call.
inline constexpr uint32_t FRAME_OUTPUT_ROOM = 2880;
// Delay of the decoded output behind the input, in samples at the coded rate.
inline constexpr int32_t LAYER12_DECODED_DELAY = 481;
inline constexpr int32_t LAYER3_DECODED_DELAY = 1057;
// Room encoder_info_string writes into (zero-terminated).
inline constexpr uint32_t INFO_STRING_ROOM = 80;

// Why a call was refused (or kOk). The values are fixed: the C interface
// passes them on unchanged, so new ones are only ever added at the end.
enum class EncoderStatus : int32_t {
  kOk = 0,                     // the call did what was asked
  kNoStream = 1,               // no stream is set up (no encoder_init yet, or it failed)
  kSampleRateUnsupported = 2,  // config.sample_rate outside 8000..48000 Hz (float: 1000..768000)
  kCodedRateUnsupported = 3,   // algor_select names no coded sample rate
  kConversionUnsupported = 4,  // the rate converter cannot take this input
  kModeUnsupported = 5,        // config.mode above 3
  kLayerSetupRefused = 6,      // the Layer coder cannot frame these settings
  kOutOfMemory = 7,            // an allocation failed; the stream is gone
  kInputTooShort = 8,          // encoder_frame input holds fewer than `need` bytes
  kOutputTooSmall = 9,         // output room below FRAME_OUTPUT_ROOM
  kFlushStarted = 10,          // encoder_frame after encoder_flush began
  kFlushInputTooLong = 11,     // first encoder_flush with `need` bytes or more
};
// Number of EncoderStatus values (one past the last).
inline constexpr int32_t ENCODER_STATUS_COUNT = 12;

// A fixed English text for `status` (never null; unknown values get a text
// saying so).
const char* status_string(EncoderStatus status);

struct EncoderState;  // the engine's per-stream state, private to it

// One stream. Its state is private to the engine and allocated by
// encoder_init, so constructing, moving and destroying never throw; a
// moved-from Encoder holds no stream (kNoStream) until the next encoder_init.
class Encoder {
 public:
  Encoder() noexcept;
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;

 private:
  friend struct EncoderAccess;  // the engine's entries (and white-box tests)
  std::unique_ptr<EncoderState> state_;
  EncoderStatus status_ = EncoderStatus::kNoStream;
};

// How the last call on `encoder` went (kNoStream for a new Encoder).
EncoderStatus encoder_status(const Encoder& encoder);

// Sets a stream up. width_flag 1 means 8-bit input samples, anything else
// 16-bit; algor_select chooses the coded rate (0 track the input, 1 MPEG-1,
// 2 MPEG-2, otherwise an exact coded rate in Hz); mono_downmix non-zero codes
// a stereo input as mono. Returns `need`, the input bytes that must be
// available for one encoder_frame call, or 0 on failure (encoder_status
// names it; the Encoder then holds no stream).
int32_t encoder_init(Encoder& encoder, const EncodeConfig& config, int32_t width_flag,
                     int32_t algor_select, int32_t mono_downmix);

// The same for 32-bit float input samples in the machine's byte order, full
// scale +-1.0 (values beyond are clipped to it, NaN counts as 0), so that
// 24-bit and float sources reach the coder without being cut to 16 bits.
// Float input that needs another rate or a mono downmix is converted in
// float, the rate with libsoxr (very high quality), for both coders. The
// float entry takes any sample rate from 1000 to 768000 Hz: one outside
// 8000..48000 is coded at the rate algor_select chooses for its family's
// rate there (88.2 and 176.4 kHz as 44.1 kHz, 96 and 192 kHz as 48 kHz).
// Samples that are 16-bit values divided by 32768 give the stream of the
// same 16-bit samples through encoder_init when no conversion is needed.
int32_t encoder_init_float(Encoder& encoder, const EncodeConfig& config, int32_t algor_select,
                           int32_t mono_downmix);

// Encodes one block. `input` holds at least `need` bytes; `output` has room
// for at least FRAME_OUTPUT_ROOM bytes. A refused call returns 0 consumed,
// 0 written (kNoStream, kInputTooShort, kOutputTooSmall, kFlushStarted).
// The Layer III quality coder holds each block until the next call (its
// attack detector looks into the next block): its first call writes
// nothing, and encoder_flush codes the held block.
CountPair encoder_frame(Encoder& encoder, std::span<const uint8_t> input,
                        std::span<uint8_t> output);

// Finishes the stream, so that the decoded output holds every input sample.
// Call it once the input has ended (or the caller stops early), and repeat it
// until it returns 0; each call writes at most FRAME_OUTPUT_ROOM bytes at
// `output` (which must have that much room) and returns the bytes written.
//
// The first call takes `remaining_input`: the input bytes the caller has not
// had encoded, fewer than `need` (possibly none). Later calls ignore it: pass
// the same bytes again or an empty span. A first call with `need` bytes or
// more is refused: it returns 0 and leaves the stream as it was (encode whole
// blocks with encoder_frame first).
//
// The calls code the remaining bytes padded with silence, then as many blocks
// of silence as it takes for the last real input sample to pass the
// converter's filter and the analysis filterbanks, and finally (Layer III)
// write every frame still waiting for the bit reservoir, its main data
// completed with zero bytes. A stream that never received an input byte gets
// no frames at all. Once a flush has begun, encoder_frame does nothing (it
// returns 0 consumed, 0 written), and calls after the one that returned 0
// return 0; only a new encoder_init starts another stream. A refused call
// (kNoStream, kOutputTooSmall, kFlushInputTooLong) also returns 0; one that
// returns 0 because the stream is complete leaves kOk.
//
// The decoded stream lags the input by a fixed codec delay (in samples at the
// coded rate): LAYER12_DECODED_DELAY for Layers I and II, LAYER3_DECODED_DELAY
// for Layer III, as decoded by a standard decoder that outputs every sample of
// every frame.
uint32_t encoder_flush(Encoder& encoder, std::span<const uint8_t> remaining_input,
                       std::span<uint8_t> output);

// The Info tag frame of a Layer III stream that has one (EncodeConfig::info_tag):
// the stream's first frame, carrying its frame and byte counts, a table of
// contents for seeking and the gapless data (where the music lies in the
// decoded samples), so that decoders which read it play exactly the input.
// The first call that writes anything writes a placeholder tag frame ahead
// of the audio: it holds what is known then (the counts of
// EncodeConfig::expected_input_frames when given; else no counts). Once the
// flush has ended (encoder_flush returned 0), this writes the finished tag
// frame, of the same length, at `output` for the caller to write over the
// placeholder; before that, the placeholder as it stands. `output` needs
// FRAME_OUTPUT_ROOM bytes of room. Returns the bytes written: 0 when the
// stream has no tag frame (kOk), and on kNoStream and kOutputTooSmall.
//
// Decoders as tested: libmpg123 (mpg123 and the players built on it) trims
// the stream by the tag to the input's exact length; ffmpeg and GStreamer
// skip the tag frame and take the duration from its frame count, but play
// every sample of the audio frames (they trim only for other encoders'
// strings). A placeholder without counts is skipped by libmpg123 and played
// by ffmpeg as one silent frame, as by any decoder that does not know the tag.
uint32_t encoder_tag_frame(Encoder& encoder, std::span<uint8_t> output);

// Where the music lies in a standard decoder's output of every audio frame
// (the tag frame not counted), as the tag frame says it.
struct GaplessInfo {
  int32_t tagged = 0;             // 1: the stream begins with a tag frame; else all else is 0
  int32_t complete = 0;           // 1: the flush has ended, the counts are final
  int32_t samples_per_frame = 0;  // 1152 (MPEG-1) or 576 (MPEG-2)
  int32_t leading = 0;            // decoded samples before the music
  int32_t trailing = 0;           // decoded samples after it; -1: unknown
  int64_t frames = 0;             // audio frames; -1: unknown
  int64_t music_samples = 0;      // the music's samples at the coded rate; -1: unknown
  int32_t tag_frame_bytes = 0;    // length of the tag frame (placeholder and finished alike)
};

// Fills `info` for the stream set up on `encoder`: final after the flush,
// before it what the expected input length gives (unknown without one).
void encoder_gapless_info(const Encoder& encoder, GaplessInfo& info);

// Copies the effective configuration into `config` (the initial values of
// EncodeConfig for an Encoder that has never been set up).
void encoder_query_config(const Encoder& encoder, EncodeConfig& config);

// Writes the zero-terminated one-line stream description (at most 79 chars).
void encoder_info_string(const Encoder& encoder, std::span<char, INFO_STRING_ROOM> text);

// Where a stream's total bitrate stands among the standard bitrates of its
// Layer, coded rate and mode. The frame header names a standard bitrate by
// its place in a short list and codes any other total as free format
// (bitrate index 0), which many decoders cannot read. Totals are kbit/s over
// all channels; a request is a value of EncodeConfig::bitrate (per channel,
// the total itself in mono) as it goes into encoder_init.
struct BitrateReport {
  int32_t total_bitrate = 0;  // the stream's total, after every raise and cap of the set-up
  int32_t free_format = 0;    // 1: total_bitrate is not a standard bitrate, 0: it is
  // The nearest standard totals below and above total_bitrate that this
  // stream can have, each with a request that gives exactly that total when
  // the stream is set up again with nothing else changed (the request the
  // total implies where that gives it, else the smallest one that does).
  // 0 and 0 where no request gives a standard total on that side.
  int32_t lower_total = 0;
  int32_t lower_request = 0;
  int32_t upper_total = 0;
  int32_t upper_request = 0;
  // The lowest and highest totals any request gives this stream (standard
  // or not): requests below the Layer's minimum are raised to it.
  int32_t lowest_total = 0;
  int32_t highest_total = 0;
};

// Fills `report` for the stream set up on `encoder` (every field 0 without
// one).
void encoder_query_bitrate(const Encoder& encoder, BitrateReport& report);

}  // namespace velqa
