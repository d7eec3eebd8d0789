// Bit reservoir, frame ring and output loop of the Layer III frame assembly,
// driven with synthetic main data (no granule coding).
#include "layer3/frame_assembly.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "layer3/bitstream.h"
#include "layer3/granule_loops.h"
#include "layer3/layer3.h"
#include "layer3/layer3_state.h"
#include "support/layer3_stream_check.h"

namespace velqa::layer3 {
namespace {

Layer3Setup make_setup(int32_t rate, int32_t mode, int32_t bitrate) {
  EncodeConfig c;
  c.sample_rate = rate;
  c.mode = mode;
  c.bitrate = bitrate;
  common::StreamParams params;
  Layer3Setup s;
  EXPECT_TRUE(layer3_geometry(c, params, s));
  return s;
}

// Codes one synthetic frame of `used` main-data bytes, each holding `fill`.
FrameBudget code_fake_frame(Layer3Reservoir& r, const Layer3Setup& s, int32_t padding, int32_t used,
                            uint8_t fill, int32_t mode_extension = 0) {
  FrameBudget b = reservoir_open_frame(r, s, padding);
  std::memset(reservoir_main_data(r), fill, static_cast<size_t>(used));
  std::memset(reservoir_side_info(r), 0, SIDE_INFO_ROOM);
  reservoir_close_frame(r, b, used, mode_extension);
  return b;
}

int32_t read_mdb(const uint8_t* frame, int32_t id) {
  return id == 1 ? (frame[4] << 1) | (frame[5] >> 7) : frame[4];
}

TEST(FrameAssembly, ReservoirWalkThrough) {
  const Layer3Setup s = make_setup(44100, 0, 64);  // 128 kbit/s: slots of 381 (+1) bytes
  ASSERT_EQ(s.main_slot_bytes, 381);
  Layer3Reservoir r;
  reservoir_reset(r);
  common::FramePadding pad = common::frame_padding_setup(3, 1, 128, 44100);
  std::vector<uint8_t> out(3 * FRAME_OUTPUT_ROOM);

  // Frame 1: unpadded, empty reservoir; 300 bytes produced, the frame waits.
  const bool pad1 = common::next_frame_padded(pad);
  EXPECT_FALSE(pad1);
  EXPECT_EQ(pad.accumulator, 1800);
  const FrameBudget b1 = code_fake_frame(r, s, pad1, 300, 0x11);
  EXPECT_EQ(b1.slot_bytes, 381);
  EXPECT_EQ(b1.reservoir, 0);
  EXPECT_EQ(b1.byte_max, 381);
  EXPECT_EQ(b1.byte_min, -130);
  EXPECT_EQ(r.pending_bytes, 300);
  EXPECT_EQ(reservoir_write_frames(r, s, out.data()), 0u);

  // Frame 2: padded (1800 - 42300 = -40500), 81 bytes of reservoir.
  const bool pad2 = common::next_frame_padded(pad);
  EXPECT_TRUE(pad2);
  const FrameBudget b2 = reservoir_open_frame(r, s, pad2);
  EXPECT_EQ(b2.slot_bytes, 382);
  EXPECT_EQ(b2.reservoir, 81);
  EXPECT_EQ(b2.byte_max, 463);
  std::memset(reservoir_main_data(r), 0x22, 400);
  reservoir_close_frame(r, b2, 400, 0);
  // 700 bytes pending: frame 1 goes out with main_data_begin 0, frame 2 waits.
  const uint32_t n1 = reservoir_write_frames(r, s, out.data());
  ASSERT_EQ(n1, 417u);
  EXPECT_EQ(read_mdb(out.data(), 1), 0);
  EXPECT_EQ(out[2] & 0x02, 0);  // no padding bit
  EXPECT_EQ(out[36], 0x11);     // main data right after the side information
  EXPECT_EQ(out[36 + 299], 0x11);
  EXPECT_EQ(out[36 + 300], 0x22);  // frame 2's data begins inside frame 1's slot
  EXPECT_EQ(r.pending_bytes, 319);

  // Frame 3 completes frame 2's slot; frame 2 has main_data_begin 81.
  const bool pad3 = common::next_frame_padded(pad);
  code_fake_frame(r, s, pad3, 200, 0x33);
  const uint32_t n2 = reservoir_write_frames(r, s, out.data());
  ASSERT_EQ(n2, 418u);
  EXPECT_EQ(read_mdb(out.data(), 1), 81);
  EXPECT_EQ(out[2] & 0x02, 0x02);
}

TEST(FrameAssembly, FullReservoirIsStuffed) {
  const Layer3Setup s = make_setup(44100, 0, 64);
  Layer3Reservoir r;
  reservoir_reset(r);
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  // Fill the reservoir to its 511-byte limit with empty frames (each produces byte_min).
  code_fake_frame(r, s, 0, 0, 0);
  code_fake_frame(r, s, 0, 0, 0);
  const FrameBudget b = reservoir_open_frame(r, s, 0);
  EXPECT_EQ(b.reservoir, 511);
  EXPECT_EQ(b.byte_min, b.slot_bytes);
  std::memset(reservoir_main_data(r), 0x5A, 100);
  std::memset(reservoir_main_data(r) + 100, 0x77, 400);  // must be overwritten by stuffing
  EXPECT_EQ(reservoir_close_frame(r, b, 100, 0), 381);
  EXPECT_EQ(r.capacity_total - r.produced_total, 511);
  const int32_t start = r.write_offset - 381;
  EXPECT_EQ(r.main_buffer[static_cast<size_t>(start + 99)], 0x5A);
  for (int32_t i = 100; i < 381; ++i) ASSERT_EQ(r.main_buffer[static_cast<size_t>(start + i)], 0);
}

TEST(FrameAssembly, HeaderPaddingAndModeExtension) {
  const Layer3Setup s = make_setup(44100, 1, 64);
  uint8_t h[4];
  EXPECT_EQ(write_frame_header(h, s.header, 0, 3), 4);
  EXPECT_EQ(h[0], s.header[0]);
  EXPECT_EQ(h[1], s.header[1]);
  EXPECT_EQ(h[2], s.header[2]);
  EXPECT_EQ(h[3], (s.header[3] & 0xCF) | 0x30);
  write_frame_header(h, s.header, 1, 1);
  EXPECT_EQ(h[2], s.header[2] | 0x02);
  EXPECT_EQ((h[3] >> 4) & 3, 1);
  write_frame_header(h, s.header, 0, 0);
  EXPECT_EQ((h[3] >> 4) & 3, 0);
  EXPECT_EQ(h[3] & 0xCF, s.header[3] & 0xCF);  // mode, copyright, original, emphasis kept
}

TEST(FrameAssembly, MainDataBeginEncoding) {
  // MPEG-1: 9 bits across byte 0 and the top bit of byte 1, which keeps its other bits.
  const Layer3Setup s1 = make_setup(44100, 0, 64);
  Layer3Reservoir r;
  reservoir_reset(r);
  std::vector<uint8_t> out(2 * FRAME_OUTPUT_ROOM);
  code_fake_frame(r, s1, 0, 0, 0);
  code_fake_frame(r, s1, 0, 0, 0);  // reservoir now 511
  FrameBudget b = reservoir_open_frame(r, s1, 0);
  reservoir_side_info(r)[1] = 0x35;
  std::memset(reservoir_main_data(r), 1, static_cast<size_t>(b.byte_max));
  reservoir_close_frame(r, b, b.byte_max, 0);
  uint32_t n = reservoir_write_frames(r, s1, out.data());
  ASSERT_EQ(n, 3u * 417u);
  const uint8_t* third = out.data() + 2 * 417;
  EXPECT_EQ(read_mdb(third, 1), 511);
  EXPECT_EQ(third[5] & 0x7F, 0x35);

  // MPEG-2: all of byte 0, at most 255.
  const Layer3Setup s2 = make_setup(22050, 3, 32);
  reservoir_reset(r);
  code_fake_frame(r, s2, 0, 0, 0);
  code_fake_frame(r, s2, 0, 0, 0);
  code_fake_frame(r, s2, 0, 0, 0);
  b = reservoir_open_frame(r, s2, 0);
  EXPECT_EQ(b.reservoir, 255);
  reservoir_side_info(r)[1] = 0x80;
  std::memset(reservoir_main_data(r), 1, static_cast<size_t>(b.byte_max));
  reservoir_close_frame(r, b, b.byte_max, 0);
  n = reservoir_write_frames(r, s2, out.data());
  ASSERT_EQ(n, 4u * 104u);
  EXPECT_EQ(read_mdb(out.data() + 3 * 104, 0), 255);
  EXPECT_EQ(out[3 * 104 + 5], 0x80);
}

// A long run of frames with random main-data sizes between byte_min and
// byte_max: real side information (part2_3_length carrying the frame's bits)
// lets the stream checker verify main_data_begin and the slots, and the
// main-data bytes, tagged per frame, are found where the frames point.
struct RandomRunCase {
  int32_t rate, mode, bitrate;
};

void PrintTo(const RandomRunCase& c, std::ostream* os) {
  *os << c.rate << " Hz, mode " << c.mode << ", " << c.bitrate << " kbit/s";
}

class ReservoirRandomRun : public testing::TestWithParam<RandomRunCase> {};

TEST_P(ReservoirRandomRun, FramesPointAtTheirOwnMainData) {
  const RandomRunCase& c = GetParam();
  const Layer3Setup s = make_setup(c.rate, c.mode, c.bitrate);
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Layer3Reservoir r;
  reservoir_reset(r);
  Layer3BitWriter w;
  common::FramePadding pad = common::frame_padding_setup(3, s.id, s.total_bitrate, s.fs);
  std::vector<uint8_t> stream;
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  std::vector<int32_t> used_of_frame;
  const int frames = 300;  // passes the compaction threshold several times
  const int per_call = s.id == 1 ? 1 : 2;
  for (int f = 0; f < frames; f += per_call) {
    uint32_t written = 0;
    for (int k = 0; k < per_call; ++k) {
      const int frame = f + k;
      FrameBudget b = reservoir_open_frame(r, s, common::next_frame_padded(pad));
      ASSERT_GE(b.reservoir, 0);
      ASSERT_LE(b.reservoir, s.mdb_limit);
      const int32_t lo = std::max(0, b.byte_min);
      // Mostly near the mean, sometimes empty, sometimes the whole budget.
      int32_t used;
      switch (rng() % 4) {
        case 0:
          used = lo;
          break;
        case 1:
          used = b.byte_max;
          break;
        default:
          used = lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(b.byte_max - lo + 1));
      }
      std::memset(reservoir_main_data(r), frame & 0xFF, static_cast<size_t>(used));
      FrameSideInfo side;
      side.mode = s.mode;
      int32_t bits = 8 * used;
      for (int g = 0; g < (s.id ? 2 : 1); ++g)
        for (int ch = 0; ch < s.channels; ++ch) {
          const int32_t part = std::min(bits, 4095);
          side.granule_info[g][ch].part2_3_length = part;
          bits -= part;
        }
      ASSERT_EQ(bits, 0);
      if (s.id == 1)
        write_side_info_mpeg1(w, reservoir_side_info(r), side, s.channels);
      else
        write_side_info_mpeg2(w, reservoir_side_info(r), side, s.channels, 0);
      used_of_frame.push_back(used);
      reservoir_close_frame(r, b, used, s.mode == 1 ? 1 : 0);
      const int32_t waiting = (r.ring_head - r.ring_tail + RING_ENTRIES) % RING_ENTRIES;
      ASSERT_LT(waiting, RING_ENTRIES);
      written += reservoir_write_frames(r, s, out.data() + written);
      reservoir_compact(r);
    }
    ASSERT_LE(written, FRAME_OUTPUT_ROOM);
    stream.insert(stream.end(), out.begin(), out.begin() + written);
  }
  // End of stream: everything still waiting comes out.
  for (uint32_t n; (n = reservoir_flush(r, s, out.data())) != 0;)
    stream.insert(stream.end(), out.begin(), out.begin() + n);
  EXPECT_EQ(r.ring_head, r.ring_tail);
  EXPECT_EQ(reservoir_flush(r, s, out.data()), 0u);

  test::Layer3CheckOptions options;
  options.free_format_kbps = s.total_bitrate;
  const test::Layer3StreamReport report = test::check_layer3_stream(stream, options);
  ASSERT_TRUE(report.ok) << test::layer3_report_text(report);
  ASSERT_EQ(report.frames.size(), static_cast<size_t>(frames));
  EXPECT_EQ(report.trailing_bytes, 0u);
  // Rebuild the main-data stream and find every frame's tagged bytes.
  std::vector<uint8_t> main_data;
  for (const test::Layer3FrameInfo& f : report.frames) {
    const uint8_t* slot = stream.data() + f.offset + 4 + f.side_info_bytes;
    main_data.insert(main_data.end(), slot, slot + f.slot_bytes);
  }
  for (int frame = 0; frame < frames; ++frame) {
    const int32_t start = report.frames[static_cast<size_t>(frame)].main_data_start;
    for (int32_t i = 0; i < used_of_frame[static_cast<size_t>(frame)]; ++i)
      ASSERT_EQ(main_data[static_cast<size_t>(start + i)], frame & 0xFF) << "frame " << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ReservoirRandomRun,
                         testing::Values(RandomRunCase{44100, 1, 64}, RandomRunCase{32000, 0, 160},
                                         RandomRunCase{48000, 3, 24}, RandomRunCase{44100, 1, 50},
                                         RandomRunCase{24000, 0, 80}, RandomRunCase{16000, 3, 8},
                                         RandomRunCase{22050, 1, 12}));

TEST(GranuleBudgets, SharesOfTheFrameBudget) {
  // Mono MPEG-1, 64 kbit/s at 44100 Hz, empty reservoir: B = 187, b = -324, two shares.
  GranuleBudgets b = granule_budgets(187, -324, 4, 1);
  EXPECT_EQ(b.max_const, 674);
  EXPECT_EQ(b.min_const, -1370);
  EXPECT_EQ(b.run_max, 674);
  // A silent first granule passes its whole budget on.
  carry_budget(b, 0);
  EXPECT_EQ(b.run_max, 674 + 748);
  EXPECT_EQ(b.run_min, -1370 + -1296);
  // An overrun lowers the next share.
  GranuleBudgets o = granule_budgets(187, -324, 4, 1);
  carry_budget(o, 900);
  EXPECT_EQ(o.run_max, 674 + 748 - 900);

  // Stereo MPEG-1 with B = 1100: 4400 bits for both channels, each of which
  // has its own 12-bit part2_3_length (the cap is 4095 per channel, not per share).
  GranuleBudgets s = granule_budgets(1100, 589, 4, 2);
  EXPECT_EQ(s.max_const, 4400 - 148);
  EXPECT_EQ(s.min_const, 4 * 589 - 148);
  EXPECT_EQ(granule_budgets(2100, 1589, 4, 2).max_const, 2 * 4095 - 148);
  EXPECT_EQ(granule_budgets(1100, 589, 8, 2).max_const, 2 * 4095 - 148);
  // Carried bits never lift a share beyond what its part2_3_length fields hold.
  carry_budget(s, 4300);
  EXPECT_EQ(share_ceiling(s, 2), 4252 + 4400 - 4300);
  carry_budget(s, 0);
  EXPECT_EQ(share_ceiling(s, 2), 2 * (4095 - 74));
  GranuleBudgets m = granule_budgets(1100, 589, 4, 1);
  carry_budget(m, 0);
  EXPECT_EQ(share_ceiling(m, 1), 4095 - 74);
  // Below the cap the running maximum is handed on unchanged.
  EXPECT_EQ(share_ceiling(b, 1), 674 + 748);

  // MPEG-2: dual channel two shares, mono one, stereo one of both channels.
  EXPECT_EQ(granule_budgets(100, -100, 4, 1).max_const, 326);
  EXPECT_EQ(granule_budgets(100, -100, 8, 1).max_const, 726);
  EXPECT_EQ(granule_budgets(100, -100, 8, 2).max_const, 652);
  EXPECT_EQ(granule_budgets(100, -100, 8, 2).min_const, -948);
}

TEST(FrameAssembly, FlushWithNothingWaitingWritesNothing) {
  const Layer3Setup s = make_setup(44100, 1, 64);
  Layer3Reservoir r;
  reservoir_reset(r);
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  EXPECT_EQ(reservoir_flush(r, s, out.data()), 0u);
  // One short frame: the flush completes its slot with zero bytes.
  code_fake_frame(r, s, 0, 10, 0xAB, 1);
  ASSERT_EQ(reservoir_write_frames(r, s, out.data()), 0u);
  ASSERT_EQ(reservoir_flush(r, s, out.data()), static_cast<uint32_t>(s.frame_bytes));
  EXPECT_EQ((out[3] >> 4) & 3, 1);
  EXPECT_EQ(out[36 + 9], 0xAB);
  EXPECT_EQ(out[36 + 10], 0);
  EXPECT_EQ(r.capacity_total, r.produced_total);
}

}  // namespace
}  // namespace velqa::layer3

namespace velqa::layer3 {
namespace {

// The byte totals of the reservoir grow with the stream (at 320 kbit/s past
// 2^31 after about 15 hours): a stream whose totals start just below that
// mark, and cross it, writes the same bytes as one that starts at zero.
TEST(ReservoirTotals, CountPastTwoToTheThirtyFirst) {
  const auto encode = [](int64_t start) {
    auto state = std::make_unique<Layer3State>();
    EncodeConfig c;
    c.layer = 3;
    c.mode = 1;
    c.sample_rate = 48000;
    c.bitrate = 160;
    common::StreamParams params;
    EncodeConfig effective;
    const int32_t need = layer3_setup(*state, c, params, effective);
    EXPECT_GT(need, 0);
    Layer3Reservoir& r = state->reservoir;
    r.produced_total = r.capacity_total = r.emitted_total = start;
    for (FrameSlot& slot : r.frame_ring) slot.main_start = start;
    std::vector<uint8_t> input(static_cast<size_t>(need));
    std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
    std::vector<uint8_t> stream;
    uint32_t lcg = 99u;
    for (int call = 0; call < 40; ++call) {
      for (uint8_t& b : input) b = static_cast<uint8_t>((lcg = lcg * 1664525u + 1013904223u) >> 24);
      const uint32_t n = produced_bytes(layer3_frame_coder(*state, input.data(), out.data()));
      stream.insert(stream.end(), out.begin(), out.begin() + n);
    }
    EXPECT_GT(r.produced_total - start, 20000);
    return stream;
  };
  const std::vector<uint8_t> plain = encode(0);
  ASSERT_FALSE(plain.empty());
  // 40 frames of 480 bytes cross the mark near the middle of the run.
  EXPECT_EQ(encode((int64_t{1} << 31) - 9000), plain);
  EXPECT_EQ(encode((int64_t{1} << 32) - 9000), plain);
}

}  // namespace
}  // namespace velqa::layer3
