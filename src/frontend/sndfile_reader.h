// Audio files that the WAV reader refuses, read with libsndfile: FLAC,
// AIFF/AIFC, W64, RF64, CAF, Ogg Vorbis and Opus, WAVE_FORMAT_EXTENSIBLE and
// float WAV, 8- to 32-bit integer and 32- and 64-bit float samples, any
// number of channels and any rate libsndfile reads; from files and pipes.
//
// What the coder gets: mono and stereo as they are, more channels mixed
// down to stereo (below); 16-bit samples where the source holds no more
// than 16 bits at a rate the engine takes as it is (so a FLAC of a 16-bit
// WAV codes to the WAV's stream), float samples otherwise (24-bit and float
// sources keep their precision, other rates are converted by the engine's
// float entry).
//
// The downmix of more than two channels follows the speaker of each
// channel (the file's channel map, else the WAVE order for 3 to 8
// channels): front left/right to their side at 1, centres to both at
// 0.7071, surround and rear left/right to their side at 0.7071 (ITU-R
// BS.775), the LFE channel left out; the mix is then scaled so that it
// cannot clip (5.1: each output is (L + 0.7071 C + 0.7071 Ls) / 2.4142, the
// centre at 0.2929 in both). Beyond 8 channels without a map, even channels
// go left and odd channels right.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frontend/pcm_source.h"
#include "frontend/wav_reader.h"
#include "velqa/velqa.h"

namespace velqa::frontend {

// Gains of each source channel into the left and right outputs; empty for
// mono and stereo, which pass unchanged. `speakers` holds libsndfile's
// channel map (one SF_CHANNEL_MAP_ value a channel) or is empty.
std::vector<std::array<float, 2>> downmix_gains(int32_t channels,
                                                std::span<const int32_t> speakers);

class SndfileInput final : public PcmInput {
 public:
  // Opens the input at `fd` with libsndfile: a regular file from
  // layout.base, an input that cannot seek from the bytes layout.taken
  // holds, then the descriptor. Null when libsndfile cannot read it; `fault`
  // then says why.
  static std::unique_ptr<SndfileInput> open(int fd, WavLayout& layout, std::string& fault);
  ~SndfileInput() override;
  SndfileInput(const SndfileInput&) = delete;
  SndfileInput& operator=(const SndfileInput&) = delete;

  // The console's format line: channels, bits (0 for a coding without a
  // sample width), rate, type (0 integer PCM, 1 anything else).
  WavInfo console_info() const { return shown_; }
  // What was found, for the notes: "FLAC, Signed 24 bit PCM, 96000 Hz, 6 channels".
  const std::string& description() const { return description_; }
  // The samples the engine gets.
  int32_t channels() const { return out_channels_; }
  int32_t rate() const { return rate_; }
  bool float_samples() const { return float_samples_; }
  int32_t sample_bytes() const { return float_samples_ ? 4 : 2; }
  bool mixed_down() const { return !gains_.empty(); }
  // Bytes the engine will get in all, -1 when unknown (a pipe).
  int64_t engine_bytes() const { return engine_bytes_; }

  // Sets `encoder` up for these samples (16-bit or float entry).
  int32_t init_encoder(Encoder& encoder, const EncodeConfig& config, int32_t algor_select,
                       int32_t mono_downmix) const;
  // Samples beyond full scale so far (counted on the mixed samples; the
  // engine clips them) and the largest magnitude seen.
  int64_t samples_beyond_full_scale() const { return beyond_; }
  double peak() const { return peak_; }

  ReadResult read(std::span<uint8_t> buffer) override;

  class Impl;

 private:
  explicit SndfileInput(std::unique_ptr<Impl> impl);
  bool read_frames(size_t frames, uint8_t* out, size_t& got);

  std::unique_ptr<Impl> impl_;
  WavInfo shown_;
  std::string description_;
  int32_t in_channels_ = 0;
  int32_t out_channels_ = 0;
  int32_t rate_ = 0;
  bool float_samples_ = false;
  std::vector<std::array<float, 2>> gains_;
  std::vector<float> float_scratch_;
  std::vector<int16_t> short_scratch_;
  int64_t engine_bytes_ = -1;
  int64_t beyond_ = 0;
  double peak_ = 0.0;
};

// The note on standard error before coding, when the samples are mixed
// down ("" otherwise), and after it, when samples were beyond full scale.
std::string sndfile_input_note(const std::string& path, const SndfileInput& input);
std::string sndfile_clip_note(const std::string& path, const SndfileInput& input);

}  // namespace velqa::frontend
