// Quantizer, grouping and frame bodies: every frame is parsed back by the
// standard's Layer I/II syntax and compared with the coder's own state.
#include "layer12/frame_packing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "layer12_test_util.h"

namespace velqa::layer12::test {
namespace {

// The first code is the lowest digit in base n: 2 + 0 * 3 + 1 * 9 = 11. check_samples_layer2
// relies on this order when it takes the codes apart again.
TEST(FramePacking, GroupingOfThreeCodes) {
  EXPECT_EQ(group_codes(2, 0, 1, 3), 11u);
  EXPECT_EQ(group_codes(2, 2, 2, 3), 26u);   // largest 5-bit code
  EXPECT_EQ(group_codes(4, 4, 4, 5), 124u);  // largest 7-bit code
  EXPECT_EQ(group_codes(8, 8, 8, 9), 728u);  // largest 10-bit code
}

// trunc(x * scale + half) in extended precision, kept in range.
uint32_t reference_quantize(float x, float scale, float half, int32_t levels) {
  // The product of two floats needs at most 48 significant bits, so it is formed here without the
  // rounding that a float product could suffer next to a code boundary.
  const long double v = static_cast<long double>(x) * scale + half;
  long long q = static_cast<long long>(std::floor(v));
  // For sums below zero floor and truncation differ (-0.2 gives -1, not 0), but this clamp brings
  // both to code 0. A sum that reaches levels becomes the top code.
  q = std::clamp<long long>(q, 0, levels - 1);
  return static_cast<uint32_t>(q);
}

TEST(FramePacking, QuantizerEdges) {
  const auto& recip = scf_recip();
  for (int32_t c = 1; c < 18; ++c) {
    for (int32_t i : {0, 2, 20, 63}) {
      // Three index steps halve the scalefactor: index 0 gives 65536, index 3 gives 32768.
      const float scf = static_cast<float>(65536.0 * std::pow(2.0, -i / 3.0));
      const float half = HALF_LEVELS[c];
      // This scale maps a sample of size scf to half, so adding half moves the range -scf..scf to
      // 0..2 * half. With 3 levels and a half of 1.5, silence lands on 1.5 and truncates to the
      // middle code 1.
      const float scale = half * recip[i];
      const int32_t levels = QUANT_LEVELS[c];
      EXPECT_EQ(quantize_sample(-scf * (1.0f - 1e-6f), scale, half, levels), 0u) << c << " " << i;
      EXPECT_EQ(quantize_sample(0.0f, scale, half, levels),
                static_cast<uint32_t>((levels - 1) / 2));
      // Kept just inside full scale: at exactly scf the sum would be 2 * half, one code past the
      // top before any limiting.
      EXPECT_EQ(quantize_sample(scf * (1.0f - 1e-6f), scale, half, levels),
                static_cast<uint32_t>(levels - 1));
    }
  }
}

TEST(FramePacking, QuantizerMatchesExtendedPrecision) {
  const uint32_t seed = 2024;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> cls(1, 17), idx(0, 63);
  std::uniform_real_distribution<float> unit(-0.999999f, 0.999999f);
  const auto& recip = scf_recip();
  for (int n = 0; n < 200000; ++n) {
    const int32_t c = cls(rng);
    const int32_t i = idx(rng);
    // Dividing by the reciprocal scalefactor spreads the samples over the full scale of index i
    // without reaching either end.
    const float x = unit(rng) / recip[i];
    const float scale = HALF_LEVELS[c] * recip[i];
    ASSERT_EQ(quantize_sample(x, scale, HALF_LEVELS[c], QUANT_LEVELS[c]),
              reference_quantize(x, scale, HALF_LEVELS[c], QUANT_LEVELS[c]))
        << "x " << x << " class " << c << " seed " << seed;
  }
}

// Reads fields most significant bit first, counting from data: if the first byte is 0xA0, get(3)
// returns 5 and leaves bit at 3. Fields may have up to 32 bits. The parsers return bit as the size
// of the body, which excludes the header because they start data behind it.
struct BitReader {
  const uint8_t* data;
  size_t bit = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k, ++bit) v = (v << 1) | ((data[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return v;
  }
};

// Expected sample code of entry e in `slot` from the coder's state.
uint32_t expected_code(const Layer12State& s, int32_t e, int32_t slot, int32_t c) {
  // A slot holds 64 values, with the two channels of a subband side by side (e = 2 * sb + ch).
  // Each 12 slots share a scalefactor, so slot 25 uses part 2. The state must still be that of the
  // call that produced the frame.
  const float half = HALF_LEVELS[c];
  return reference_quantize(s.history.subbands.values[64 * slot + e],
                            half * s.scratch.scf_mult[e][slot / 12], half, QUANT_LEVELS[c]);
}

// From bound_sb up, both channels share one allocation and one set of samples, sent as channel
// 0's.
struct Syntax {
  int32_t nch, bound_sb, subbands;
};
Syntax syntax_of(const Layer12State& s, int32_t subbands) {
  // A mode extension of 1 gives bound 8. Outside joint stereo the bound is 32, which no subband
  // reaches, so the sharing rule never applies.
  return {s.setup.stereo ? 2 : 1,
          s.layout.packing.joint ? 4 * s.setup.params.mode_extension + 4 : 32, subbands};
}

// Allocation section; returns allocation[sb][ch] (intensity: channel 0's).
std::array<std::array<int32_t, 2>, 32> read_allocation(const Layer12State& s, BitReader& r,
                                                       const Syntax& x) {
  std::array<std::array<int32_t, 2>, 32> a{};
  for (int32_t sb = 0; sb < x.subbands; ++sb)
    for (int32_t ch = 0; ch < x.nch; ++ch) {
      const int32_t width = s.setup.layer2 ? alloc_field_bits(s.setup.subband_class[sb]) : 4;
      // The shared case must not consume bits. Copying channel 0's value also makes the later
      // loops read scfsi and scalefactors for channel 1, which are sent per channel even above the
      // bound.
      a[sb][ch] = (ch == 1 && sb >= x.bound_sb) ? a[sb][0] : static_cast<int32_t>(r.get(width));
      EXPECT_EQ(a[sb][ch], s.scratch.tx_alloc[2 * sb + ch])
          << "allocation sb " << sb << " ch " << ch;
    }
  return a;
}

// The ASSERT macros need a void function and leave just this helper; the parsers return a size and
// so use EXPECT.
void check_samples_layer2(const Layer12State& s, BitReader& r, const Syntax& x,
                          const std::array<std::array<int32_t, 2>, 32>& a) {
  for (int32_t slot = 0; slot < 36; slot += 3)
    for (int32_t sb = 0; sb < x.subbands; ++sb)
      for (int32_t ch = 0; ch < x.nch; ++ch) {
        // Shared samples were already read under channel 0; reading them again would put every
        // later field out of step.
        if (a[sb][ch] == 0 || (ch == 1 && sb >= x.bound_sb)) continue;
        const int32_t e = 2 * sb + ch;
        const int32_t c = ALLOC_TABLES[s.setup.alloc_table_index]
                              .quant_class[s.setup.subband_class[sb]][a[sb][ch]];
        std::array<uint32_t, 3> q{};
        if (is_grouped_class(c)) {
          uint32_t code = r.get(group_code_bits(c));
          const uint32_t n = static_cast<uint32_t>(QUANT_LEVELS[c]);
          for (uint32_t& v : q) {
            // Undoes group_codes: 11 with n = 3 yields 2, then 0, then 1.
            v = code % n;
            code /= n;
          }
        } else {
          for (uint32_t& v : q) v = r.get(QUANT_BITS[c]);
        }
        for (int32_t j = 0; j < 3; ++j)
          ASSERT_EQ(q[j], expected_code(s, e, slot + j, c))
              << "sb " << sb << " ch " << ch << " slot " << slot + j;
      }
}

// Parses one Layer II frame body; returns the bits after the header.
size_t parse_layer2(const Layer12State& s, const uint8_t* frame) {
  // The allocation starts right after the four header bytes.
  BitReader r{frame + 4};
  const Syntax x = syntax_of(s, s.setup.table_sblimit);
  const auto a = read_allocation(s, r, x);
  // All scfsi fields precede the first scalefactor, so they need a loop of their own.
  std::array<std::array<int32_t, 2>, 32> scfsi{};
  for (int32_t sb = 0; sb < x.subbands; ++sb)
    for (int32_t ch = 0; ch < x.nch; ++ch)
      if (a[sb][ch]) {
        scfsi[sb][ch] = static_cast<int32_t>(r.get(2));
        EXPECT_EQ(scfsi[sb][ch], s.scratch.scfsi[2 * sb + ch]);
      }
  for (int32_t sb = 0; sb < x.subbands; ++sb)
    for (int32_t ch = 0; ch < x.nch; ++ch) {
      if (!a[sb][ch]) continue;
      std::array<int32_t, 3> sc{};
      const int32_t v0 = static_cast<int32_t>(r.get(6));
      switch (scfsi[sb][ch]) {
        case 0:
          // A braced list is evaluated left to right, so the two reads happen in stream order;
          // function arguments would not promise that.
          sc = {v0, int32_t(r.get(6)), int32_t(r.get(6))};
          break;
        case 1:
          sc = {v0, v0, int32_t(r.get(6))};
          break;
        case 2:
          sc = {v0, v0, v0};
          break;
        default: {
          const int32_t v1 = int32_t(r.get(6));
          sc = {v0, v1, v1};
        }
      }
      EXPECT_EQ(sc, s.scratch.scf_index[2 * sb + ch]) << "scalefactors sb " << sb << " ch " << ch;
    }
  check_samples_layer2(s, r, x, a);
  return r.bit;
}

// f selects one of the three frames made by a call: its scalefactor part and its 12 slots. All
// three share one allocation.
size_t parse_layer1(const Layer12State& s, const uint8_t* frame, int32_t f) {
  BitReader r{frame + 4};
  const Syntax x = syntax_of(s, 32);
  const auto a = read_allocation(s, r, x);
  for (int32_t sb = 0; sb < 32; ++sb)
    for (int32_t ch = 0; ch < x.nch; ++ch)
      if (a[sb][ch]) {
        EXPECT_EQ(static_cast<int32_t>(r.get(6)), s.scratch.scf_index[2 * sb + ch][f]);
      }
  for (int32_t slot = 12 * f; slot < 12 * f + 12; ++slot)
    for (int32_t sb = 0; sb < 32; ++sb)
      for (int32_t ch = 0; ch < x.nch; ++ch) {
        if (a[sb][ch] == 0 || (ch == 1 && sb >= x.bound_sb)) continue;
        const int32_t c = ALLOC_TABLES[5].quant_class[0][a[sb][ch]];
        EXPECT_EQ(QUANT_BITS[c], a[sb][ch] + 1);
        EXPECT_EQ(r.get(a[sb][ch] + 1), expected_code(s, 2 * sb + ch, slot, c));
      }
  return r.bit;
}

// Bits the allocation fields take (the header of available_bits' rule).
int32_t allocation_field_bits(const Layer12State& s) {
  const Syntax x = syntax_of(s, s.setup.table_sblimit);
  int32_t bits = 0;
  for (int32_t sb = 0; sb < s.setup.table_sblimit; ++sb)
    for (int32_t ch = 0; ch < x.nch; ++ch)
      if (!(ch == 1 && sb >= x.bound_sb))
        bits += s.setup.layer2 ? alloc_field_bits(s.setup.subband_class[sb]) : 4;
  return bits;
}

void expect_zero_after(const uint8_t* frame, size_t body_bits, int32_t frame_len) {
  // body_bits leaves out the header, hence the 32.
  const size_t bit = 32 + body_bits;
  for (size_t b = bit; b < static_cast<size_t>(frame_len) * 8; ++b)
    ASSERT_EQ((frame[b >> 3] >> (7 - (b & 7))) & 1, 0) << "bit " << b << " of " << frame_len * 8;
}

void check_bodies(int layer, int mode, int bitrate, int rate, int nsbstereo) {
  SCOPED_TRACE("layer " + std::to_string(layer) + " mode " + std::to_string(mode) + " bitrate " +
               std::to_string(bitrate) + " rate " + std::to_string(rate));
  EncodeConfig c = make_config(layer, mode, bitrate, rate);
  c.nsbstereo = nsbstereo;
  auto coder = make_coder(c);
  ASSERT_GT(coder->need, 0);
  const Layer12State& s = *coder->state;
  const int channels = mode == 3 ? 1 : 2;
  const auto pcm = music_like(rate, 1152 * 4, channels, 21);
  for (int call = 0; call < 4; ++call) {
    const std::vector<int16_t> one(pcm.begin() + call * 1152 * channels,
                                   pcm.begin() + (call + 1) * 1152 * channels);
    const auto out = encode(*coder, one, channels);
    // Dual channel has two budgets of frame_bits each; the other modes share one.
    const int32_t spent =
        (mode == 2 ? 2 * s.setup.frame_bits - s.scratch.bits_left[0] - s.scratch.bits_left[1]
                   : s.setup.frame_bits - s.scratch.bits_left[0]);
    size_t offset = 0;
    for (int f = 0; f < (layer == 1 ? 3 : 1); ++f) {
      velqa::test::FrameHeader h;
      ASSERT_TRUE(velqa::test::parse_frame_header(&out[offset], h));
      const int32_t len =
          s.history.padding.frame_bytes + (h.padding ? s.history.padding.slot_bytes : 0);
      const size_t bits =
          layer == 1 ? parse_layer1(s, &out[offset], f) : parse_layer2(s, &out[offset]);
      // Equality catches both bits charged but not written and bits written but not charged.
      EXPECT_EQ(bits, static_cast<size_t>(allocation_field_bits(s) + spent)) << "call " << call;
      expect_zero_after(&out[offset], bits, len);
      offset += len;
    }
    ASSERT_EQ(offset, out.size());
  }
}

TEST(FramePacking, LayerIIBodiesParseBackAndSpendTheAllocation) {
  // The bitrate argument is per channel: 96 in stereo means 192 kbit/s in total.
  check_bodies(2, 0, 96, 44100, -1);  // table 1
  check_bodies(2, 1, 64, 44100, 8);   // table 0, intensity above 8 subbands
  check_bodies(2, 1, 96, 44100, 4);
  check_bodies(2, 2, 128, 44100, -1);  // dual
  check_bodies(2, 3, 96, 44100, -1);
  check_bodies(2, 0, 32, 48000, -1);  // table 2
  check_bodies(2, 1, 32, 32000, 4);   // table 3
  check_bodies(2, 1, 32, 22050, -1);  // table 4
  check_bodies(2, 3, 8, 16000, -1);
  check_bodies(2, 0, 192, 32000, -1);  // the longest frames
}

TEST(FramePacking, LayerIBodiesParseBackAndSpendTheAllocation) {
  check_bodies(1, 0, 128, 44100, -1);
  check_bodies(1, 1, 96, 44100, 8);
  check_bodies(1, 1, 64, 22050, -1);
  check_bodies(1, 2, 192, 48000, -1);
  check_bodies(1, 3, 64, 32000, -1);
  check_bodies(1, 0, 224, 32000, -1);  // the longest frames
}

TEST(FramePacking, AllZeroAllocationFrameIsHeaderAndZeros) {
  EncodeConfig c = make_config(2, 0, 96, 44100);
  c.npass = 0;
  auto coder = make_coder(c);
  const auto out = encode(*coder, std::vector<int16_t>(1152 * 2, 0), 2);
  // 144 * 192000 / 44100 is 626.9, and the first frame is unpadded. With every allocation zero, no
  // scfsi, scalefactors or samples follow.
  ASSERT_EQ(out.size(), 626u);
  EXPECT_EQ(out[0], 0xFF);
  for (size_t i = 4; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST(FramePacking, EachLayerIFrameDecidesItsOwnPadding) {
  // 256 kbit/s at 44100 Hz: 276-byte frames, remainder 29100: unpadded,
  // padded, unpadded, padded, ...
  auto coder = make_coder(make_config(1, 0, 128, 44100));
  const auto out = encode(*coder, music_like(44100, 1152, 2, 8), 2);
  // Summing the remainder gives 29100, then 58200, which passes 44100, pads by a 4-byte slot and
  // leaves 14100, then 43200, which is short again.
  ASSERT_EQ(out.size(), 276u + 280u + 276u);
  velqa::test::FrameHeader h;
  for (auto [offset, padded] : {std::pair{0, 0}, std::pair{276, 1}, std::pair{556, 0}}) {
    ASSERT_TRUE(velqa::test::parse_frame_header(&out[offset], h));
    EXPECT_EQ(h.padding, padded);
    EXPECT_EQ(h.bitrate_index, 8);
  }
}

}  // namespace
}  // namespace velqa::layer12::test
