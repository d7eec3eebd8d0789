// Encoder interface: the named reason of every refusal, and moving an Encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/encode_blocks.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

EncodeConfig config_for(int32_t rate, int32_t mode, int32_t layer) {
  EncodeConfig c;
  c.sample_rate = rate;
  c.mode = mode;
  c.layer = layer;
  return c;
}

// Fills the buffer with a 16-bit sawtooth that rises by 262 per sample from -12000 and wraps after
// about 92 samples. With an odd byte count the last byte stays 0, because the loop writes whole
// samples only.
std::vector<uint8_t> tone_pcm(size_t bytes) {
  std::vector<uint8_t> pcm(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const auto v = static_cast<int16_t>(((i * 131) % 24000) - 12000);
    std::memcpy(&pcm[i], &v, 2);
  }
  return pcm;
}

// A whole stream: blocks, then the flush with the rest.
std::vector<uint8_t> whole_stream(Encoder& enc, int32_t need, const std::vector<uint8_t>& pcm) {
  return test::encode_to_end(enc, need, pcm);
}

TEST(EncoderStatus, TextsAreNamedAndDistinct) {
  std::set<std::string> texts;
  // Runs over each value below ENCODER_STATUS_COUNT, so a status added without a text of its own
  // fails here, either as "unknown status" or as a duplicate that leaves the set too small.
  for (int32_t v = 0; v < ENCODER_STATUS_COUNT; ++v) {
    const std::string text = status_string(static_cast<EncoderStatus>(v));
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "unknown status") << v;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(ENCODER_STATUS_COUNT));
  EXPECT_STREQ(status_string(static_cast<EncoderStatus>(ENCODER_STATUS_COUNT)), "unknown status");
  EXPECT_STREQ(status_string(static_cast<EncoderStatus>(-1)), "unknown status");
  EXPECT_STREQ(status_string(EncoderStatus::kOk), "ok");
}

TEST(EncoderStatus, SetUpRefusals) {
  struct Case {
    EncodeConfig config;
    int32_t algor;
    EncoderStatus expected;
  };
  // The rate limits are tested on both sides: 7999 and 48001 are refused, 8000 and 48000 are
  // accepted. 44000 is a valid input rate but not a coded one, so as an explicit choice it gets a
  // different reason.
  const Case cases[] = {
      {config_for(7999, 1, 2), 0, EncoderStatus::kSampleRateUnsupported},
      {config_for(4000, 3, 3), 0, EncoderStatus::kSampleRateUnsupported},
      {config_for(48001, 1, 2), 0, EncoderStatus::kSampleRateUnsupported},
      {config_for(8000, 1, 2), 44000, EncoderStatus::kCodedRateUnsupported},
      {config_for(44100, 4, 3), 0, EncoderStatus::kModeUnsupported},
      {config_for(8000, 3, 1), 0, EncoderStatus::kOk},
      {config_for(48000, 1, 3), 0, EncoderStatus::kOk},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.config.sample_rate);
    Encoder enc;
    EXPECT_EQ(encoder_status(enc), EncoderStatus::kNoStream);
    const int32_t need = encoder_init(enc, t.config, 0, t.algor, 0);
    EXPECT_EQ(encoder_status(enc), t.expected);
    // A positive need and kOk have to go together; neither may appear without the other.
    EXPECT_EQ(need > 0, t.expected == EncoderStatus::kOk);
    if (need > 0) continue;
    // A refused set-up leaves no stream: the calls do nothing and say why.
    std::vector<uint8_t> in(4608), out(FRAME_OUTPUT_ROOM);
    EXPECT_EQ(encoder_frame(enc, in, out), make_count_pair(0, 0));
    // The next call replaces the reason for the refusal with kNoStream, so a caller has to read
    // the status right after encoder_init.
    EXPECT_EQ(encoder_status(enc), EncoderStatus::kNoStream);
    EXPECT_EQ(encoder_flush(enc, {}, out), 0u);
    EXPECT_EQ(encoder_status(enc), EncoderStatus::kNoStream);
  }
}

TEST(EncoderStatus, CallRefusalsLeaveTheStreamAsItWas) {
  const std::vector<uint8_t> pcm = tone_pcm(4608 * 6 + 1000);
  Encoder reference;
  const int32_t need = encoder_init(reference, config_for(44100, 1, 3), 0, 0, 0);
  ASSERT_EQ(need, 4608);
  // The undisturbed stream that the second encoder must reproduce byte for byte after its refused
  // calls.
  const std::vector<uint8_t> expected = whole_stream(reference, need, pcm);

  Encoder enc;
  ASSERT_EQ(encoder_init(enc, config_for(44100, 1, 3), 0, 0, 0), need);
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  const std::span<const uint8_t> all(pcm);
  // One byte below the need of 4608. The call is refused as a whole and consumes nothing.
  EXPECT_EQ(encoder_frame(enc, all.first(4607), out), make_count_pair(0, 0));
  EXPECT_EQ(encoder_status(enc), EncoderStatus::kInputTooShort);
  // The full FRAME_OUTPUT_ROOM is required up front, whatever the frame would really take; one
  // byte less is refused.
  EXPECT_EQ(encoder_frame(enc, all, std::span<uint8_t>(out).first(FRAME_OUTPUT_ROOM - 1)),
            make_count_pair(0, 0));
  EXPECT_EQ(encoder_status(enc), EncoderStatus::kOutputTooSmall);
  // A flush takes only a rest shorter than the need. A whole block of 4608 bytes has to go through
  // encoder_frame first.
  EXPECT_EQ(encoder_flush(enc, all.first(4608), out), 0u);
  EXPECT_EQ(encoder_status(enc), EncoderStatus::kFlushInputTooLong);
  // A refused flush must not count as started, or the frames coded below would be turned down with
  // kFlushStarted.
  EXPECT_EQ(encoder_flush(enc, {}, std::span<uint8_t>(out).first(100)), 0u);
  EXPECT_EQ(encoder_status(enc), EncoderStatus::kOutputTooSmall);

  // Nothing of that touched the stream.
  EXPECT_EQ(whole_stream(enc, need, pcm), expected);
  EXPECT_EQ(encoder_status(enc), EncoderStatus::kOk);  // the flush's final 0
  // Once a flush has begun the stream accepts no more frames, even with enough input and output
  // room.
  EXPECT_EQ(encoder_frame(enc, all, out), make_count_pair(0, 0));
  EXPECT_EQ(encoder_status(enc), EncoderStatus::kFlushStarted);
  // Flushing a finished stream again is no error. A return of 0 can mean the end or a refusal, and
  // only the status tells them apart.
  EXPECT_EQ(encoder_flush(enc, {}, out), 0u);
  EXPECT_EQ(encoder_status(enc), EncoderStatus::kOk);
}

TEST(EncoderMove, TheStreamMovesWithTheObject) {
  const std::vector<uint8_t> pcm = tone_pcm(4608 * 8 + 123);
  Encoder reference;
  const int32_t need = encoder_init(reference, config_for(44100, 1, 2), 0, 0, 0);
  ASSERT_GT(need, 0);
  const std::vector<uint8_t> expected = whole_stream(reference, need, pcm);

  // Half the blocks in one object, the rest in the one it was moved to.
  Encoder first;
  ASSERT_EQ(encoder_init(first, config_for(44100, 1, 2), 0, 0, 0), need);
  // Four whole blocks, 18432 bytes. Being a multiple of the need, this leaves no unread input
  // behind when the stream changes hands.
  const size_t half = 4 * static_cast<size_t>(need);
  std::vector<uint8_t> stream = test::encode_blocks(first, need, std::span(pcm).first(half));
  // The stream passes through the move constructor and then through move assignment, so both have
  // to carry the complete coding state.
  Encoder second(std::move(first));
  Encoder third;
  third = std::move(second);
  const std::vector<uint8_t> tail(pcm.begin() + static_cast<std::ptrdiff_t>(half), pcm.end());
  // The tail is 18555 bytes: four more blocks, then 123 bytes that go in with the flush.
  const std::vector<uint8_t> rest = whole_stream(third, need, tail);
  stream.insert(stream.end(), rest.begin(), rest.end());
  EXPECT_EQ(stream, expected);

  // The moved-from objects hold no stream until they are set up again.
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  for (Encoder* moved : {&first, &second}) {
    EXPECT_EQ(encoder_status(*moved), EncoderStatus::kNoStream);
    EXPECT_EQ(encoder_frame(*moved, pcm, out), make_count_pair(0, 0));
    EXPECT_EQ(encoder_flush(*moved, {}, out), 0u);
    EXPECT_EQ(encoder_status(*moved), EncoderStatus::kNoStream);
    EncodeConfig eff;
    // A value that no default has, so the check below proves that the query writes the defaults
    // instead of leaving the struct alone.
    eff.layer = 99;
    encoder_query_config(*moved, eff);
    EXPECT_EQ(eff.layer, EncodeConfig{}.layer);
  }
  // A moved-from object can be set up again, and its new stream must match the reference from the
  // first byte.
  ASSERT_EQ(encoder_init(first, config_for(44100, 1, 2), 0, 0, 0), need);
  EXPECT_EQ(whole_stream(first, need, pcm), expected);
}

TEST(EncoderMove, ANeverSetUpEncoderDescribesNoStream) {
  Encoder fresh;
  Encoder moved_from;
  Encoder target(std::move(moved_from));
  std::array<char, INFO_STRING_ROOM> a{}, b{};
  encoder_info_string(fresh, a);
  // Reading the moved-from object is intended here: it has to describe itself exactly as an
  // encoder that was never set up.
  encoder_info_string(moved_from, b);
  EXPECT_STREQ(a.data(), b.data());
  EncodeConfig eff;
  // Moving from an encoder without a stream gives another one without a stream, and its query
  // returns the default configuration.
  encoder_query_config(target, eff);
  EXPECT_EQ(eff.sample_rate, EncodeConfig{}.sample_rate);
}

}  // namespace
}  // namespace velqa
