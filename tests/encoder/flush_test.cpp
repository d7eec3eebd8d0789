// End of stream: encoder_flush codes the input left over after the last whole
// call, lets the last sample pass the converter and the filterbanks, and
// drains the Layer III reservoir ring, so a decoder gets the whole input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/layer3_stream_check.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

struct Stream {
  int32_t need = 0;
  int64_t calls = 0;        // encoder_frame calls
  int64_t flush_calls = 0;  // encoder_flush calls that wrote something
  std::vector<uint8_t> bytes;
};

struct InputFormat {
  const char* name;
  int32_t rate;      // input rate
  int32_t channels;  // input channels
  int32_t bits;      // 8 or 16
  int32_t algor;     // coded rate choice
  int32_t downmix;   // mono_downmix
  int32_t coded;     // expected coded rate
  double lead;       // converter lead in coded samples (centre of its FIR)
};

// Interleaved input bytes of a cosine tone on every channel (the first sample
// is at full amplitude, so even a one-sample input has something to hear).
std::vector<uint8_t> tone_bytes(const InputFormat& st, size_t frames, double freq,
                                double amplitude) {
  std::vector<uint8_t> out;
  for (size_t n = 0; n < frames; ++n) {
    const double v = amplitude * std::cos(2.0 * M_PI * freq * static_cast<double>(n) / st.rate);
    for (int c = 0; c < st.channels; ++c) {
      if (st.bits == 8) {
        out.push_back(static_cast<uint8_t>(std::clamp(std::lround(v / 256.0) + 128, 0L, 255L)));
      } else {
        const auto s = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
        out.push_back(static_cast<uint8_t>(s & 0xFF));
        out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
      }
    }
  }
  return out;
}

// Codes `input` the way the program does: whole calls while `need` bytes are
// left, then the flush with the rest.
Stream encode(const InputFormat& st, int32_t layer, const std::vector<uint8_t>& input,
              int32_t filter_select = -1, int32_t quality = 0) {
  Encoder e;
  EncodeConfig c;
  c.layer = layer;
  c.quality = quality;
  c.info_tag = 0;  // every decoded sample counted (a decoder trims a tagged stream)
  c.sample_rate = st.rate;
  c.mode = st.channels == 1 ? 3 : 1;
  c.filter_select = filter_select;
  Stream s;
  s.need = encoder_init(e, c, st.bits == 8 ? 1 : 0, st.algor, st.downmix);
  if (s.need <= 0) return s;
  std::vector<uint8_t> room(FRAME_OUTPUT_ROOM);
  size_t pos = 0;
  while (input.size() - pos >= static_cast<size_t>(s.need)) {
    const CountPair p = encoder_frame(e, {input.data() + pos, input.size() - pos}, room);
    pos += consumed_bytes(p);
    s.bytes.insert(s.bytes.end(), room.begin(), room.begin() + produced_bytes(p));
    ++s.calls;
  }
  const std::span<const uint8_t> rest{input.data() + pos, input.size() - pos};
  for (;;) {
    const uint32_t w = encoder_flush(e, rest, room);
    EXPECT_LE(w, FRAME_OUTPUT_ROOM);
    if (w == 0) break;
    s.bytes.insert(s.bytes.end(), room.begin(), room.begin() + w);
    ++s.flush_calls;
  }
  return s;
}

int32_t codec_delay(int32_t layer) {
  return layer == 3 ? LAYER3_DECODED_DELAY : LAYER12_DECODED_DELAY;
}

// Decoded position (coded samples, first channel) of input frame n.
double decoded_position(const InputFormat& st, int32_t layer, double n) {
  return n * st.coded / st.rate - st.lead + codec_delay(layer);
}

double rms(const test::DecodedStream& d, long from, long to) {
  double sum = 0;
  for (long i = from; i < to; ++i) {
    const double v = d.pcm[static_cast<size_t>(i) * d.channels];
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Input formats: no conversion at both versions, mono, 8-bit, up- and
// downsampling (single FIR and two stages) and the stereo downmix.
const InputFormat SETUPS[] = {
    {"44100_stereo", 44100, 2, 16, 0, 0, 44100, 0.0},
    {"22050_stereo", 22050, 2, 16, 0, 0, 22050, 0.0},
    {"44100_mono", 44100, 1, 16, 0, 0, 44100, 0.0},
    {"44100_8bit", 44100, 2, 8, 0, 0, 44100, 0.0},
    {"8000_to_16000", 8000, 1, 16, 0, 0, 16000, 0.0},
    {"11025_to_22050", 11025, 1, 16, 0, 0, 22050, 0.0},
    {"11025_to_44100", 11025, 2, 16, 1, 0, 44100, 0.0},
    {"44100_to_22050", 44100, 2, 16, 2, 0, 22050, 12 * 22050.0 / 44100},     // 25 taps
    {"48000_to_44100", 48000, 2, 16, 44100, 0, 44100, 7 * 44100.0 / 50400},  // 15 taps at 50400
    {"44100_downmix", 44100, 2, 16, 0, 1, 44100, 0.0},
};

// Input lengths in sample frames; 0 stands for 10 s + 37 samples, coded for
// the first two setups only (keeps the suite fast).
const size_t LENGTHS[] = {1, 575, 576, 1151, 1152, 1153, 0};

// The coders: each Layer's reference coder, and the Layer III quality coder,
// which holds a call back until the next one (its flush codes the held call).
struct Coder {
  int32_t layer;
  int32_t quality;
};
const Coder CODERS[] = {{1, 0}, {2, 0}, {3, 0}, {3, 1}};

// Every coder, setup and length: the stream decodes cleanly, has the fewest
// calls that reach the input's last sample, and a tone that runs to the last
// input sample is there at full level (within 2 dB of the level the stream
// gives it well inside a longer input) in its last 5 ms.
TEST(EncoderFlush, WholeInputReachesTheDecoder) {
  for (const Coder coder : CODERS) {
    const int32_t layer = coder.layer;
    for (size_t si = 0; si < std::size(SETUPS); ++si) {
      const InputFormat& st = SETUPS[si];
      // The tone's level as this stream codes it, well inside a longer input.
      const test::DecodedStream steady = test::decode_mpeg(
          encode(st, layer, tone_bytes(st, static_cast<size_t>(st.rate) / 2, 440.0, 12000.0), -1,
                 coder.quality)
              .bytes);
      ASSERT_TRUE(steady.ok) << st.name << steady.log;
      const long mid = static_cast<long>(steady.samples_per_channel()) / 2;
      const double full = rms(steady, mid - st.coded / 20, mid);
      for (const size_t length : LENGTHS) {
        if (length == 0 && si >= 2) continue;
        const size_t n = length != 0 ? length : 10 * static_cast<size_t>(st.rate) + 37;
        const std::string what = std::string(st.name) + " layer " + std::to_string(layer) +
                                 (coder.quality ? " quality" : "") + " frames " + std::to_string(n);
        const double amplitude = 12000.0;
        const std::vector<uint8_t> input = tone_bytes(st, n, 440.0, amplitude);
        const Stream s = encode(st, layer, input, -1, coder.quality);
        ASSERT_GT(s.need, 0) << what;
        ASSERT_FALSE(s.bytes.empty()) << what;
        const test::DecodedStream d = test::decode_mpeg(s.bytes);
        ASSERT_TRUE(d.ok) << what << d.log;
        EXPECT_EQ(d.errors, 0) << what;
        ASSERT_EQ(d.rate, st.coded) << what;
        const long decoded = static_cast<long>(d.samples_per_channel());
        EXPECT_EQ(decoded % 1152, 0) << what;
        if (layer == 3) {
          // The drained ring leaves valid main_data_begin values and whole
          // frames (the quality coder switches blocks and keeps its own
          // coding rules).
          test::Layer3CheckOptions options;
          options.allow_block_switching = coder.quality != 0;
          options.expect_encoder_rules = coder.quality == 0;
          const test::Layer3StreamReport report = test::check_layer3_stream(s.bytes, options);
          EXPECT_TRUE(report.ok) << what << test::layer3_report_text(report);
          EXPECT_EQ(report.trailing_bytes, 0u) << what;
          EXPECT_EQ(static_cast<long>(report.frames.size()),
                    decoded / (st.coded > 24000 ? 1152 : 576))
              << what;
        }

        // The fewest calls: the last input sample is in the decoded output,
        // and it would not be with one call less; but never a lone frame.
        const long last = static_cast<long>(std::floor(decoded_position(st, layer, n - 1.0)));
        EXPECT_GT(decoded, last) << what;
        EXPECT_GE(d.frames, 2u) << what;
        if (decoded > 2 * 1152) {
          EXPECT_LE(decoded - 1152, last) << what;
        }

        // The last 5 ms (or the whole input when shorter) before the end.
        const long end = last + 1;
        const long window = std::max<long>(
            1, std::min<long>(st.coded / 200,
                              static_cast<long>(std::floor(n * double(st.coded) / st.rate))));
        if (window < st.coded / 200) {
          // Too short for a level: the samples must still be audible.
          double peak = 0;
          for (long i = std::max(0L, end - window - 8); i < end + 8; ++i)
            peak = std::max(peak, std::fabs(double(d.pcm[size_t(i) * d.channels])));
          const double expected =
              std::fabs(amplitude * std::cos(2.0 * M_PI * 440.0 * (n - 1.0) / st.rate));
          // (A converter FIR starts at the first input sample, so the first
          // half of its taps never reach full weight: skip those setups.)
          if (expected > 2000 && st.lead == 0.0) {
            EXPECT_GT(peak, 0.3 * expected) << what;
          }
          continue;
        }
        const double level = rms(d, end - window, end);
        EXPECT_GT(level, full * 0.79) << what;  // within 2 dB
        EXPECT_LT(level, full * 1.26) << what;
      }
    }
  }
}

TEST(EncoderFlush, NoInputGivesNoFrames) {
  for (const Coder coder : CODERS) {
    for (const InputFormat& st : SETUPS) {
      const Stream s = encode(st, coder.layer, {}, -1, coder.quality);
      ASSERT_GT(s.need, 0) << st.name;
      EXPECT_TRUE(s.bytes.empty())
          << st.name << " layer " << coder.layer << " quality " << coder.quality;
    }
  }
}

// Input that fills whole calls exactly still needs the filterbank delay coded.
TEST(EncoderFlush, WholeCallsStillGetTheirEnd) {
  const InputFormat& st = SETUPS[0];
  for (const Coder coder : CODERS) {
    const Stream s =
        encode(st, coder.layer, tone_bytes(st, 4 * 1152, 440.0, 12000.0), -1, coder.quality);
    EXPECT_EQ(s.calls, 4);
    const test::DecodedStream d = test::decode_mpeg(s.bytes);
    ASSERT_TRUE(d.ok) << d.log;
    EXPECT_EQ(d.samples_per_channel(), 5u * 1152)
        << "layer " << coder.layer << " quality " << coder.quality;
  }
}

// The decoded output lags the input by the documented delay: a smooth click
// (filter off, no conversion) comes out centred that many samples later.
TEST(EncoderFlush, DecodedDelayIsAsDocumented) {
  for (int32_t layer : {1, 2, 3}) {
    for (const InputFormat& st : {SETUPS[0], SETUPS[1]}) {
      const size_t n = 12000, at = 6000;
      std::vector<int16_t> pcm(n * 2, 0);
      for (int i = -150; i <= 150; ++i) {
        const auto v = static_cast<int16_t>(std::lround(16000 * std::exp(-i * i / 800.0)));
        pcm[(at + i) * 2] = pcm[(at + i) * 2 + 1] = v;
      }
      std::vector<uint8_t> input(pcm.size() * 2);
      std::memcpy(input.data(), pcm.data(), input.size());
      const test::DecodedStream d = test::decode_mpeg(encode(st, layer, input, 0).bytes);
      ASSERT_TRUE(d.ok) << d.log;
      double sw = 0, swi = 0;
      for (size_t i = 0; i < d.samples_per_channel(); ++i) {
        const double v = d.pcm[i * d.channels];
        if (v > 800) {
          sw += v;
          swi += v * static_cast<double>(i);
        }
      }
      ASSERT_GT(sw, 0);
      EXPECT_NEAR(swi / sw - static_cast<double>(at), codec_delay(layer), 0.5)
          << st.name << " layer " << layer;
    }
  }
}

TEST(EncoderFlush, RepeatedAndLateCallsAreHarmless) {
  const InputFormat& st = SETUPS[0];
  for (int32_t layer : {1, 3}) {
    Encoder e;
    EncodeConfig c;
    c.layer = layer;
    const int32_t need = encoder_init(e, c, 0, 0, 0);
    ASSERT_GT(need, 0);
    const std::vector<uint8_t> input = tone_bytes(st, 2000, 440.0, 8000.0);
    std::vector<uint8_t> room(FRAME_OUTPUT_ROOM);
    std::vector<uint8_t> stream;
    // A rest of `need` bytes or more is refused and changes nothing.
    EXPECT_EQ(encoder_flush(e, input, room), 0u);
    CountPair p = encoder_frame(e, input, room);
    EXPECT_EQ(consumed_bytes(p), static_cast<uint32_t>(need));
    stream.insert(stream.end(), room.begin(), room.begin() + produced_bytes(p));
    const std::span<const uint8_t> rest{input.data() + need, input.size() - need};
    ASSERT_LT(rest.size(), static_cast<size_t>(need));
    // Later calls ignore what they are given.
    bool first = true;
    while (const uint32_t w = encoder_flush(e, first ? rest : std::span<const uint8_t>{}, room)) {
      stream.insert(stream.end(), room.begin(), room.begin() + w);
      first = false;
    }
    EXPECT_EQ(encoder_flush(e, rest, room), 0u);
    EXPECT_EQ(encoder_flush(e, {}, room), 0u);
    p = encoder_frame(e, input, room);
    EXPECT_EQ(consumed_bytes(p), 0u);
    EXPECT_EQ(produced_bytes(p), 0u);
    const test::DecodedStream d = test::decode_mpeg(stream);
    ASSERT_TRUE(d.ok) << d.log;
    EXPECT_EQ(d.errors, 0);
    // 2000 samples + the delay, in whole calls.
    EXPECT_EQ(d.samples_per_channel(), 1152u * ((2000 + codec_delay(layer) + 1151) / 1152));
  }
}

// An engine without a stream, or with too little room, writes nothing.
TEST(EncoderFlush, NoStreamOrNoRoomWritesNothing) {
  Encoder none;
  std::vector<uint8_t> room(FRAME_OUTPUT_ROOM);
  EXPECT_EQ(encoder_flush(none, {}, room), 0u);
  Encoder e;
  ASSERT_GT(encoder_init(e, EncodeConfig{}, 0, 0, 0), 0);
  const std::vector<uint8_t> rest(100, 0x10);
  std::vector<uint8_t> small(FRAME_OUTPUT_ROOM - 1);
  EXPECT_EQ(encoder_flush(e, rest, small), 0u);
  // The refused call started nothing: the rest is still coded afterwards.
  EXPECT_GT(encoder_flush(e, rest, room), 0u);
}

}  // namespace
}  // namespace velqa
