// The C interface takes the variable-bitrate fields: the C stream is the
// C++ one given the same level and bounds, its finished tag frame says
// "Xing", the effective configuration gives the fields back, a Layer II
// stream refuses them, and a caller of the second version's struct (which
// ends before them) keeps constant bitrates.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/c_encode.h"
#include "support/decoded_fidelity.h"
#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"
#include "velqa/velqa_c.h"

namespace {

using Bytes = std::vector<uint8_t>;

velqa_config vbr_config(size_t size = sizeof(velqa_config)) {
  velqa_config c;
  EXPECT_EQ(velqa_config_init(&c, size), VELQA_STATUS_OK);
  c.sample_rate = 44100;
  c.quality = 1;
  if (size == sizeof(velqa_config)) {
    c.vbr_level = 1.5f;
    c.vbr_min_kbps = 48;
    c.vbr_max_kbps = 256;
  }
  return c;
}

// The stream as the calls write it, and the finished tag frame.
Bytes c_stream(const velqa_config& config, const Bytes& pcm, Bytes* tag) {
  velqa_encoder* enc = nullptr;
  EXPECT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  EXPECT_EQ(velqa_encoder_init(enc, &config), VELQA_STATUS_OK);
  velqa_status status = VELQA_STATUS_OK;
  const Bytes stream = velqa::test::c_encode_to_end(enc, pcm, &status);
  EXPECT_EQ(status, VELQA_STATUS_OK);
  Bytes out(velqa_output_room());
  size_t produced = 0;
  EXPECT_EQ(velqa_tag_frame(enc, out.data(), out.size(), &produced), VELQA_STATUS_OK);
  tag->assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
  velqa_encoder_destroy(enc);
  return stream;
}

// The bitrate indices of the frames behind the first (the tag frame).
std::set<int> indices_of(const Bytes& stream) {
  std::set<int> indices;
  size_t pos = 0;
  bool first = true;
  velqa::test::FrameHeader h;
  while (pos + 4 <= stream.size() && velqa::test::parse_frame_header(&stream[pos], h)) {
    if (!first) indices.insert(h.bitrate_index);
    first = false;
    const int bytes = 144000 * velqa::test::header_kbps(h) / velqa::test::header_sample_rate(h);
    pos += static_cast<size_t>(bytes + h.padding);
  }
  return indices;
}

TEST(CInterfaceVbr, TheLevelAndBoundsReachTheEngine) {
  const std::vector<int16_t> music = velqa::test::music_like_input(44100, 2.0, 2, 0.5, 11);
  const Bytes pcm = velqa::test::pcm_bytes(music);
  const velqa_config config = vbr_config();
  Bytes tag;
  const Bytes stream = c_stream(config, pcm, &tag);

  velqa::EncodeConfig e;
  e.sample_rate = 44100;
  e.quality = 1;
  e.vbr_level = 1.5f;
  e.vbr_min_kbps = 48;
  e.vbr_max_kbps = 256;
  EXPECT_EQ(stream, velqa::test::encode_stream(e, music));
  const std::set<int> indices = indices_of(stream);
  EXPECT_GE(indices.size(), 2u);
  EXPECT_GE(*indices.begin(), 3);    // 48 kbit/s
  EXPECT_LE(*indices.rbegin(), 13);  // 256 kbit/s
  ASSERT_GT(tag.size(), 40u);
  EXPECT_EQ(std::string(tag.begin() + 36, tag.begin() + 40), "Xing");

  velqa_encoder* enc = nullptr;
  ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  ASSERT_EQ(velqa_encoder_init(enc, &config), VELQA_STATUS_OK);
  velqa_config queried;
  std::memset(&queried, 0x5A, sizeof queried);
  queried.config_size = sizeof queried;
  ASSERT_EQ(velqa_query_config(enc, &queried), VELQA_STATUS_OK);
  EXPECT_EQ(queried.vbr_level, 1.5f);
  EXPECT_EQ(queried.vbr_min_kbps, 48);
  EXPECT_EQ(queried.vbr_max_kbps, 256);
  EXPECT_EQ(queried.abr_kbps, 0);
  velqa_encoder_destroy(enc);
}

TEST(CInterfaceVbr, LayerTwoRefusesIt) {
  velqa_config config = vbr_config();
  config.layer = 2;
  velqa_encoder* enc = nullptr;
  ASSERT_EQ(velqa_encoder_create(&enc), VELQA_STATUS_OK);
  EXPECT_EQ(velqa_encoder_init(enc, &config), VELQA_STATUS_LAYER_SETUP_REFUSED);
  velqa_encoder_destroy(enc);
}

TEST(CInterfaceVbr, SecondVersionCallersKeepConstantBitrates) {
  constexpr size_t SECOND_SIZE = offsetof(velqa_config, vbr_level);
  const Bytes pcm = velqa::test::pcm_bytes(velqa::test::music_like_input(44100, 1.0, 2, 0.5, 11));
  velqa_config config;
  std::memset(&config, 0x55, sizeof config);  // beyond the caller's struct: not its bytes
  ASSERT_EQ(velqa_config_init(&config, SECOND_SIZE), VELQA_STATUS_OK);
  config.sample_rate = 44100;
  config.quality = 1;
  Bytes tag;
  const Bytes stream = c_stream(config, pcm, &tag);
  EXPECT_EQ(indices_of(stream).size(), 1u);
  ASSERT_GT(tag.size(), 40u);
  EXPECT_EQ(std::string(tag.begin() + 36, tag.begin() + 40), "Info");
}

}  // namespace
