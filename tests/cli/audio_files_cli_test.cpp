// Audio files beyond the WAV reader's, coded by the program: the fixtures
// are written at test time with libsndfile. Twins of a 16-bit WAV in other
// containers give its stream byte for byte (also through a pipe); 24-bit
// and float sources decode closer to their source than the 16-bit path; a
// 96 kHz source keeps its audible tone and folds nothing; a 5.1 source is
// mixed down at the documented gains; samples beyond full scale are named;
// refusals give their reasons.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "cli_support.h"
#include "support/encode_blocks.h"
#include "velqa/velqa.h"

namespace velqa::cli_test {
namespace {

// Writes interleaved samples with libsndfile: 16-bit values through the
// short entry (exact), anything else through doubles (full scale +-1.0).
bool write_sound(const std::string& path, int format, int rate, int channels,
                 const std::vector<double>& samples, const std::vector<int>& speakers = {}) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return false;
  }
  if (!speakers.empty()) {
    std::vector<int> map = speakers;
    sf_command(f, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
  }
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  sf_count_t written = 0;
  if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
    std::vector<short> shorts;
    for (const double v : samples)
      shorts.push_back(static_cast<short>(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0))));
    written = sf_writef_short(f, shorts.data(), frames);
  } else {
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    written = sf_writef_double(f, samples.data(), frames);
  }
  sf_close(f);
  EXPECT_EQ(written, frames) << path;
  return written == frames;
}

std::vector<double> music_like(int rate, size_t frames, int channels, double level) {
  std::vector<double> x;
  uint32_t seed = 7;
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    for (int c = 0; c < channels; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = double(int32_t(seed >> 8) - (1 << 23)) / double(1 << 23);
      x.push_back(level * (0.5 * std::sin(2 * std::numbers::pi * (330.0 + 110 * c) * t) +
                           0.3 * std::sin(2 * std::numbers::pi * 2500.0 * t) + 0.05 * noise));
    }
  }
  return x;
}

// Codes `input` in `dir` (the program's arguments after the paths too) and
// returns the stream; the run must succeed.
std::vector<uint8_t> code(const ScratchDir& dir, const std::string& input,
                          const std::vector<std::string>& extra = {}, RunResult* run = nullptr) {
  std::vector<std::string> args = {input, "out.mp3"};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = run_velqa(args, {dir.path()});
  EXPECT_EQ(r.exit_code, 0) << input << r.out << r.err;
  if (run) *run = r;
  return bytes_of(dir.file("out.mp3"));
}

TEST(AudioFilesCli, TwinsOfA16BitWavGiveItsStream) {
  ScratchDir dir;
  const std::vector<double> x = music_like(44100, 20 * 1152 + 501, 2, 0.5);
  ASSERT_TRUE(write_sound(dir.file("plain.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, x));
  const std::vector<uint8_t> plain = code(dir, "plain.wav");
  ASSERT_FALSE(plain.empty());
  struct Twin {
    const char* name;
    int format;
  };
  for (const Twin& t : {Twin{"twin.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                        Twin{"twin.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                        Twin{"twin.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
                        Twin{"twin.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
                        Twin{"twinx.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
                        Twin{"twin.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16}}) {
    ASSERT_TRUE(write_sound(dir.file(t.name), t.format, 44100, 2, x));
    EXPECT_EQ(code(dir, t.name), plain) << t.name;
  }
  // FLAC and the extensible WAV through a pipe.
  for (const char* name : {"twin.flac", "twinx.wav"}) {
    RunOptions from_pipe{dir.path(), Stdin::Bytes};
    from_pipe.stdin_bytes = bytes_of(dir.file(name));
    const RunResult r = run_velqa({"/dev/stdin", "piped.mp3"}, from_pipe);
    EXPECT_EQ(r.exit_code, 0) << name << r.out << r.err;
    EXPECT_EQ(bytes_of(dir.file("piped.mp3")), plain) << name;
  }
}

// SNR in dB of the decoded stream's first channel against `source`'s, at the
// delay the Layer promises.
double decoded_snr_db(const std::vector<uint8_t>& stream, const std::vector<double>& source,
                      int channels, int delay) {
  std::vector<float> decoded;
  const test::DecodedStream d = test::decode_mpeg_float(stream, decoded);
  EXPECT_TRUE(d.ok) << d.log;
  const size_t frames = source.size() / size_t(channels);
  double signal = 0.0;
  double error = 0.0;
  // Away from the start and the end.
  for (size_t i = 2048; i + 2048 < frames; ++i) {
    const size_t at = (i + size_t(delay)) * size_t(d.channels);
    if (at >= decoded.size()) break;
    const double s = source[i * size_t(channels)];
    signal += s * s;
    error += (decoded[at] - s) * (decoded[at] - s);
  }
  return 10.0 * std::log10(signal / error);
}

// The stream the engine's float entry writes for `samples` (stereo).
std::vector<uint8_t> float_entry_stream(const std::vector<float>& samples, int rate,
                                        const EncodeConfig& config) {
  EncodeConfig c = config;
  c.sample_rate = rate;
  Encoder e;
  const int32_t need = encoder_init_float(e, c, 0, 0);
  EXPECT_GT(need, 0);
  std::vector<uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return test::encode_to_end(e, need, bytes);
}

// A quiet master (-40 dB). 24-bit and float files reach the coder with
// every bit: the program's stream is the float entry's stream of the
// file's own values. And they decode at least as close to the source as
// its 16-bit rounding (the coders' own noise is far above 16 bits at these
// bitrates, so "at least" has a hair of tolerance for decisions that the
// rounding moves).
TEST(AudioFilesCli, WideSamplesReachTheCoderWhole) {
  ScratchDir dir;
  const std::vector<double> x = music_like(44100, 44100 * 3, 2, 0.01);
  ASSERT_TRUE(write_sound(dir.file("s16.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, x));
  ASSERT_TRUE(write_sound(dir.file("s24.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, x));
  ASSERT_TRUE(write_sound(dir.file("s24.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 2, x));
  ASSERT_TRUE(write_sound(dir.file("f32.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, x));
  // The values the 24-bit files hold, and the float file's.
  std::vector<float> x24;
  std::vector<float> x32;
  for (const double v : x) {
    x24.push_back(float(std::lround(v * 8388607.0)) / 8388608.0f);
    x32.push_back(float(v));
  }
  struct Setting {
    std::vector<std::string> args;
    EncodeConfig config;
    int delay;
  };
  EncodeConfig layer2;
  layer2.layer = 2;
  layer2.bitrate = 192;
  layer2.mode = 0;
  EncodeConfig quality;
  quality.bitrate = 64;
  quality.quality = 1;
  quality.info_tag = 0;  // the program's --no-tag: the frames alone
  for (const Setting& s :
       {Setting{{"-L2", "-B192", "-M0"}, layer2, LAYER12_DECODED_DELAY},
        Setting{{"-B64", "--quality", "--no-tag"}, quality, LAYER3_DECODED_DELAY}}) {
    const std::vector<uint8_t> wide24 = float_entry_stream(x24, 44100, s.config);
    EXPECT_EQ(code(dir, "s24.wav", s.args), wide24) << s.args[0];
    EXPECT_EQ(code(dir, "s24.flac", s.args), wide24) << s.args[0];
    EXPECT_EQ(code(dir, "f32.wav", s.args), float_entry_stream(x32, 44100, s.config)) << s.args[0];
    const double snr16 = decoded_snr_db(code(dir, "s16.wav", s.args), x, 2, s.delay);
    for (const char* wide : {"s24.wav", "f32.wav"}) {
      const double snr = decoded_snr_db(code(dir, wide, s.args), x, 2, s.delay);
      EXPECT_GE(snr, snr16 - 0.05) << wide << " " << s.args[0] << ": " << snr << " dB, "
                                   << "16-bit " << snr16 << " dB";
    }
  }
}

// Level in dB (full scale 0) of `freq` in the first channel of `decoded`.
double tone_db(const std::vector<float>& decoded, int channels, double rate, double freq) {
  const size_t frames = decoded.size() / size_t(channels);
  const size_t from = frames / 4;
  const size_t n = frames / 2;
  double re = 0.0;
  double im = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2 * std::numbers::pi * freq * double(from + i) / rate;
    re += decoded[(from + i) * size_t(channels)] * std::cos(phase);
    im += decoded[(from + i) * size_t(channels)] * std::sin(phase);
  }
  return 20.0 * std::log10(2.0 * std::hypot(re, im) / double(n) + 1e-12);
}

TEST(AudioFilesCli, NinetySixKilohertzKeepsItsToneAndFoldsNothing) {
  ScratchDir dir;
  std::vector<double> x;
  for (size_t i = 0; i < 96000 * 2; ++i) {
    const double t = double(i) / 96000.0;
    x.push_back(0.25 * std::sin(2 * std::numbers::pi * 1000.0 * t) +
                0.25 * std::sin(2 * std::numbers::pi * 30000.0 * t));
  }
  ASSERT_TRUE(write_sound(dir.file("hi.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 96000, 1, x));
  ASSERT_TRUE(write_sound(dir.file("hi.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 1, x));
  for (const char* name : {"hi.wav", "hi.flac"}) {
    std::vector<float> decoded;
    const test::DecodedStream d =
        test::decode_mpeg_float(code(dir, name, {"-L2", "-B192"}), decoded);
    ASSERT_TRUE(d.ok) << d.log;
    EXPECT_EQ(d.rate, 48000) << name;
    EXPECT_NEAR(tone_db(decoded, d.channels, 48000, 1000.0), 20 * std::log10(0.25), 0.5) << name;
    // 30 kHz would fold to 18 kHz at 48 kHz.
    EXPECT_LT(tone_db(decoded, d.channels, 48000, 18000.0), -70.0) << name;
  }
}

// A 5.1 file with a tone in one channel at a time: the centre reaches both
// outputs at 0.7071 / 2.4142 = 0.2929, the front left only the left at
// 1 / 2.4142, the left surround the left at 0.2929, the LFE nothing; with
// the channel mask written and without one (the WAVE order).
TEST(AudioFilesCli, SurroundIsMixedDownAtTheDocumentedGains) {
  struct Case {
    int channel;  // 0 FL, 1 FR, 2 C, 3 LFE, 4 Ls, 5 Rs
    double left, right;
  };
  const double a = 1.0 / (1.0 + 2 * 0.70710678);
  const std::vector<Case> cases = {
      {2, 0.70710678 * a, 0.70710678 * a}, {0, a, 0.0}, {4, 0.70710678 * a, 0.0}, {3, 0.0, 0.0}};
  const std::vector<int> map = {SF_CHANNEL_MAP_FRONT_LEFT,   SF_CHANNEL_MAP_FRONT_RIGHT,
                                SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE,
                                SF_CHANNEL_MAP_SIDE_LEFT,    SF_CHANNEL_MAP_SIDE_RIGHT};
  for (const bool with_map : {true, false}) {
    for (const Case& c : cases) {
      ScratchDir dir;
      std::vector<double> x;
      for (size_t i = 0; i < 48000 * 2; ++i) {
        for (int ch = 0; ch < 6; ++ch)
          x.push_back(ch == c.channel ? 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0)
                                      : 0.0);
      }
      const int format = (with_map ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
      ASSERT_TRUE(write_sound(dir.file("s51.wav"), format, 48000, 6, x,
                              with_map ? map : std::vector<int>{}));
      RunResult r;
      std::vector<float> decoded;
      const test::DecodedStream d =
          test::decode_mpeg_float(code(dir, "s51.wav", {"-L2", "-B192", "-M0"}, &r), decoded);
      ASSERT_TRUE(d.ok) << d.log;
      ASSERT_EQ(d.channels, 2);
      EXPECT_NE(r.err.find("mixed down to stereo"), std::string::npos) << r.err;
      std::vector<float> right(decoded.begin() + 1, decoded.end());
      const std::string name =
          "channel " + std::to_string(c.channel) + (with_map ? ", mapped" : ", WAVE order");
      for (const auto& [got, want] : {std::pair{tone_db(decoded, 2, 48000, 440.0), c.left},
                                      std::pair{tone_db(right, 2, 48000, 440.0), c.right}}) {
        if (want > 0) {
          EXPECT_NEAR(got, 20 * std::log10(0.5 * want), 0.5) << name;
        } else {
          EXPECT_LT(got, -70.0) << name;
        }
      }
    }
  }
}

// A float file peaking at twice full scale: the note names how many samples
// and how far, and the stream is that of the file clipped at full scale.
TEST(AudioFilesCli, FloatBeyondFullScaleIsNamedAndClipped) {
  ScratchDir dir;
  std::vector<double> loud;
  std::vector<double> clipped;
  for (size_t i = 0; i < 44100; ++i) {
    const double v = 2.0 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 44100.0);
    loud.push_back(v);
    clipped.push_back(std::clamp(v, -1.0, 1.0));
  }
  ASSERT_TRUE(write_sound(dir.file("loud.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, loud));
  ASSERT_TRUE(
      write_sound(dir.file("clipped.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, clipped));
  RunResult r;
  const std::vector<uint8_t> stream = code(dir, "loud.wav", {}, &r);
  size_t beyond = 0;
  for (const double v : loud) beyond += std::fabs(float(v)) > 1.0f ? 1 : 0;
  EXPECT_NE(r.err.find("velqa: note: loud.wav: " + std::to_string(beyond) +
                       " samples were beyond full scale (peak +6.0 dBFS); they were clipped to "
                       "full scale"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(stream, code(dir, "clipped.wav"));
}

// What neither reader takes: the console line of the WAV reader's verdict
// and, on standard error, why.
TEST(AudioFilesCli, RefusalsNameTheirReason) {
  ScratchDir dir;
  test::write_file(dir.file("text.mp3"),
                   {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 'x', 'y', 'z'});
  test::write_file(dir.file("empty.wav"), {});
  std::vector<double> x(4000, 0.1);
  ASSERT_TRUE(write_sound(dir.file("cut.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, x));
  std::vector<uint8_t> cut = bytes_of(dir.file("cut.flac"));
  cut.resize(20);
  test::write_file(dir.file("cut.flac"), cut);
  struct Case {
    const char* input;
    const char* err;
  };
  for (const Case& c :
       {Case{"text.mp3",
             "velqa: 'text.mp3' is not a WAV file: no RIFF/WAVE header, and "
             "libsndfile cannot read it ("},
        Case{"empty.wav", "velqa: 'empty.wav' is not a WAV file: the file is empty\n"},
        Case{"cut.flac",
             "velqa: 'cut.flac' is not a WAV file: no RIFF/WAVE header, and "
             "libsndfile cannot read it ("}}) {
    const RunResult r = run_velqa({c.input, "out.mp3"}, {dir.path()});
    EXPECT_EQ(r.exit_code, 1) << c.input;
    EXPECT_EQ(r.out, run_preamble(c.input, "out.mp3") + "\n UNRECOGNIZED PCM FILE TYPE\n")
        << c.input;
    EXPECT_EQ(r.err.compare(0, std::string(c.err).size(), c.err), 0) << c.input << ": " << r.err;
    EXPECT_FALSE(file_exists(dir.file("out.mp3"))) << c.input;
  }
}

}  // namespace
}  // namespace velqa::cli_test
