// Stream parameters, header bytes, bit writer, padding rule and description.
#include "common/stream_params.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>

namespace velqa::common {
namespace {

// The bitrate is per channel, so 96 in a two-channel mode asks for a 192 kbit/s stream. An
// nsbstereo of -1 leaves the choice of stereo bound to stream_setup, and fields not set here keep
// the defaults of EncodeConfig.
EncodeConfig make_config(int32_t layer, int32_t rate, int32_t mode, int32_t bitrate,
                         int32_t nsbstereo = -1) {
  EncodeConfig c;
  c.layer = layer;
  c.sample_rate = rate;
  c.mode = mode;
  c.bitrate = bitrate;
  c.nsbstereo = nsbstereo;
  return c;
}

// One request and the stream it must become: bitrate is per channel, total is for the whole
// stream. Rows with an alloc_table of -1 carry an sblimit of 0 that is not compared either.
struct SetupCase {
  int32_t layer, rate, mode, bitrate;
  int32_t total, bitrate_index, alloc_table, sblimit;  // alloc -1: not checked
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SetupCase. Without it a failing case prints as raw bytes.
void PrintTo(const SetupCase& t, std::ostream* os) {
  *os << "Layer " << t.layer << ", " << t.rate << " Hz, mode " << t.mode << ", " << t.bitrate
      << " kbit/s requested -> " << t.total << " kbit/s";
}

class StreamSetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(StreamSetupTest, BitrateIndexAndAllocationTable) {
  const SetupCase& t = GetParam();
  StreamParams p;
  // The total is both returned and stored in the parameters, and the two must agree.
  EXPECT_EQ(stream_setup(make_config(t.layer, t.rate, t.mode, t.bitrate), p), t.total);
  EXPECT_EQ(p.total_bitrate, t.total);
  EXPECT_EQ(p.bitrate_index, t.bitrate_index);
  EXPECT_EQ(p.layer_code, 4 - t.layer);
  EXPECT_EQ(coded_sample_rate(p), t.rate);
  if (t.alloc_table >= 0) {
    EXPECT_EQ(allocation_table_index(p), t.alloc_table);
    EXPECT_EQ(allocation_sblimit(p), t.sblimit);
  }
}

// Limits apply before the index is looked up. Layer II joint at 200 per channel asks for 400 and
// is capped at 384, index 14; 2 per channel at 22050 Hz is raised to 4, giving 8 in total. A total
// outside the list is kept and gets index 0, as with 2 x 50 = 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSetupTest,
    ::testing::Values(SetupCase{2, 44100, 0, 96, 192, 10, 1, 30},  // B.2b
                      SetupCase{2, 48000, 0, 32, 64, 4, 2, 8},     // B.2c
                      SetupCase{2, 32000, 0, 32, 64, 4, 3, 12},    // B.2d
                      SetupCase{2, 44100, 3, 256, 256, 0, 1,
                                30},  // not in the mono list: free format
                      SetupCase{2, 44100, 1, 200, 384, 14, 1, 30},  // capped at 384
                      SetupCase{2, 22050, 0, 2, 8, 1, 4, 30},  // raised to 4 per channel, LSF table
                      SetupCase{3, 44100, 0, 50, 100, 0, -1, 0},    // free format at 100
                      SetupCase{3, 44100, 1, 56, 112, 8, -1, 0},    // default Layer III stream
                      SetupCase{3, 16000, 3, 200, 160, 14, -1, 0},  // capped at 160
                      SetupCase{1, 22050, 0, 8, 32, 1, 5, 32},      // raised to 16 per channel
                      SetupCase{1, 48000, 3, 448, 448, 14, 5, 32}));

TEST(StreamSetup, ConstantFieldsAndNearestRate) {
  StreamParams p;
  // Set to nonzero first, so the zeros expected below show that stream_setup writes these fields
  // itself instead of relying on a fresh struct.
  p.padding_bit = 1;
  p.copyright = 1;
  stream_setup(make_config(2, 44000, 0, 64), p);
  EXPECT_EQ(p.protection_bit, 1);
  EXPECT_EQ(p.padding_bit, 0);
  EXPECT_EQ(p.private_bit, 0);
  EXPECT_EQ(p.copyright, 0);
  EXPECT_EQ(p.original_copy, 1);
  EXPECT_EQ(p.emphasis, 0);
  EXPECT_EQ(p.id, 1);
  EXPECT_EQ(p.sampling_frequency, 0);  // 44000 is nearest 44100
  // A tie between 22050 and 24000 goes to the lower index (22050).
  stream_setup(make_config(3, 23025, 3, 32), p);
  // 23025 lies exactly 975 Hz from both neighbours, so only the tie rule decides.
  EXPECT_EQ(coded_sample_rate(p), 22050);
}

TEST(StreamSetup, ModeExtensionFromNsbstereo) {
  struct Case {
    int32_t nsbstereo, rate, expected;
  };
  // From 4 up the extension is nsbstereo / 4 - 1, rounded down and held at 3: 6 gives 0, 12 gives
  // 2, 20 gives 3. Anything below 4 counts as unset and takes a default by rate, 0 at 44100 Hz and
  // 1 at the MPEG-2 rates.
  const Case cases[] = {{4, 44100, 0},  {8, 44100, 1},  {12, 44100, 2}, {16, 44100, 3},
                        {20, 44100, 3}, {-1, 44100, 0}, {0, 44100, 0},  {3, 44100, 0},
                        {6, 44100, 0},  {-1, 22050, 1}, {0, 24000, 1},  {3, 16000, 1},
                        {4, 22050, 0},  {100, 22050, 3}};
  for (const Case& c : cases) {
    StreamParams p;
    stream_setup(make_config(2, c.rate, 1, 64, c.nsbstereo), p);
    EXPECT_EQ(p.mode_extension, c.expected) << "nsbstereo " << c.nsbstereo << " at " << c.rate;
  }
  // Outside joint stereo the extension is 0.
  StreamParams p;
  stream_setup(make_config(2, 44100, 0, 64, 16), p);
  EXPECT_EQ(p.mode_extension, 0);
}

// Each expected value is the frame's bits less the bit allocation and the 32 header bits. Stereo
// pays for the allocation twice and mono once; joint stereo pays once, plus a second field for
// each subband below the bound. Dual channel reports the share of one channel, half of what
// remains.
TEST(AvailableBits, EveryMode) {
  struct Case {
    int32_t layer, rate, mode, bitrate, nsbstereo, expected;
  };
  // Layer II 44100 Hz 192 kbit/s: (144000*192/44100)*8 = 626*8 = 5008 frame bits, table 1 (94
  // allocation bits, subbands 0..10 with 4-bit fields, so a bound of 8 adds 8 x 4 bits).
  // Layer II 48000 Hz 64 kbit/s joint: table 2 (26 bits) has 8 subbands, so a bound of 16 counts
  // only those: e = 2 x 4 + 6 x 3 = 26.
  const Case cases[] = {
      {2, 44100, 0, 96, -1, 5008 - 2 * 94 - 32},
      {2, 44100, 1, 96, 8, 5008 - 94 - 32 - 32},
      {2, 48000, 1, 32, 16, (144000 * 64 / 48000) * 8 - 26 - 26 - 32},
      {2, 44100, 2, 96, -1, (5008 - 2 * 94 - 32) / 2},
      {2, 44100, 3, 192, -1, 5008 - 94 - 32},
      {1, 44100, 0, 192, -1, (12000 * 384 / 44100) * 32 - 2 * 128 - 32},
      {1, 44100, 1, 192, 4, (12000 * 384 / 44100) * 32 - 128 - 16 - 32},
  };
  for (const Case& c : cases) {
    StreamParams p;
    const int32_t total =
        stream_setup(make_config(c.layer, c.rate, c.mode, c.bitrate, c.nsbstereo), p);
    EXPECT_EQ(available_bits(p, total), c.expected)
        << "layer " << c.layer << " mode " << c.mode << " rate " << c.rate;
  }
}

TEST(Header, BytesForLayer2JointStereo) {
  StreamParams p;
  stream_setup(make_config(2, 44100, 1, 96, 8), p);
  // The last header byte contains this field, so a wrong bound stops the test here rather than
  // showing up as an unexplained byte.
  ASSERT_EQ(p.mode_extension, 1);
  HeaderTemplate h{};
  write_header(p, h);
  EXPECT_EQ(h, (HeaderTemplate{0xFF, 0xFD, 0xA0, 0x54}));
}

TEST(BitWriter, MsbFirstAndFlushAfterTwelveBits) {
  std::array<uint8_t, 8> out{};
  // The filler differs from zero so that a byte written past the end of the data is noticed.
  out.fill(0xEE);
  BitWriter w;
  bits_init(w, out.data());
  put_bits(w, 0xABC, 12);
  flush_bits(w);
  EXPECT_EQ(w.write_pointer - w.start_pointer, 2);
  EXPECT_EQ(out[0], 0xAB);
  // The four bits left over, 0xC, go to the top of the second byte and the flush fills the rest
  // with zeros.
  EXPECT_EQ(out[1], 0xC0);
  EXPECT_EQ(out[2], 0xEE);  // nothing beyond
  EXPECT_EQ(w.free_bits, 32);
}

TEST(BitWriter, LongSequenceMatchesBitByBitReference) {
  // Fields of every width 1..16 with varying values, checked against a bit array.
  std::array<uint8_t, 256> out{};
  std::array<uint8_t, 256> ref{};
  BitWriter w;
  bits_init(w, out.data());
  int32_t bit = 0;
  // A fixed seed keeps the sequence of widths and values the same in every run.
  uint32_t seed = 12345;
  for (int i = 0; i < 100; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int32_t count = 1 + static_cast<int32_t>((seed >> 16) % 16);
    // The value is masked to its width, so put_bits is not tested with stray bits above count.
    const uint32_t value = (seed >> 3) & ((1u << count) - 1u);
    put_bits(w, value, count);
    for (int32_t k = count - 1; k >= 0; --k, ++bit) {
      if ((value >> k) & 1u) ref[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
  }
  flush_bits(w);
  EXPECT_EQ(w.write_pointer - w.start_pointer, (bit + 7) / 8);
  // The comparison includes the last, possibly partial byte, so the flush must pad with zeros as
  // the reference array does.
  EXPECT_EQ(0, std::memcmp(out.data(), ref.data(), static_cast<size_t>((bit + 7) / 8)));
}

TEST(FramePadding, Layer2At128kbit) {
  FramePadding p = frame_padding_setup(2, 1, 128, 44100);
  EXPECT_EQ(p.frame_bytes, 417);
  // 144000 * 128 = 18432000, which is 417 * 44100 + 42300.
  EXPECT_EQ(p.remainder, 42300);
  EXPECT_EQ(p.slot_bytes, 1);
  std::array<int32_t, 3> lengths{};
  // Each call advances the accumulator inside p. The exact running totals are 417.96, 835.92 and
  // 1253.88 bytes; rounded down they give lengths of 417, 418 and 418.
  for (int32_t& len : lengths) len = p.frame_bytes + (next_frame_padded(p) ? p.slot_bytes : 0);
  EXPECT_EQ(lengths, (std::array<int32_t, 3>{417, 418, 418}));
}

TEST(FramePadding, AverageLengthIsExactForEveryLayer) {
  struct Case {
    int32_t layer, id, br, fs;
    // 64 bits wide because the product with bitrate and frame count passes 32 bits: 144000 * 192 *
    // 44100 is about 1.2e12.
    int64_t numerator;  // bytes per frame = numerator * br / fs
  };
  const Case cases[] = {{1, 1, 384, 44100, 48000},
                        {2, 1, 192, 44100, 144000},
                        {3, 1, 112, 44100, 144000},
                        {3, 0, 64, 22050, 72000},
                        {3, 1, 128, 48000, 144000}};
  for (const Case& c : cases) {
    FramePadding p = frame_padding_setup(c.layer, c.id, c.br, c.fs);
    EXPECT_FALSE(next_frame_padded(p)) << "first frame is unpadded";
    // Set up again because the check above has already used up one step of the accumulator.
    p = frame_padding_setup(c.layer, c.id, c.br, c.fs);
    int64_t bytes = 0;
    const int64_t frames = c.fs;  // whole periods of the accumulator
    for (int64_t f = 0; f < frames; ++f)
      bytes += p.frame_bytes + (next_frame_padded(p) ? p.slot_bytes : 0);
    // Layer I counts in 4-byte slots: 48000 * br / fs bytes per frame on average.
    EXPECT_EQ(bytes, c.numerator * c.br * frames / c.fs) << "layer " << c.layer << " fs " << c.fs;
  }
}

TEST(InfoString, Layer2JointStereo) {
  StreamParams p;
  stream_setup(make_config(2, 44100, 1, 96, 8), p);
  std::array<char, INFO_STRING_ROOM> text{};
  format_info_string(p, text);
  EXPECT_STREQ(text.data(), "Layer II   JOINT   44100Hz   192Kb   8 stereo bands ");
}

TEST(InfoString, Layer3HasNoStereoBands) {
  StreamParams p;
  stream_setup(make_config(3, 44100, 1, 56), p);
  std::array<char, INFO_STRING_ROOM> text{};
  format_info_string(p, text);
  EXPECT_STREQ(text.data(), "Layer III   JOINT   44100Hz   112Kb ");
  // The buffer still holds the longer Layer III text, so this also checks that the shorter one is
  // terminated.
  stream_setup(make_config(1, 32000, 3, 64), p);
  format_info_string(p, text);
  EXPECT_STREQ(text.data(), "Layer I   MONO   32000Hz   64Kb ");
}

TEST(SfbTable, Band21StartAndSpotValues) {
  const std::pair<int32_t, int32_t> expected[] = {{44100, 418}, {48000, 384}, {32000, 550},
                                                  {22050, 522}, {24000, 540}, {16000, 522}};
  for (auto [rate, line] : expected) {
    StreamParams p;
    stream_setup(make_config(3, rate, 0, 64), p);
    EXPECT_EQ(sfb21_start_line(p), line) << rate;
  }
  // Long bands must cover all 576 lines of a granule, and short bands the 192 lines of one of its
  // three windows.
  for (const SfbBoundaries& row : SFB_BOUNDARY_TABLE) {
    EXPECT_EQ(row.long_bounds.front(), 0);
    EXPECT_EQ(row.long_bounds.back(), 576);
    EXPECT_EQ(row.short_bounds.back(), 192);
  }
  EXPECT_EQ(SFB_BOUNDARY_TABLE[3].long_bounds[16], 162);
  EXPECT_EQ(SFB_BOUNDARY_TABLE[1].long_bounds[18], 332);
}

}  // namespace
}  // namespace velqa::common
