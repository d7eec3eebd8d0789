// The C interface through the shared library: defaults, statuses, the same
// bytes as the C++ entries, two handles on two threads, and failed
// allocations reported as a status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "support/c_encode.h"
#include "support/encode_blocks.h"
#include "velqa/velqa.h"
#include "velqa/velqa_c.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Starts from the library's defaults, so a field that a test does not set holds what
// velqa_config_init wrote. The status check is an EXPECT because ASSERT macros cannot be used in a
// function that returns a value.
velqa_config c_config(int32_t rate, int32_t mode, int32_t layer) {
  velqa_config c;
  EXPECT_EQ(velqa_config_init(&c, sizeof c), VELQA_STATUS_OK);
  c.sample_rate = rate;
  c.mode = mode;
  c.layer = layer;
  return c;
}

// A repeatable sawtooth of 16-bit samples between -13000 and 12999; the seed changes its slope.
// With seed 3 the samples climb by 200: byte offset 0 gives -13000, offset 2 gives -12800.
Bytes tone_pcm(size_t bytes, uint32_t seed) {
  Bytes pcm(bytes);
  // Testing i + 1 keeps the two-byte copy inside the vector and copes with zero bytes. With an odd
  // length the last byte stays 0, so a test can end its input in the middle of a sample.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    // The remainder is unsigned, so for values below 13000 the subtraction wraps around; the cast
    // to int16_t brings back the negative sample.
    const auto v = static_cast<int16_t>(((i * (97 + seed)) % 26000) - 13000);
    std::memcpy(&pcm[i], &v, 2);
  }
  return pcm;
}

// Runs one whole stream on a handle of its own, so nothing carries over from an earlier call and
// two threads can call it at once with separate handles.
Bytes c_encode(const velqa_config& config, const Bytes& pcm) {
  velqa_encoder* enc = nullptr;
  EXPECT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  EXPECT_EQ(velqa_encoder_init(enc, &config), VELQA_STATUS_OK);
  Bytes stream = velqa::test::c_encode_to_end(enc, pcm);
  velqa_encoder_destroy(enc);
  return stream;
}

// The reference side of the comparisons: the same settings through the C++ integer entry. Only the
// fields named here are carried over and the others keep the EncodeConfig defaults. A test that
// sets another field, such as bandwidth_hz, has to add it here, or the two sides encode with
// different settings.
Bytes cpp_encode(const velqa_config& c, const Bytes& pcm) {
  velqa::EncodeConfig e;
  e.mode = c.mode;
  e.sample_rate = c.sample_rate;
  e.layer = c.layer;
  e.bitrate = c.bitrate;
  e.quality = c.quality;
  // The fields from crc on count only when config_size covers the full struct. In a shorter one
  // they lie behind the caller's data and may hold fill bytes.
  if (c.config_size >= sizeof c) {
    e.crc = c.crc;
    e.info_tag = c.info_tag;
    e.expected_input_frames = c.expected_input_frames;
  } else {
    e.info_tag = 0;  // what a caller of the first version gets
  }
  velqa::Encoder enc;
  // Sample width, rate conversion and downmix are arguments of the C++ entry, not fields of its
  // record. The result is the input block size in bytes, and 0 stands for a refused set-up.
  const int32_t need = velqa::encoder_init(enc, e, c.width_flag, c.algor_select, c.mono_downmix);
  EXPECT_GT(need, 0);
  return velqa::test::encode_to_end(enc, need, pcm);
}

TEST(CInterface, DefaultsAreTheEngineRecord) {
  velqa_config c;
  // The fill makes a field that velqa_config_init skips show up as 0x55555555; without it a
  // leftover zero could pass for the zeros expected below.
  std::memset(&c, 0x55, sizeof c);
  ASSERT_EQ(velqa_config_init(&c, sizeof c), VELQA_STATUS_OK);
  const velqa::EncodeConfig e;
  EXPECT_EQ(c.config_size, sizeof c);
  EXPECT_EQ(c.mode, e.mode);
  EXPECT_EQ(c.bitrate, e.bitrate);
  EXPECT_EQ(c.sample_rate, e.sample_rate);
  EXPECT_EQ(c.nsbstereo, e.nsbstereo);
  EXPECT_EQ(c.filter_select, e.filter_select);
  EXPECT_EQ(c.bandwidth_hz, e.bandwidth_hz);
  EXPECT_EQ(c.max_subbands, e.max_subbands);
  EXPECT_EQ(c.stereo_blend_lines, e.stereo_blend_lines);
  EXPECT_EQ(c.npass, e.npass);
  EXPECT_EQ(c.psy_lines, e.psy_lines);
  EXPECT_EQ(c.layer, e.layer);
  EXPECT_EQ(c.quality, e.quality);
  EXPECT_EQ(c.width_flag, 0);
  EXPECT_EQ(c.algor_select, 0);
  EXPECT_EQ(c.mono_downmix, 0);
  // Four bytes less than the full struct falls between the two accepted lengths, the first
  // version's and the full one, so it is refused instead of being rounded down to the shorter one.
  EXPECT_EQ(velqa_config_init(&c, sizeof c - 4), VELQA_STATUS_CONFIG_SIZE_UNKNOWN);
  EXPECT_EQ(velqa_config_init(nullptr, sizeof c), VELQA_STATUS_NULL_ARGUMENT);
  EXPECT_EQ(velqa_output_room(), static_cast<size_t>(VELQA_OUTPUT_ROOM));
  EXPECT_STREQ(velqa_version_string(), VELQA_TEST_VERSION);
}

TEST(CInterface, StatusTexts) {
  std::set<std::string> texts;
  // The walk needs status values without gaps. Those below ENCODER_STATUS_COUNT must also have the
  // same numbers as EncoderStatus, because the text is compared after a plain cast; the statuses
  // above them exist only in the C interface.
  for (int v = VELQA_STATUS_OK; v <= VELQA_STATUS_CONFIG_SIZE_UNKNOWN; ++v) {
    const std::string text = velqa_status_string(static_cast<velqa_status>(v));
    EXPECT_NE(text, "unknown status") << v;
    if (v < velqa::ENCODER_STATUS_COUNT) {
      EXPECT_EQ(text, velqa::status_string(static_cast<velqa::EncoderStatus>(v)));
    }
    texts.insert(text);
  }
  // The set merges equal texts, so two statuses with the same wording would make it smaller than
  // the number of values walked.
  EXPECT_EQ(texts.size(), static_cast<size_t>(VELQA_STATUS_CONFIG_SIZE_UNKNOWN + 1));
  EXPECT_STREQ(velqa_status_string(static_cast<velqa_status>(99)), "unknown status");
}

// Tells two kinds of refusal apart. A set-up that the engine refuses leaves the handle without a
// stream, while an unknown config_size is noticed earlier and leaves the previous stream in place.
TEST(CInterface, SetUpRefusals) {
  struct Case {
    int32_t rate, mode, algor;
    uint32_t size_change;
    velqa_status expected;
  };
  // The size case cannot come first: it expects the 4608-byte block of the stream that the end of
  // the preceding round set up. That block is 1152 frames of two 16-bit channels, 1152 * 4 = 4608.
  const Case cases[] = {
      {7999, 1, 0, 0, VELQA_STATUS_SAMPLE_RATE_UNSUPPORTED},
      {48001, 1, 0, 0, VELQA_STATUS_SAMPLE_RATE_UNSUPPORTED},
      {8000, 1, 44000, 0, VELQA_STATUS_CODED_RATE_UNSUPPORTED},
      {44100, 5, 0, 0, VELQA_STATUS_MODE_UNSUPPORTED},
      {44100, 1, 0, 4, VELQA_STATUS_CONFIG_SIZE_UNKNOWN},
  };
  velqa_encoder* enc = nullptr;
  ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  Bytes in(4608), out(VELQA_OUTPUT_ROOM);
  // Both counts start at 1, so the zero sum checked below shows that a refused velqa_encode writes
  // them instead of leaving them alone.
  size_t consumed = 1, produced = 1;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.rate);
    velqa_config c = c_config(t.rate, t.mode, 3);
    c.algor_select = t.algor;
    c.config_size += t.size_change;
    EXPECT_EQ(velqa_encoder_init(enc, &c), t.expected);
    EXPECT_EQ(velqa_input_block_bytes(enc), t.size_change == 0 ? 0u : 4608u);
    if (t.size_change != 0) continue;  // refused before the engine: the last stream stays
    EXPECT_EQ(velqa_encode(enc, in.data(), in.size(), out.data(), out.size(), &consumed, &produced),
              VELQA_STATUS_NO_STREAM);
    EXPECT_EQ(consumed + produced, 0u);
    // Gives the handle a working stream again, so that the next case has one to lose or to keep.
    velqa_config ok = c_config(44100, 1, 3);
    ASSERT_EQ(velqa_encoder_init(enc, &ok), VELQA_STATUS_OK);
  }
  velqa_encoder_destroy(enc);
  // Destroying a null handle is allowed and has to return quietly.
  velqa_encoder_destroy(nullptr);
  EXPECT_EQ(velqa_encoder_init(nullptr, nullptr), VELQA_STATUS_NULL_ARGUMENT);
  EXPECT_EQ(velqa_encoder_create(nullptr), VELQA_STATUS_NULL_ARGUMENT);
}

// Takes one handle through its life: no stream, running, flushed. The refused calls in the middle
// must not use up input or end the stream, since the full block after them still has to be
// accepted.
TEST(CInterface, CallRefusals) {
  velqa_encoder* enc = nullptr;
  ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  Bytes in(4608), out(VELQA_OUTPUT_ROOM);
  size_t consumed = 0, produced = 0;
  EXPECT_EQ(velqa_flush(enc, nullptr, 0, out.data(), out.size(), &produced),
            VELQA_STATUS_NO_STREAM);
  const velqa_config c = c_config(44100, 1, 3);
  ASSERT_EQ(velqa_encoder_init(enc, &c), VELQA_STATUS_OK);
  // One byte short of the 4608-byte block. The encode call takes whole blocks only; a shorter rest
  // belongs to velqa_flush.
  EXPECT_EQ(velqa_encode(enc, in.data(), 4607, out.data(), out.size(), &consumed, &produced),
            VELQA_STATUS_INPUT_TOO_SHORT);
  EXPECT_EQ(velqa_encode(enc, in.data(), in.size(), out.data(), 2879, &consumed, &produced),
            VELQA_STATUS_OUTPUT_TOO_SMALL);
  // A null input with length 0 is reported as a null argument, not as too short, so the pointer
  // check comes before the length check.
  EXPECT_EQ(velqa_encode(enc, nullptr, 0, out.data(), out.size(), &consumed, &produced),
            VELQA_STATUS_NULL_ARGUMENT);
  EXPECT_EQ(velqa_encode(enc, in.data(), in.size(), out.data(), out.size(), nullptr, &produced),
            VELQA_STATUS_NULL_ARGUMENT);
  // For a flush, null input is fine with length 0, as the successful call below shows, but not
  // together with a length of 10.
  EXPECT_EQ(velqa_flush(enc, nullptr, 10, out.data(), out.size(), &produced),
            VELQA_STATUS_NULL_ARGUMENT);
  // A flush accepts only a rest shorter than a block; a full block has to go through velqa_encode
  // first.
  EXPECT_EQ(velqa_flush(enc, in.data(), in.size(), out.data(), out.size(), &produced),
            VELQA_STATUS_FLUSH_INPUT_TOO_LONG);
  ASSERT_EQ(velqa_encode(enc, in.data(), in.size(), out.data(), out.size(), &consumed, &produced),
            VELQA_STATUS_OK);
  EXPECT_EQ(consumed, 4608u);
  ASSERT_EQ(velqa_flush(enc, nullptr, 0, out.data(), out.size(), &produced), VELQA_STATUS_OK);
  EXPECT_GT(produced, 0u);
  // Once a flush has begun, the stream takes no more input, even a correct block.
  EXPECT_EQ(velqa_encode(enc, in.data(), in.size(), out.data(), out.size(), &consumed, &produced),
            VELQA_STATUS_FLUSH_STARTED);
  char text[VELQA_INFO_STRING_ROOM];
  EXPECT_EQ(velqa_info_string(enc, text, sizeof text - 1), VELQA_STATUS_OUTPUT_TOO_SMALL);
  velqa_encoder_destroy(enc);
}

TEST(CInterface, SameBytesAsTheCppEntries) {
  struct Case {
    int32_t rate, mode, layer, width_flag, algor, downmix, quality;
  };
  const Case cases[] = {
      {44100, 1, 3, 0, 0, 0, 0}, {44100, 0, 2, 0, 0, 0, 0}, {32000, 3, 1, 0, 0, 0, 0},
      {22050, 1, 3, 0, 0, 1, 0}, {11025, 3, 3, 0, 1, 0, 0}, {48000, 1, 2, 0, 2, 0, 0},
      {44100, 1, 3, 0, 0, 0, 1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << t.rate << " layer " << t.layer << " algor " << t.algor);
    velqa_config c = c_config(t.rate, t.mode, t.layer);
    c.width_flag = t.width_flag;
    c.algor_select = t.algor;
    c.mono_downmix = t.downmix;
    c.quality = t.quality;
    // Half a second of 16-bit input, 2 bytes a frame for mono (mode 3) and 4 otherwise, plus 77
    // bytes so that the end falls inside a block and inside a sample. At 44100 Hz stereo that is
    // 22050 * 4 + 77 = 88277 bytes, or 19 blocks of 4608 and 725 bytes over.
    const Bytes pcm = tone_pcm(static_cast<size_t>(t.rate) / 2 * (t.mode == 3 ? 2 : 4) + 77, 3);
    const Bytes stream = c_encode(c, pcm);
    // Two empty streams would compare equal, so a failure on both sides has to be ruled out
    // separately.
    EXPECT_FALSE(stream.empty());
    EXPECT_EQ(stream, cpp_encode(c, pcm));
  }
}

// The tag frame and the gapless data through the C interface: the C++
// entries' bytes and numbers, the placeholder first in the stream.
TEST(CInterface, TagFrameAndGaplessAsTheCppEntries) {
  velqa_config c = c_config(44100, 1, 3);
  c.quality = 1;
  c.crc = 1;
  // Has to match the 20000 frames of pcm below. Knowing the length ahead lets the placeholder
  // carry the final frame count and padding, which the byte comparison further down depends on.
  c.expected_input_frames = 20000;
  const Bytes pcm = tone_pcm(20000 * 4, 7);
  velqa_encoder* enc = nullptr;
  ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  ASSERT_EQ(velqa_encoder_init(enc, &c), VELQA_STATUS_OK);
  velqa_gapless_info before;
  // The caller states the size of its struct before the call, and an unknown value is refused, as
  // the size of 8 near the end shows.
  before.info_size = sizeof before;
  ASSERT_EQ(velqa_gapless(enc, &before), VELQA_STATUS_OK);
  EXPECT_EQ(before.tagged, 1);
  EXPECT_EQ(before.complete, 0);
  const Bytes stream = velqa::test::c_encode_to_end(enc, pcm);
  EXPECT_EQ(stream, cpp_encode(c, pcm));
  Bytes tag(VELQA_OUTPUT_ROOM);
  size_t produced = 1;
  ASSERT_EQ(velqa_tag_frame(enc, tag.data(), tag.size(), &produced), VELQA_STATUS_OK);
  ASSERT_GT(produced, 0u);
  // Also guards the comparisons below, which read this many bytes from the start of the stream.
  ASSERT_LT(produced, stream.size());
  // With the length known ahead only the music CRC and the tag's own CRC
  // differ (bytes 188..191: the name behind 4 + 32 bytes, 152 bytes on).
  EXPECT_NE(std::memcmp(tag.data(), stream.data(), produced), 0);
  EXPECT_EQ(std::memcmp(tag.data(), stream.data(), 188), 0);
  EXPECT_EQ(std::memcmp(tag.data() + 192, stream.data() + 192, produced - 192), 0);
  velqa_gapless_info after;
  after.info_size = sizeof after;
  ASSERT_EQ(velqa_gapless(enc, &after), VELQA_STATUS_OK);
  EXPECT_EQ(after.complete, 1);
  EXPECT_EQ(after.music_samples, 20000);
  EXPECT_EQ(after.leading, VELQA_LAYER3_DECODED_DELAY);
  EXPECT_EQ(after.frames, before.frames);
  EXPECT_EQ(after.trailing, before.trailing);
  // The frames hold exactly the decoder delay, the music and the padding. 20000 samples would fill
  // about 17.4 frames of 1152, so the rest of the last frame has to be accounted for in trailing.
  EXPECT_EQ(after.frames * after.samples_per_frame, after.leading + 20000 + after.trailing);

  // The call wants the full VELQA_OUTPUT_ROOM. The refusal also sets produced to 0, which until
  // here held the length of the tag frame from the successful call.
  EXPECT_EQ(velqa_tag_frame(enc, tag.data(), VELQA_OUTPUT_ROOM - 1, &produced),
            VELQA_STATUS_OUTPUT_TOO_SMALL);
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(velqa_tag_frame(enc, nullptr, tag.size(), &produced), VELQA_STATUS_NULL_ARGUMENT);
  EXPECT_EQ(velqa_tag_frame(nullptr, tag.data(), tag.size(), &produced),
            VELQA_STATUS_NULL_ARGUMENT);
  after.info_size = 8;
  EXPECT_EQ(velqa_gapless(enc, &after), VELQA_STATUS_CONFIG_SIZE_UNKNOWN);
  EXPECT_EQ(velqa_gapless(enc, nullptr), VELQA_STATUS_NULL_ARGUMENT);
  velqa_encoder_destroy(enc);
}

// A caller built against the first version's header passes the shorter
// struct: it is read and written only that far, and its quality streams
// stay without a tag frame (it could not write the finished one).
TEST(CInterface, FirstVersionCallersKeepTheirStreams) {
  // crc is the first field that the first version did not have, so its offset is the length of the
  // old struct.
  constexpr size_t FIRST_SIZE = offsetof(velqa_config, crc);
  velqa_config c;
  std::memset(&c, 0x55, sizeof c);
  ASSERT_EQ(velqa_config_init(&c, FIRST_SIZE), VELQA_STATUS_OK);
  EXPECT_EQ(c.config_size, FIRST_SIZE);
  // The value that an int32_t field shows when nobody has written it since the 0x55 fill.
  int32_t untouched;
  std::memset(&untouched, 0x55, sizeof untouched);
  EXPECT_EQ(c.crc, untouched);
  c.sample_rate = 44100;
  c.quality = 1;
  const Bytes pcm = tone_pcm(30000, 8);
  const Bytes stream = c_encode(c, pcm);  // crc and info_tag hold 0x55 bytes: not read
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream, cpp_encode(c, pcm));
  // The lowest bit of the second header byte is 1 when a frame has no CRC. Had the fill in crc
  // been read as a nonzero setting, the bit would be 0.
  EXPECT_EQ(stream[1] & 1, 1);  // no CRC
  // A caller with the full struct who switches the tag off must get the same bytes, so the shorter
  // size changes nothing else in the stream.
  velqa_config v2 = c_config(44100, 1, 3);
  v2.quality = 1;
  v2.info_tag = 0;
  EXPECT_EQ(stream, c_encode(v2, pcm));
  velqa_config eff;
  std::memset(&eff, 0x55, sizeof eff);
  // For a query, config_size is the room the caller offers. The fill behind it must survive, which
  // the info_tag check below confirms.
  eff.config_size = FIRST_SIZE;
  velqa_encoder* enc = nullptr;
  ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  ASSERT_EQ(velqa_encoder_init(enc, &c), VELQA_STATUS_OK);
  ASSERT_EQ(velqa_query_config(enc, &eff), VELQA_STATUS_OK);
  EXPECT_EQ(eff.quality, 1);
  EXPECT_EQ(eff.info_tag, untouched);
  velqa_encoder_destroy(enc);
}

// The float entry: the C++ float entry's bytes, at a rate the integer
// entries refuse too; NULL arguments and unknown sizes refused.
TEST(CInterface, FloatEntryIsTheCppFloatEntry) {
  // 96000 Hz lies above the 48000 Hz at which the integer entry stops; SetUpRefusals has 48001
  // refused.
  for (const int32_t rate : {44100, 96000}) {
    velqa_config c = c_config(rate, 1, 3);
    c.quality = 1;
    std::vector<float> samples;
    for (size_t i = 0; i < size_t(rate) / 2; ++i) {
      const float v = 0.4f * std::sin(0.03f * float(i));
      // The right channel is the negated left one, so the two channels differ and their sum is
      // silent.
      samples.push_back(v);
      samples.push_back(-v);
    }
    Bytes pcm(samples.size() * sizeof(float));
    std::memcpy(pcm.data(), samples.data(), pcm.size());
    velqa_encoder* enc = nullptr;
    ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
    ASSERT_EQ(velqa_encoder_init_float(enc, &c), VELQA_STATUS_OK) << rate;
    const Bytes stream = velqa::test::c_encode_to_end(enc, pcm);
    velqa_encoder_destroy(enc);

    // cpp_encode goes through the integer entry, so the C++ side is set up by hand here. The
    // fields not copied have to be at their defaults in c as well.
    velqa::EncodeConfig e;
    e.mode = c.mode;
    e.sample_rate = rate;
    e.layer = c.layer;
    e.quality = 1;
    velqa::Encoder cpp;
    const int32_t need = velqa::encoder_init_float(cpp, e, 0, 0);
    ASSERT_GT(need, 0) << rate;
    const Bytes expected = velqa::test::encode_to_end(cpp, need, pcm);
    EXPECT_FALSE(stream.empty());
    EXPECT_EQ(stream, expected) << rate;
  }
  velqa_config c = c_config(44100, 1, 3);
  velqa_encoder* enc = nullptr;
  ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  EXPECT_EQ(velqa_encoder_init_float(nullptr, &c), VELQA_STATUS_NULL_ARGUMENT);
  EXPECT_EQ(velqa_encoder_init_float(enc, nullptr), VELQA_STATUS_NULL_ARGUMENT);
  c.config_size = 7;
  EXPECT_EQ(velqa_encoder_init_float(enc, &c), VELQA_STATUS_CONFIG_SIZE_UNKNOWN);
  velqa_encoder_destroy(enc);
}

// The float entry reads a shorter struct only as far as it reaches, as the
// integer entry does: the bytes behind it (crc, info_tag and on, 0x55 here)
// are not the caller's and change nothing.
TEST(CInterface, FloatEntryReadsAFirstVersionStructOnlyThatFar) {
  constexpr size_t FIRST_SIZE = offsetof(velqa_config, crc);
  velqa_config c;
  std::memset(&c, 0x55, sizeof c);
  ASSERT_EQ(velqa_config_init(&c, FIRST_SIZE), VELQA_STATUS_OK);
  c.sample_rate = 44100;
  c.quality = 1;
  std::vector<float> samples;
  for (size_t i = 0; i < 44100; ++i) samples.push_back(0.4f * std::sin(0.03f * float(i)));
  Bytes pcm(samples.size() * sizeof(float));
  std::memcpy(pcm.data(), samples.data(), pcm.size());
  // Does the work of c_encode, but with the float set-up; c_encode would take the same bytes as
  // integer samples.
  const auto float_stream = [&pcm](const velqa_config& config) {
    velqa_encoder* enc = nullptr;
    EXPECT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
    EXPECT_EQ(velqa_encoder_init_float(enc, &config), VELQA_STATUS_OK);
    Bytes stream = velqa::test::c_encode_to_end(enc, pcm);
    velqa_encoder_destroy(enc);
    return stream;
  };
  const Bytes stream = float_stream(c);
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream[1] & 1, 1);  // no CRC
  // Mode and layer come from the defaults that velqa_config_init left in c, so the two structs
  // differ only in their size and in the fields behind it.
  velqa_config full = c_config(44100, c.mode, c.layer);
  full.quality = 1;
  full.info_tag = 0;  // what a caller of the first version gets
  EXPECT_EQ(stream, float_stream(full));
}

TEST(CInterface, EffectiveConfigAndDescription) {
  velqa_config c = c_config(11025, 3, 2);
  c.algor_select = 1;
  c.width_flag = 1;
  velqa_encoder* enc = nullptr;
  ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  ASSERT_EQ(velqa_encoder_init(enc, &c), VELQA_STATUS_OK);
  velqa::EncodeConfig e;
  e.sample_rate = 11025;
  e.mode = 3;
  e.layer = 2;
  velqa::Encoder cpp;
  // The C++ return value and the C block size query must agree on how many bytes a call takes.
  ASSERT_EQ(static_cast<size_t>(velqa::encoder_init(cpp, e, 1, 1, 0)),
            velqa_input_block_bytes(enc));
  velqa::EncodeConfig cpp_eff;
  velqa::encoder_query_config(cpp, cpp_eff);

  velqa_config eff;
  eff.config_size = sizeof eff;
  ASSERT_EQ(velqa_query_config(enc, &eff), VELQA_STATUS_OK);
  // The query reports what is coded, not what was asked for: the 11025 Hz input is converted to
  // 44100 Hz before coding.
  EXPECT_EQ(eff.sample_rate, 44100);
  EXPECT_EQ(eff.sample_rate, cpp_eff.sample_rate);
  EXPECT_EQ(eff.bitrate, cpp_eff.bitrate);
  EXPECT_EQ(eff.max_subbands, cpp_eff.max_subbands);
  EXPECT_EQ(eff.npass, cpp_eff.npass);
  EXPECT_EQ(eff.width_flag, 1);  // the input fields as given
  EXPECT_EQ(eff.algor_select, 1);

  char text[VELQA_INFO_STRING_ROOM];
  std::array<char, velqa::INFO_STRING_ROOM> cpp_text{};
  ASSERT_EQ(velqa_info_string(enc, text, sizeof text), VELQA_STATUS_OK);
  velqa::encoder_info_string(cpp, cpp_text);
  EXPECT_STREQ(text, cpp_text.data());
  EXPECT_NE(std::string(text).find("44100Hz"), std::string::npos);
  eff.config_size = 8;
  EXPECT_EQ(velqa_query_config(enc, &eff), VELQA_STATUS_CONFIG_SIZE_UNKNOWN);
  velqa_encoder_destroy(enc);
}

TEST(CInterface, BitrateReportIsTheCppReport) {
  struct Case {
    int32_t rate, mode, layer, bitrate, width_flag, algor_select, mono_downmix;
    // Stated by hand besides the comparison with the C++ report, so that an error common to both
    // interfaces still shows. The requested bitrate counts per channel, so 100 in stereo means 200
    // in total.
    int32_t free_format;
  };
  const Case cases[] = {
      {44100, 1, 3, 100, 0, 0, 0, 1},  // 200 kbit/s: between 192 and 224
      {22050, 3, 3, 8, 0, 0, 0, 1},    // raised to 12: only 16 above
      {44100, 0, 3, 8, 1, 2, 1, 1},    // 8-bit stereo coded as 22050 Hz mono
      {48000, 3, 2, 200, 0, 0, 0, 1},  // above the MPEG-1 Layer II mono list
      {32000, 1, 1, 16, 0, 0, 0, 0},   // raised to 64: standard
  };
  velqa_encoder* enc = nullptr;
  ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  velqa_bitrate_report report;
  report.report_size = sizeof report;
  EXPECT_EQ(velqa_query_bitrate(enc, &report), VELQA_STATUS_NO_STREAM);
  // The report was never initialised apart from its size, so the zero here must come from the
  // refused call.
  EXPECT_EQ(report.total_bitrate, 0);
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message()
                 << t.rate << " Hz mode " << t.mode << " Layer " << t.layer << " -B" << t.bitrate);
    velqa_config c = c_config(t.rate, t.mode, t.layer);
    c.bitrate = t.bitrate;
    c.width_flag = t.width_flag;
    c.algor_select = t.algor_select;
    c.mono_downmix = t.mono_downmix;
    ASSERT_EQ(velqa_encoder_init(enc, &c), VELQA_STATUS_OK);
    velqa::EncodeConfig e;
    e.sample_rate = t.rate;
    e.mode = t.mode;
    e.layer = t.layer;
    e.bitrate = t.bitrate;
    velqa::Encoder cpp;
    ASSERT_GT(velqa::encoder_init(cpp, e, t.width_flag, t.algor_select, t.mono_downmix), 0);
    velqa::BitrateReport expected;
    velqa::encoder_query_bitrate(cpp, expected);

    // Wipes the previous case's numbers, so a field the query fails to write cannot pass with an
    // old value. The wipe also hits report_size, which has to be set again before the call.
    std::memset(&report, 0x55, sizeof report);
    report.report_size = sizeof report;
    ASSERT_EQ(velqa_query_bitrate(enc, &report), VELQA_STATUS_OK);
    EXPECT_EQ(report.report_size, sizeof report);
    EXPECT_EQ(report.free_format, t.free_format);
    EXPECT_EQ(report.total_bitrate, expected.total_bitrate);
    EXPECT_EQ(report.free_format, expected.free_format);
    EXPECT_EQ(report.lower_total, expected.lower_total);
    EXPECT_EQ(report.lower_request, expected.lower_request);
    EXPECT_EQ(report.upper_total, expected.upper_total);
    EXPECT_EQ(report.upper_request, expected.upper_request);
    EXPECT_EQ(report.lowest_total, expected.lowest_total);
    EXPECT_EQ(report.highest_total, expected.highest_total);
    EXPECT_GT(report.highest_total, 0);
  }
  report.report_size = sizeof report - 4;
  EXPECT_EQ(velqa_query_bitrate(enc, &report), VELQA_STATUS_CONFIG_SIZE_UNKNOWN);
  EXPECT_EQ(report.report_size, sizeof report - 4);  // nothing written
  EXPECT_EQ(velqa_query_bitrate(enc, nullptr), VELQA_STATUS_NULL_ARGUMENT);
  EXPECT_EQ(velqa_query_bitrate(nullptr, &report), VELQA_STATUS_NULL_ARGUMENT);
  // A failed set-up drops the last case's stream. The query must then clear the report, which
  // still holds that case's numbers, instead of returning them.
  velqa_config bad = c_config(100, 1, 3);
  EXPECT_EQ(velqa_encoder_init(enc, &bad), VELQA_STATUS_SAMPLE_RATE_UNSUPPORTED);
  report.report_size = sizeof report;
  EXPECT_EQ(velqa_query_bitrate(enc, &report), VELQA_STATUS_NO_STREAM);
  EXPECT_EQ(report.total_bitrate, 0);
  EXPECT_EQ(report.upper_total, 0);
  velqa_encoder_destroy(enc);
}

// The two set-ups differ in layer, rate, channels and conversion, so state shared between handles
// would be disturbed by the other thread and change the bytes.
TEST(CInterface, TwoHandlesOnTwoThreadsGiveTheSequentialBytes) {
  velqa_config a = c_config(44100, 1, 3);
  velqa_config b = c_config(22050, 3, 2);
  b.algor_select = 1;  // converted to 44100 Hz on the way
  const Bytes pcm_a = tone_pcm(4608 * 40 + 900, 1);
  const Bytes pcm_b = tone_pcm(2304 * 30 + 300, 2);
  // The threads run first (ctest runs each test in a process of its own), so
  // that they also meet any table the engine builds on first use.
  std::vector<Bytes> together_a, together_b;
  for (int round = 0; round < 3; ++round) {
    Bytes stream_a, stream_b;
    // The threads write to locals of this round through references, so both joins must come before
    // the streams are copied and go out of scope.
    std::thread ta([&] { stream_a = c_encode(a, pcm_a); });
    std::thread tb([&] { stream_b = c_encode(b, pcm_b); });
    ta.join();
    tb.join();
    together_a.push_back(stream_a);
    together_b.push_back(stream_b);
  }
  const Bytes alone_a = c_encode(a, pcm_a);
  const Bytes alone_b = c_encode(b, pcm_b);
  ASSERT_FALSE(alone_a.empty());
  ASSERT_FALSE(alone_b.empty());
  for (size_t round = 0; round < together_a.size(); ++round) {
    EXPECT_EQ(together_a[round], alone_a) << round;
    EXPECT_EQ(together_b[round], alone_b) << round;
  }
}

// Fails the n-th allocation of every set-up in turn, n = 0, 1, ... until one
// set-up needs fewer: each failure must be the out-of-memory status, leave no
// stream, and leave the handle usable for a full stream afterwards.
TEST(CInterface, EveryFailedAllocationIsAStatus) {
  for (const int32_t layer : {3, 2, 4}) {
    SCOPED_TRACE(layer);
    velqa_config c = c_config(22050, 1, layer == 4 ? 3 : layer);
    c.algor_select = 1;              // conversion: the converter allocates too
    c.quality = layer == 4 ? 1 : 0;  // "layer 4": the quality coder's tagged Layer III stream
    const Bytes pcm = tone_pcm(4608 * 3 + 10, 5);
    // Made before any failure is armed, as the reference for the streams that follow a failed
    // set-up.
    const Bytes expected = c_encode(c, pcm);
    int failures = 0;
    for (int n = 0; n < 1000; ++n) {
      velqa_encoder* enc = nullptr;
      // Arms the failure just before the create call, so n counts through creation and set-up
      // together. If the two made 3 allocations, n = 0, 1 and 2 would fail and n = 3 would pass,
      // leaving failures at 3.
      velqa::test::fail_allocation(n);
      velqa_status status = velqa_encoder_create(&enc);
      if (status == VELQA_STATUS_OK) status = velqa_encoder_init(enc, &c);
      // The flag has to be read before the next fail_allocation call, because it only covers the
      // time since the last one. The failure is then disarmed before the checks and the encoding,
      // whose own allocations must not be hit.
      const bool failed = velqa::test::allocation_failed();
      velqa::test::fail_allocation(-1);
      if (!failed) {
        EXPECT_EQ(status, VELQA_STATUS_OK);
        EXPECT_EQ(velqa::test::c_encode_to_end(enc, pcm), expected);
        velqa_encoder_destroy(enc);
        break;
      }
      ++failures;
      EXPECT_EQ(status, VELQA_STATUS_OUT_OF_MEMORY) << "allocation " << n;
      // When creation fails there is no handle to set up again or destroy.
      if (enc == nullptr) continue;  // the handle itself
      EXPECT_EQ(velqa_input_block_bytes(enc), 0u);
      // Repeats the set-up on the same handle, so that anything left over from the broken attempt
      // would show up in the bytes.
      ASSERT_EQ(velqa_encoder_init(enc, &c), VELQA_STATUS_OK);
      EXPECT_EQ(velqa::test::c_encode_to_end(enc, pcm), expected);
      velqa_encoder_destroy(enc);
    }
    EXPECT_GE(failures, 3);  // the handle, the state, the Layer state at least
  }
}

// The same walk without the C layer. The Encoder is a local object, so no allocation is spent on a
// handle, and the lower bound is 2 instead of 3.
TEST(CppInterface, EveryFailedAllocationIsAStatus) {
  velqa::EncodeConfig e;
  e.sample_rate = 32000;
  e.layer = 3;
  for (int n = 0; n < 1000; ++n) {
    velqa::Encoder enc;
    velqa::test::fail_allocation(n);
    const int32_t need = velqa::encoder_init(enc, e, 1, 0, 1);
    const bool failed = velqa::test::allocation_failed();
    velqa::test::fail_allocation(-1);
    if (!failed) {
      EXPECT_GT(need, 0);
      EXPECT_EQ(velqa::encoder_status(enc), velqa::EncoderStatus::kOk);
      EXPECT_GE(n, 2);
      break;
    }
    EXPECT_EQ(need, 0);
    EXPECT_EQ(velqa::encoder_status(enc), velqa::EncoderStatus::kOutOfMemory);
    Bytes in(4608), out(velqa::FRAME_OUTPUT_ROOM);
    // Encoding after the failed set-up consumes and produces nothing. It also replaces the
    // out-of-memory status by kNoStream, so that status has to be checked before this call.
    EXPECT_EQ(velqa::encoder_frame(enc, in, out), velqa::make_count_pair(0, 0));
    EXPECT_EQ(velqa::encoder_status(enc), velqa::EncoderStatus::kNoStream);
    EXPECT_GT(velqa::encoder_init(enc, e, 1, 0, 1), 0);
  }
}

}  // namespace
