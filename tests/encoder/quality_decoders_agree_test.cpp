// Every decoder decodes every frame of the Layer I/II quality coder's
// streams: ffmpeg, madplay and libmpg123 give the same number of samples,
// one frame's worth per frame written, across rates and modes. The joint
// coder chooses stereo or joint stereo per frame, and ffmpeg starts a stream
// at the first two frames in a row of one header mode, dropping every frame
// before them (a two-frame stream whose frames differ decodes to nothing).
// So the cases include two-frame streams and sources that make the coder
// change mode within the first frames. The ffmpeg and madplay programs are
// run when installed; a test whose program is missing is skipped and says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

enum class Source {
  kMusic,      // partials and noise, a different mix per channel
  kOpening,    // silence in the first frame, then a loud wide mix
  kClosing,    // a loud wide mix in the first frame, then a soft centred tone
  kPanned,     // a loud mix panned from hard left to hard right over the first frames
  kOneCall,    // one call of the loud wide mix: a two-frame Layer II stream
  kOneSample,  // a single sample: a two-frame Layer II stream as well
};

const char* source_name(Source s) {
  switch (s) {
    case Source::kMusic:
      return "music";
    case Source::kOpening:
      return "opening";
    case Source::kClosing:
      return "closing";
    case Source::kPanned:
      return "panned";
    case Source::kOneCall:
      return "one_call";
    case Source::kOneSample:
      return "one_sample";
  }
  return "?";
}

struct DecoderCase {
  int32_t layer;
  int32_t rate;
  int32_t mode;     // 0 stereo, 1 joint, 2 dual, 3 mono
  int32_t bitrate;  // kbit/s per channel
  Source source;
};

std::string case_name(const DecoderCase& c) {
  std::ostringstream os;
  os << "Layer " << c.layer << ", " << c.rate << " Hz, mode " << c.mode << ", -B" << c.bitrate
     << ", " << source_name(c.source);
  return os.str();
}

// Deterministic noise in -0.5 .. 0.5.
struct Lcg {
  uint32_t x = 12345;
  double next() {
    x = x * 1103515245u + 12345u;
    return static_cast<double>((x >> 8) & 0xFFFFFF) / 16777216.0 - 0.5;
  }
};

// Sum of the first eleven partials of f0 with falling weights (peak under 3).
double partials(double f0, double t) {
  double v = 0.0;
  for (int k = 1; k <= 11; ++k) v += std::sin(2.0 * M_PI * f0 * k * t) / k;
  return v;
}

// Interleaved 16-bit samples of `source` at `rate` (one channel for mono),
// for frames of `frame_samples`.
std::vector<int16_t> make_source(Source source, int32_t rate, int32_t channels,
                                 size_t frame_samples) {
  size_t frames = static_cast<size_t>(rate) * 6 / 10;
  if (source == Source::kOneCall) frames = 1152;
  if (source == Source::kOneSample) frames = 1;
  std::vector<int16_t> pcm;
  Lcg noise;
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    const double wide_l = 0.15 * partials(330.0, t) + 0.35 * noise.next();
    const double wide_r = 0.15 * partials(497.0, t) + 0.35 * noise.next();
    std::array<double, 2> v{};
    switch (source) {
      case Source::kMusic:
        v = {0.08 * partials(220.0, t) + 0.05 * noise.next(),
             0.08 * partials(277.0, t) + 0.05 * noise.next()};
        break;
      case Source::kOpening:
        if (n >= frame_samples) v = {wide_l, wide_r};
        break;
      case Source::kClosing:
        if (n < frame_samples) {
          v = {wide_l, wide_r};
        } else {
          v[0] = v[1] = 0.02 * std::sin(2.0 * M_PI * 440.0 * t);
        }
        break;
      case Source::kPanned: {
        // Equal-power pan over the first four frames.
        const double p = std::min(1.0, static_cast<double>(n) / (4.0 * frame_samples)) * M_PI / 2.0;
        const double m = 0.5 * (wide_l + wide_r);
        v = {m * std::cos(p), m * std::sin(p)};
        break;
      }
      case Source::kOneCall:
      case Source::kOneSample:
        v = {wide_l, wide_r};
        break;
    }
    for (int32_t ch = 0; ch < channels; ++ch) {
      const double x = channels == 1 ? 0.5 * (v[0] + v[1]) : v[static_cast<size_t>(ch)];
      pcm.push_back(static_cast<int16_t>(std::lround(std::clamp(x, -1.0, 1.0) * 32767.0)));
    }
  }
  return pcm;
}

// The whole stream as the program writes it: whole calls, then the flush.
std::vector<uint8_t> encode_stream(const DecoderCase& c) {
  const int32_t channels = c.mode == 3 ? 1 : 2;
  const std::vector<uint8_t> input =
      test::pcm_bytes(make_source(c.source, c.rate, channels, c.layer == 1 ? 384 : 1152));
  EncodeConfig config;
  config.layer = c.layer;
  config.mode = c.mode;
  config.bitrate = c.bitrate;
  config.sample_rate = c.rate;
  config.quality = 1;
  Encoder e;
  const int32_t need = encoder_init(e, config, 0, 0, 0);
  EXPECT_GT(need, 0) << status_string(encoder_status(e));
  std::vector<uint8_t> stream;
  if (need <= 0) return stream;
  std::vector<uint8_t> room(FRAME_OUTPUT_ROOM);
  size_t pos = 0;
  while (input.size() - pos >= static_cast<size_t>(need)) {
    const CountPair p = encoder_frame(e, {input.data() + pos, input.size() - pos}, room);
    pos += consumed_bytes(p);
    stream.insert(stream.end(), room.begin(), room.begin() + produced_bytes(p));
  }
  const std::span<const uint8_t> rest{input.data() + pos, input.size() - pos};
  while (const uint32_t w = encoder_flush(e, rest, room))
    stream.insert(stream.end(), room.begin(), room.begin() + w);
  return stream;
}

struct FrameWalk {
  std::vector<int> modes;  // header mode of every frame
  long samples = 0;        // per channel: 384 or 1152 per frame
};

// Walks the frames by their headers' lengths.
FrameWalk walk(const std::vector<uint8_t>& stream) {
  FrameWalk w;
  for (size_t off = 0; off + 4 <= stream.size();) {
    test::FrameHeader h;
    if (!test::parse_frame_header(&stream[off], h)) {
      ADD_FAILURE() << "no header at offset " << off;
      break;
    }
    const long kbps = test::header_kbps(h), fs = test::header_sample_rate(h);
    if (kbps == 0 || fs == 0) {
      ADD_FAILURE() << "not a standard frame at offset " << off;
      break;
    }
    w.modes.push_back(h.mode);
    w.samples += h.layer == 1 ? 384 : 1152;
    off += test::header_frame_bytes(h);
  }
  return w;
}

struct CommandOutput {
  long bytes = 0;
  bool ok = false;  // started and exited with status 0
};

// How much a shell command writes to its standard output.
CommandOutput output_bytes(const std::string& command) {
  CommandOutput out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 65536> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0) out.bytes += static_cast<long>(n);
  out.ok = pclose(p) == 0;
  return out;
}

bool installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct StreamGroup {
  int32_t layer;
  int32_t rate;
};

void PrintTo(const StreamGroup& g, std::ostream* os) {
  *os << "Layer " << g.layer << ", " << g.rate << " Hz";
}

// Every mode at two bitrates from the music; the joint coder also from the
// sources that make it change mode early and in short streams. The bitrates
// are standard ones both per channel (mono) and doubled.
std::vector<DecoderCase> decoder_cases(const StreamGroup& g) {
  std::vector<DecoderCase> cases;
  const bool lsf = g.rate < 32000;
  const std::array<int32_t, 2> bitrates = g.layer == 1
                                              ? (lsf ? std::array{32, 48} : std::array{64, 96})
                                              : (lsf ? std::array{24, 48} : std::array{48, 96});
  for (int32_t mode : {0, 1, 2, 3})
    for (int32_t b : bitrates) cases.push_back({g.layer, g.rate, mode, b, Source::kMusic});
  for (Source s :
       {Source::kOpening, Source::kClosing, Source::kPanned, Source::kOneCall, Source::kOneSample})
    for (int32_t b : bitrates) cases.push_back({g.layer, g.rate, 1, b, s});
  return cases;
}

using DecoderCommand = std::function<std::string(const std::string& path)>;

// Decodes every case of `group` with `decoder` (the shell command that
// writes the file's 16-bit PCM to standard output, two channels whatever the
// stream has): it must give libmpg123's samples, which must be one frame's
// worth per frame.
void expect_every_frame_decoded(const StreamGroup& group, const DecoderCommand& decoder,
                                const std::string& tag) {
  constexpr size_t FIRST_FRAMES = 6;
  int early_mode_changes = 0;
  for (const DecoderCase& c : decoder_cases(group)) {
    SCOPED_TRACE(case_name(c));
    const std::string path = ::testing::TempDir() + "velqa_quality_" + tag + "_" +
                             std::to_string(getpid()) + ".mp" + std::to_string(c.layer);
    const std::vector<uint8_t> stream = encode_stream(c);
    const FrameWalk frames = walk(stream);
    ASSERT_GE(frames.modes.size(), 2u);
    const bool short_source = c.source == Source::kOneCall || c.source == Source::kOneSample;
    if (c.layer == 2 && short_source) {
      EXPECT_EQ(frames.modes.size(), 2u);
    }
    const auto first = frames.modes.begin();
    const auto end = first + static_cast<long>(std::min(FIRST_FRAMES, frames.modes.size()));
    early_mode_changes += std::adjacent_find(first, end, std::not_equal_to<>()) != end;
    const test::DecodedStream lib = test::decode_mpeg(stream);
    ASSERT_TRUE(lib.ok) << lib.log;
    EXPECT_EQ(static_cast<long>(lib.samples_per_channel()), frames.samples);
    test::write_file(path, stream);
    const CommandOutput out = output_bytes(decoder(path));
    std::remove(path.c_str());
    EXPECT_TRUE(out.ok) << decoder(path) << " failed";
    constexpr long BYTES_PER_SAMPLE_PAIR = 4;
    EXPECT_EQ(out.bytes / BYTES_PER_SAMPLE_PAIR, frames.samples)
        << tag << " lost " << frames.samples - out.bytes / BYTES_PER_SAMPLE_PAIR
        << " samples per channel";
  }
  // The sources do what they are for: a joint stream of the group changes
  // mode within its first frames.
  EXPECT_GT(early_mode_changes, 0);
}

class QualityDecodersAgree : public ::testing::TestWithParam<StreamGroup> {};

TEST_P(QualityDecodersAgree, FfmpegDecodesEveryFrame) {
  if (!installed("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: not compared";
  expect_every_frame_decoded(
      GetParam(),
      // The input format is named: a stream of a few frames can look as
      // much like another format to ffmpeg's probe, which then refuses it.
      [](const std::string& path) {
        return "ffmpeg -nostdin -v error -f mp3 -i '" + path + "' -ac 2 -f s16le - 2>/dev/null";
      },
      "ffmpeg");
}

TEST_P(QualityDecodersAgree, MadplayDecodesEveryFrame) {
  if (!installed("madplay")) GTEST_SKIP() << "madplay is not installed: not compared";
  expect_every_frame_decoded(
      GetParam(),
      [](const std::string& path) { return "madplay -q -S -o raw:- '" + path + "' 2>/dev/null"; },
      "madplay");
}

std::vector<StreamGroup> stream_groups() {
  std::vector<StreamGroup> groups;
  for (int32_t layer : {1, 2})
    for (int32_t rate : {16000, 22050, 24000, 32000, 44100, 48000}) groups.push_back({layer, rate});
  return groups;
}

INSTANTIATE_TEST_SUITE_P(EveryLayerAndRate, QualityDecodersAgree,
                         ::testing::ValuesIn(stream_groups()),
                         [](const ::testing::TestParamInfo<StreamGroup>& info) {
                           return "Layer" + std::to_string(info.param.layer) + "_" +
                                  std::to_string(info.param.rate);
                         });

}  // namespace
}  // namespace velqa
