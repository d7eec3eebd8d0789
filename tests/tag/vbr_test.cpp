// Variable-bitrate streams of the quality coder: valid frames whose bitrates
// follow the music (each frame the smallest bitrate that holds its main data
// with the reservoir, silence in the smallest frames), levels that order size
// and noise, bounds on the frame bitrates, an average bitrate near its
// target, the Xing tag that gives players the true duration and seek
// points, and the settings that refuse a variable bitrate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/stream_params.h"
#include "support/external_tools.h"
#include "support/info_tag_reader.h"
#include "support/layer3_stream_check.h"
#include "support/mpeg_decode.h"
#include "tag/tag_test_util.h"

namespace velqa {
namespace {

// Music-like test input that needs very different bits over time: a quiet
// tone, then chords under noise bursts, then digital silence, then loud
// noise; `seconds` long in four equal parts.
std::vector<int16_t> varied_music(int rate, int channels, double seconds, uint32_t seed = 7u) {
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> s(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const int part = static_cast<int>(4 * i / frames);
    for (int ch = 0; ch < channels; ++ch) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
      double v = 0;
      if (part == 0) v = 600.0 * std::sin(2 * M_PI * 330.0 * t);
      if (part == 1) {
        for (double f : {220.0, 277.0, 330.0, 440.0 + 3 * ch})
          v += 3000.0 * std::sin(2 * M_PI * f * t) + 1000.0 * std::sin(2 * M_PI * 3 * f * t);
        v += 6000.0 * noise * std::exp(-std::fmod(t, 0.25) * 20.0);
      }
      if (part == 3) v = 16000.0 * noise;
      s[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)] =
          static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }
  }
  return s;
}

EncodeConfig vbr_config(int rate, int mode, float level) {
  EncodeConfig c;
  c.sample_rate = rate;
  c.mode = mode;
  c.quality = 1;
  c.vbr_level = level;
  c.info_tag = 0;
  return c;
}

// Main-data bytes of a frame of bitrate index `index` with `f`'s layout.
int slot_of(const test::Layer3FrameInfo& f, int index) {
  const auto& list = common::bitrate_list(3, f.header.id, f.header.mode);
  const int fs = test::header_sample_rate(f.header);
  const int bytes = (f.header.id ? 144000 : 72000) * list[static_cast<size_t>(index - 1)] / fs;
  return bytes - 4 - (f.header.protection_bit ? 0 : 2) - f.side_info_bytes;
}

test::Layer3StreamReport check_vbr(const std::vector<uint8_t>& stream) {
  test::Layer3CheckOptions o;
  o.variable_bitrate = true;
  o.allow_block_switching = true;
  o.expect_encoder_rules = false;
  return test::check_layer3_stream(stream, o);
}

// The main data a frame needs from its own slot on: its bytes past the end
// of the frames before it.
int bytes_needed(const test::Layer3FrameInfo& f) {
  return (f.part2_3_bits + 7) / 8 - f.main_data_begin;
}

struct VbrCase {
  int rate;
  int mode;  // 1 joint stereo, 3 mono
  float level;
};

class VbrStreams : public ::testing::TestWithParam<VbrCase> {};

TEST_P(VbrStreams, FramesTakeTheSmallestBitrateThatHoldsThem) {
  const VbrCase& c = GetParam();
  const int channels = c.mode == 3 ? 1 : 2;
  const std::vector<int16_t> pcm = varied_music(c.rate, channels, 4.0);
  const std::vector<uint8_t> stream = test::encode_stream(vbr_config(c.rate, c.mode, c.level), pcm);
  const test::Layer3StreamReport report = check_vbr(stream);
  ASSERT_TRUE(report.ok) << test::layer3_report_text(report);
  std::set<int> indices;
  for (const test::Layer3FrameInfo& f : report.frames) indices.insert(f.header.bitrate_index);
  // The smallest frames: the format's, or at the lowest MPEG-2 rates those
  // of 16 kbit/s (a reservoir of 8 kbit/s frames would wait in too many).
  const int lowest = *indices.begin();
  EXPECT_EQ(lowest, c.rate >= 32000 || c.mode == 3 ? 1 : 2);
  const size_t quarter = report.frames.size() / 4;
  for (size_t n = 0; n < report.frames.size(); ++n) {
    const test::Layer3FrameInfo& f = report.frames[n];
    const int index = f.header.bitrate_index;
    EXPECT_EQ(f.header.padding, 0) << "frame " << n;
    EXPECT_GE(f.main_data_begin + f.slot_bytes, (f.part2_3_bits + 7) / 8) << "frame " << n;
    if (index > lowest) {
      EXPECT_LT(slot_of(f, index - 1), bytes_needed(f))
          << "frame " << n << " of index " << index << " fits one index lower";
    }
    // Digital silence (the third part, past the reservoir's reach and the
    // filterbank's tail): the smallest frames.
    if (n > 2 * quarter + 8 && n + 8 < 3 * quarter) {
      EXPECT_EQ(index, lowest) << "frame " << n;
    }
  }
  EXPECT_GE(indices.size(), 4u);
  const test::DecodedStream d = test::decode_mpeg(stream);
  ASSERT_TRUE(d.ok) << d.log;
  EXPECT_EQ(d.errors, 0) << d.log;
  EXPECT_EQ(d.frames, report.frames.size());
}

const VbrCase CASES[] = {
    {44100, 1, 0.0f}, {44100, 1, 4.0f}, {44100, 1, 9.0f}, {48000, 3, 2.5f},
    {32000, 1, 6.0f}, {22050, 1, 4.0f}, {16000, 3, 0.0f}, {24000, 1, 9.0f},
};

INSTANTIATE_TEST_SUITE_P(Levels, VbrStreams, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<VbrCase>& info) {
                           return std::to_string(info.param.rate) +
                                  (info.param.mode == 3 ? "_mono_" : "_joint_") +
                                  std::to_string(static_cast<int>(info.param.level * 10));
                         });

// SNR in dB of the decoded stream against the input (first channel, at the
// coder's delay).
double decoded_snr(const std::vector<uint8_t>& stream, const std::vector<int16_t>& pcm,
                   int channels) {
  const test::DecodedStream d = test::decode_mpeg(stream);
  EXPECT_TRUE(d.ok) << d.log;
  double signal = 0, noise = 0;
  const size_t n = pcm.size() / static_cast<size_t>(channels);
  for (size_t i = 0; i < n; ++i) {
    const size_t j = (i + LAYER3_DECODED_DELAY) * static_cast<size_t>(channels);
    if (j >= d.pcm.size()) break;
    const double x = pcm[i * static_cast<size_t>(channels)];
    const double e = d.pcm[j] - x;
    signal += x * x;
    noise += e * e;
  }
  return 10 * std::log10(signal / std::max(noise, 1.0));
}

TEST(VbrLevels, ALowerLevelCodesLargerStreamsWithLessNoise) {
  const std::vector<int16_t> pcm = varied_music(44100, 2, 4.0, 99u);
  size_t previous_bytes = SIZE_MAX;
  double previous_snr = 1e9;
  for (float level : {0.0f, 2.0f, 4.5f, 7.0f, 9.0f}) {
    const std::vector<uint8_t> stream = test::encode_stream(vbr_config(44100, 1, level), pcm);
    const double snr = decoded_snr(stream, pcm, 2);
    EXPECT_LT(stream.size(), previous_bytes) << "level " << level;
    EXPECT_LT(snr, previous_snr) << "level " << level;
    previous_bytes = stream.size();
    previous_snr = snr;
  }
}

TEST(VbrBounds, FrameBitratesStayWithinTheBounds) {
  const std::vector<int16_t> pcm = varied_music(44100, 2, 4.0);
  EncodeConfig c = vbr_config(44100, 1, 0.0f);
  c.vbr_min_kbps = 64;   // index 5
  c.vbr_max_kbps = 200;  // 192, index 11
  const test::Layer3StreamReport report = check_vbr(test::encode_stream(c, pcm));
  ASSERT_TRUE(report.ok) << test::layer3_report_text(report);
  std::set<int> indices;
  for (const test::Layer3FrameInfo& f : report.frames) indices.insert(f.header.bitrate_index);
  EXPECT_EQ(*indices.begin(), 5);
  EXPECT_EQ(*indices.rbegin(), 11);
}

TEST(VbrAverage, AnAverageBitrateLandsNearItsTarget) {
  // Steady music (the chords part over and over) of 20 s.
  const int rate = 44100;
  std::vector<int16_t> pcm;
  const std::vector<int16_t> piece = varied_music(rate, 2, 8.0);
  for (int k = 0; k < 10; ++k)
    pcm.insert(pcm.end(), piece.begin() + piece.size() / 4, piece.begin() + piece.size() / 2);
  for (int kbps : {96, 160, 224}) {
    EncodeConfig c = vbr_config(rate, 1, -1.0f);
    c.abr_kbps = kbps;
    const std::vector<uint8_t> stream = test::encode_stream(c, pcm);
    const test::Layer3StreamReport report = check_vbr(stream);
    ASSERT_TRUE(report.ok) << test::layer3_report_text(report);
    const double seconds = static_cast<double>(report.frames.size()) * 1152 / rate;
    const double mean = static_cast<double>(stream.size()) * 8 / seconds / 1000;
    EXPECT_NEAR(mean, kbps, 0.02 * kbps);
  }
}

// An average bitrate codes the band of the level its target suggests: the
// lower the target, the lower the stream's lowpass and quality (the tag's
// fields), and the highest target the band and quality of level 0.
TEST(VbrAverage, TheBandFollowsTheTarget) {
  const std::vector<int16_t> pcm = varied_music(44100, 2, 1.0);
  const auto tag_of = [&](int abr, float level) {
    EncodeConfig c = vbr_config(44100, 1, level);
    c.abr_kbps = abr;
    c.info_tag = 1;
    const test::InfoTag tag =
        test::read_info_tag(test::encode_tagged(c, test::pcm_bytes(pcm)).stream);
    EXPECT_TRUE(tag.found);
    return tag;
  };
  int previous_hz = 0, previous_quality = -1;
  for (int kbps : {80, 112, 160, 320}) {
    const test::InfoTag tag = tag_of(kbps, -1.0f);
    EXPECT_GT(tag.lowpass_hz, previous_hz) << kbps << " kbit/s";
    EXPECT_GT(static_cast<int>(tag.quality), previous_quality) << kbps << " kbit/s";
    previous_hz = tag.lowpass_hz;
    previous_quality = static_cast<int>(tag.quality);
  }
  const test::InfoTag top = tag_of(0, 0.0f);
  EXPECT_EQ(previous_hz, top.lowpass_hz);
  EXPECT_EQ(previous_quality, static_cast<int>(top.quality));
  EXPECT_EQ(top.quality, 100u);
  EXPECT_LE(tag_of(80, -1.0f).lowpass_hz, 17000);
}

// An average bitrate codes the band of the constant bitrate of its target
// (the tag's lowpass field), not its level's (wider at 96 and 192 kbit/s).
TEST(VbrAverage, TheBandIsTheConstantBitratesAtTheTarget) {
  const std::vector<int16_t> pcm = varied_music(44100, 2, 1.0);
  const auto lowpass_of = [&](EncodeConfig c) {
    c.info_tag = 1;
    const test::InfoTag tag =
        test::read_info_tag(test::encode_tagged(c, test::pcm_bytes(pcm)).stream);
    EXPECT_TRUE(tag.found);
    return tag.lowpass_hz;
  };
  for (int kbps : {96, 128, 192}) {
    EncodeConfig abr = vbr_config(44100, 1, -1.0f);
    abr.abr_kbps = kbps;
    EncodeConfig cbr = vbr_config(44100, 1, -1.0f);
    cbr.bitrate = kbps / 2;  // per channel
    EXPECT_EQ(lowpass_of(abr), lowpass_of(cbr)) << kbps << " kbit/s";
  }
}

TEST(VbrRefusal, LayersOneAndTwoAndTheReferenceCoderRefuseIt) {
  for (int layer : {1, 2, 3}) {
    EncodeConfig c = vbr_config(44100, 1, 2.0f);
    c.layer = layer;
    c.quality = layer == 3 ? 0 : 1;
    Encoder e;
    EXPECT_LE(encoder_init(e, c, 0, 0, 0), 0) << "Layer " << layer;
    EXPECT_EQ(encoder_status(e), EncoderStatus::kLayerSetupRefused);
  }
}

// --- The tag ---------------------------------------------------------------

class VbrTag : public ::testing::Test {
 protected:
  static constexpr int kRate = 44100;
  void SetUp() override {
    // Digital silence for the first quarter: its frames are the smallest.
    input_ = varied_music(kRate, 2, 8.0, 5u);
    std::fill(input_.begin(), input_.begin() + static_cast<long>(input_.size() / 4), 0);
    EncodeConfig c = vbr_config(kRate, 1, 2.0f);
    c.info_tag = -1;  // the quality coder's own choice: a tag
    encoded_ = test::encode_tagged(c, test::pcm_bytes(input_));
    walk_ = test::walk_tagged_stream(encoded_.stream);
    ASSERT_TRUE(walk_.tag.found);
  }
  double true_seconds() const { return static_cast<double>(input_.size() / 2) / kRate; }
  std::vector<int16_t> input_;
  test::TaggedEncode encoded_;
  test::TaggedStream walk_;
};

TEST_F(VbrTag, XingTagCountsEveryFrameAndByte) {
  EXPECT_EQ(walk_.tag.name, "Xing");
  EXPECT_EQ(walk_.tag.quality, 80u);
  EXPECT_EQ(walk_.tag.bitrate_kbps, 0);  // no average bitrate, no lower bound
  const std::vector<std::string> errors = test::check_info_tag(encoded_.stream);
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::vector<uint8_t> audio(encoded_.stream.begin() + static_cast<long>(walk_.tag.frame_bytes),
                             encoded_.stream.end());
  const test::Layer3StreamReport report = check_vbr(audio);
  ASSERT_TRUE(report.ok) << test::layer3_report_text(report);
}

// Every stream of the level cases, tagged, through the command-line
// decoders: no message from any.
TEST(VbrDecoders, MadplayFfmpegAndMpg123PlayEveryStreamWithoutAMessage) {
  for (const char* tool : {"madplay", "ffmpeg", "mpg123"})
    if (!test::tool_present(tool)) FAIL() << tool << " is needed";
  for (const VbrCase& c : CASES) {
    const int channels = c.mode == 3 ? 1 : 2;
    EncodeConfig config = vbr_config(c.rate, c.mode, c.level);
    config.info_tag = 1;
    const test::TaggedEncode e =
        test::encode_tagged(config, test::pcm_bytes(varied_music(c.rate, channels, 2.0)));
    const test::ScratchFile file("vbr_decoders", e.stream);
    const std::string path = "'" + file.path() + "'";
    for (const std::string& command :
         {"madplay -q -o raw:/dev/null " + path,
          "ffmpeg -v error -err_detect crccheck -i " + path + " -f null -",
          "mpg123 -q -t " + path}) {
      const test::ToolOutput r = test::run_tool(command + " 2>&1");
      EXPECT_EQ(r.exit_code, 0) << command;
      EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "") << command << " at " << c.rate;
    }
  }
}

TEST_F(VbrTag, PlayersShowTheTrueDuration) {
  if (!test::tool_present("ffprobe") || !test::tool_present("mpg123"))
    FAIL() << "ffprobe and mpg123 are needed";
  const test::ScratchFile file("vbr_duration", encoded_.stream);
  const test::ToolOutput probe = test::run_tool(
      "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + file.path() + "'");
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // ffmpeg takes the duration from the tag's frame count and plays every
  // sample of the audio frames (it trims only for other encoders' names):
  // the music and the coder's delay and padding, less than two frames more.
  const double frame = 1152.0 / kRate;
  const double audio = static_cast<double>(walk_.frame_offsets.size()) * frame;
  EXPECT_NEAR(std::stod(std::string(probe.out.begin(), probe.out.end())), audio, frame);
  EXPECT_LT(audio - true_seconds(), 2 * frame);
  // mpg123 trims by the tag's gapless data: the music's own length.
  const test::ToolOutput decoded = test::run_tool("mpg123 -q -s '" + file.path() + "'");
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(decoded.err, "");
  EXPECT_NEAR(static_cast<double>(decoded.out.size() / 4) / kRate, true_seconds(), frame);
}

TEST_F(VbrTag, SeekingByTheTableOfContentsLandsNearTheTarget) {
  if (!test::tool_present("ffmpeg")) FAIL() << "ffmpeg is needed";
  const test::ScratchFile file("vbr_seek", encoded_.stream);
  // 2.5 s: half a second into the chords behind two seconds of silence,
  // near 12 % of the bytes (each entry of the table is checked exactly by
  // XingTagCountsEveryFrameAndByte; this is what a player makes of it).
  const double target = 2.5;
  char command[512];
  std::snprintf(command, sizeof command,
                "ffmpeg -v error -usetoc 1 -ss %.3f -i '%s' -t 0.2 -ac 1 -f s16le -", target,
                file.path().c_str());
  const test::ToolOutput seek = test::run_tool(command);
  ASSERT_EQ(seek.exit_code, 0) << seek.err;
  const test::ToolOutput whole =
      test::run_tool("ffmpeg -v error -i '" + file.path() + "' -ac 1 -f s16le -");
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  const std::vector<int16_t> part = test::s16_samples(seek.out);
  const std::vector<int16_t> all = test::s16_samples(whole.out);
  // The first frames after a seek lack the main data their reservoir held:
  // the piece compared begins two frames in.
  constexpr size_t SKIP = 2 * 1152;
  ASSERT_GE(part.size(), SKIP + 2048);
  // Where the decoded piece lies in the whole decode, searched 0.6 s either
  // way of the target.
  const std::vector<double> piece(part.begin() + SKIP, part.begin() + SKIP + 2048);
  const auto centre = static_cast<long>(target * kRate);
  const long reach = static_cast<long>(0.6 * kRate);
  const long from = std::max(0L, centre - reach);
  const std::vector<double> window(
      all.begin() + from,
      all.begin() + std::min<long>(static_cast<long>(all.size()), centre + reach + 4096));
  long lag = 0;
  double peak = -2;
  for (long k = 0; k + static_cast<long>(piece.size()) <= static_cast<long>(window.size()); ++k) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < piece.size(); ++i) {
      const double y = window[static_cast<size_t>(k) + i];
      xy += piece[i] * y;
      xx += piece[i] * piece[i];
      yy += y * y;
    }
    const double r = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : -1;
    if (r > peak) {
      peak = r;
      lag = k;
    }
  }
  EXPECT_GT(peak, 0.9);
  const double landed = static_cast<double>(from + lag - static_cast<long>(SKIP)) / kRate;
  EXPECT_NEAR(landed, target, 0.5);
}

// The table of contents itself against ffprobe's parse of the frames, on
// a stream whose bytes follow the time far from linearly: digital silence
// and loud music in turns. Entry i, in 256ths of the stream's bytes, must
// give the byte offset of the frame at i % of the duration to within one
// frame and what an 8-bit entry can say (1/256 of the stream).
TEST(VbrTableOfContents, EveryEntryPointsAtTheFrameOfItsShareOfTheDuration) {
  if (!test::tool_present("ffprobe")) FAIL() << "ffprobe is needed";
  constexpr int kRate = 44100;
  constexpr double kPart = 3.0;  // seconds of each turn
  const std::vector<int16_t> music = varied_music(kRate, 2, 4 * kPart, 11u);
  // Silence, chords under noise bursts, silence, loud noise.
  std::vector<int16_t> pcm = music;
  const size_t part = pcm.size() / 4;
  std::fill(pcm.begin(), pcm.begin() + static_cast<long>(part), 0);
  std::fill(pcm.begin() + static_cast<long>(2 * part), pcm.begin() + static_cast<long>(3 * part),
            0);
  EncodeConfig c = vbr_config(kRate, 1, 2.0f);
  c.info_tag = 1;
  const test::TaggedEncode e = test::encode_tagged(c, test::pcm_bytes(pcm));
  const test::InfoTag tag = test::read_info_tag(e.stream);
  ASSERT_TRUE(tag.found);
  ASSERT_EQ(tag.name, "Xing");
  ASSERT_EQ(tag.bytes, e.stream.size());

  const test::ScratchFile file("vbr_toc", e.stream);
  const test::ToolOutput probe = test::run_tool(
      "ffprobe -v error -select_streams a -show_entries packet=pos,size -of compact '" +
      file.path() + "'");
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // One line per frame: "packet|size=S|pos=P".
  std::vector<size_t> offsets;
  size_t largest = 0;
  const std::string text(probe.out.begin(), probe.out.end());
  const auto field = [&](size_t from, const char* key) {
    const size_t k = text.find(key, from);
    return k == std::string::npos ? std::string::npos
                                  : std::stoul(text.substr(k + std::strlen(key)));
  };
  for (size_t at = text.find("packet|"); at != std::string::npos;
       at = text.find("packet|", at + 1)) {
    const size_t size = field(at, "size=");
    const size_t pos = field(at, "pos=");
    ASSERT_NE(size, std::string::npos);
    ASSERT_NE(pos, std::string::npos);
    offsets.push_back(pos);
    largest = std::max(largest, size);
  }
  // ffprobe reads the tag frame as the tag, not as audio: the audio frames
  // begin behind it and fill the stream.
  ASSERT_EQ(offsets.size(), tag.frames);
  ASSERT_EQ(offsets.front(), tag.frame_bytes);
  ASSERT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));

  const double bytes = static_cast<double>(e.stream.size());
  const double slack = static_cast<double>(largest) + bytes / 256.0;
  double linear_miss = 0.0;
  for (size_t i = 0; i < 100; ++i) {
    const double truth = static_cast<double>(offsets[i * offsets.size() / 100]);
    const double given = tag.toc[i] * bytes / 256.0;
    EXPECT_NEAR(given, truth, slack) << "entry " << i;
    linear_miss = std::max(linear_miss, std::fabs(static_cast<double>(i) * bytes / 100.0 - truth));
  }
  // The stream is the case that matters: a table spread evenly over the
  // bytes misses here by many frames.
  EXPECT_GT(linear_miss, 8 * slack);
}

}  // namespace
}  // namespace velqa
