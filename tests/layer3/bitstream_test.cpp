// Layer III bit writer, side-information writers and scalefactor writers,
// checked by reading the bits back with an independent reader.
#include "layer3/bitstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <random>
#include <vector>

#include "layer3/layer3_bit_reader.h"

namespace velqa::layer3 {
namespace {

using test::BitReader;

// ---------------------------------------------------------------- writer

TEST(Layer3BitWriter, RandomFieldsReadBackInOrder) {
  const uint32_t seed = 20261;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // The 0xAA fill exposes a byte stored past the end. 2000 fields of at most 24 bits need 6000
  // bytes, so the buffer has room to spare.
  std::vector<uint8_t> buffer(8192, 0xAA);
  Layer3BitWriter w;
  writer_reset(w, buffer.data());
  std::vector<std::pair<uint32_t, int>> fields;
  int64_t total_bits = 0;
  for (int i = 0; i < 2000; ++i) {
    const int count = static_cast<int>(rng() % 25);  // 0..24
    const uint32_t value = count == 0 ? 0 : rng() & ((1u << count) - 1);
    writer_put(w, value, count);
    fields.emplace_back(value, count);
    total_bits += count;
    // The position must include bits still pending in the writer, not just the bytes already
    // stored.
    ASSERT_EQ(writer_position(w), total_bits);
  }
  const int32_t bytes = writer_flush(w);
  EXPECT_EQ(bytes, (total_bits + 7) / 8);
  EXPECT_EQ(buffer[bytes], 0xAA) << "no byte stored beyond the flushed data";
  BitReader r(buffer.data(), bytes);
  for (const auto& [value, count] : fields) ASSERT_EQ(r.get(count), value);
  // The last byte is padded with zero bits.
  while (r.position() < static_cast<size_t>(8 * bytes)) EXPECT_EQ(r.bit(), 0u);
}

TEST(Layer3BitWriter, FlushWithNothingPendingStoresNoByte) {
  std::array<uint8_t, 4> buffer = {0x55, 0x55, 0x55, 0x55};
  Layer3BitWriter w;
  writer_reset(w, buffer.data());
  // With no pending bits a flush must leave memory alone, and the zero-width put below must not
  // count as pending.
  EXPECT_EQ(writer_flush(w), 0);
  EXPECT_EQ(buffer[0], 0x55);
  writer_put(w, 0, 0);
  EXPECT_EQ(writer_position(w), 0);
  EXPECT_EQ(writer_flush(w), 0);
  EXPECT_EQ(buffer[0], 0x55);
}

TEST(Layer3BitWriter, PartialByteAndContinuationAfterFlush) {
  std::array<uint8_t, 8> buffer{};
  Layer3BitWriter w;
  writer_reset(w, buffer.data());
  writer_put(w, 0b101, 3);
  // Three bits are filled up with five zeros, so the flush takes the position from 3 to 8.
  EXPECT_EQ(writer_flush(w), 1);
  EXPECT_EQ(buffer[0], 0b10100000);
  // Writing goes on at the next byte; positions count whole flushed bytes.
  EXPECT_EQ(writer_position(w), 8);
  writer_put(w, 0xABCDEF, 24);
  // The result counts all bytes since the reset, not those of this flush: one from before plus
  // three for the 24 bits.
  EXPECT_EQ(writer_flush(w), 4);
  EXPECT_EQ(buffer[1], 0xAB);
  EXPECT_EQ(buffer[2], 0xCD);
  EXPECT_EQ(buffer[3], 0xEF);
}

// ------------------------------------------------------ side information

GranuleInfo random_granule(std::mt19937& rng) {
  // Masks each draw to its field width, so a mismatch on reading back comes from the writer and
  // not from a value too large for its field.
  auto field = [&](int bits) { return static_cast<int32_t>(rng() & ((1u << bits) - 1)); };
  GranuleInfo gi;
  gi.part2_3_length = field(12);
  gi.big_values = field(9);
  gi.global_gain = field(8);
  gi.scalefac_compress = field(9);
  // Flag 0 selects the long-block layout with three table selects and two region counts, which
  // both expect_granule readers take for granted.
  gi.window_switching_flag = 0;
  gi.table_select = {field(5), field(5), field(5)};
  gi.region0_count = field(4);
  gi.region1_count = field(3);
  gi.preflag = field(1);
  gi.scalefac_scale = field(1);
  gi.count1table_select = field(1);
  // Fields that are not transmitted.
  gi.count1 = 77;
  // These values are non-zero so that a writer which sent one of them by mistake would disturb the
  // bits that follow.
  gi.data_bits = 1234;
  gi.write_flag = 1;
  gi.region_pairs = {5, 6, 7};
  return gi;
}

// Reads one MPEG-1 granule's fields in the order of ISO/IEC 11172-3 for a
// long-block granule and compares them with `gi`.
void expect_granule_mpeg1(BitReader& r, const GranuleInfo& gi) {
  // Takes 59 bits from the shared reader: 12 + 9 + 8 + 4 + 1 + 15 + 4 + 3 + 3. The reader only
  // moves forward, so calls have to follow the order of transmission, granule first and then
  // channel.
  EXPECT_EQ(r.get(12), static_cast<uint32_t>(gi.part2_3_length));
  EXPECT_EQ(r.get(9), static_cast<uint32_t>(gi.big_values));
  EXPECT_EQ(r.get(8), static_cast<uint32_t>(gi.global_gain));
  EXPECT_EQ(r.get(4), static_cast<uint32_t>(gi.scalefac_compress & 15));
  EXPECT_EQ(r.get(1), 0u);  // window_switching_flag
  for (int k = 0; k < 3; ++k) EXPECT_EQ(r.get(5), static_cast<uint32_t>(gi.table_select[k]));
  EXPECT_EQ(r.get(4), static_cast<uint32_t>(gi.region0_count));
  EXPECT_EQ(r.get(3), static_cast<uint32_t>(gi.region1_count));
  EXPECT_EQ(r.get(1), static_cast<uint32_t>(gi.preflag));
  EXPECT_EQ(r.get(1), static_cast<uint32_t>(gi.scalefac_scale));
  EXPECT_EQ(r.get(1), static_cast<uint32_t>(gi.count1table_select));
}

// The MPEG-2 form takes 63 bits: scalefac_compress grows from 4 to 9 bits and preflag is not sent.
// The random preflag in gi is therefore left unchecked.
void expect_granule_mpeg2(BitReader& r, const GranuleInfo& gi) {
  EXPECT_EQ(r.get(12), static_cast<uint32_t>(gi.part2_3_length));
  EXPECT_EQ(r.get(9), static_cast<uint32_t>(gi.big_values));
  EXPECT_EQ(r.get(8), static_cast<uint32_t>(gi.global_gain));
  EXPECT_EQ(r.get(9), static_cast<uint32_t>(gi.scalefac_compress));
  EXPECT_EQ(r.get(1), 0u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(r.get(5), static_cast<uint32_t>(gi.table_select[k]));
  EXPECT_EQ(r.get(4), static_cast<uint32_t>(gi.region0_count));
  EXPECT_EQ(r.get(3), static_cast<uint32_t>(gi.region1_count));
  EXPECT_EQ(r.get(1), static_cast<uint32_t>(gi.scalefac_scale));
  EXPECT_EQ(r.get(1), static_cast<uint32_t>(gi.count1table_select));
}

// The lengths follow from the field widths. MPEG-1 mono is 9 + 5 + 4 + 2 x 59 = 136 bits and
// stereo 9 + 3 + 8 + 4 x 59 = 256. MPEG-2 mono is 8 + 1 + 63 = 72 and stereo 8 + 2 + 2 x 63 = 136.
struct SideInfoCase {
  bool mpeg1;
  int32_t mode;
  int32_t channels;
  int32_t bytes;  // 136, 256, 72, 136 bits
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// of a failing case, so it has to stay in the namespace of SideInfoCase.
void PrintTo(const SideInfoCase& c, std::ostream* os) {
  *os << (c.mpeg1 ? "MPEG-1" : "MPEG-2") << ", mode " << c.mode << ", " << c.channels
      << " channel(s)";
}

class SideInfoLayout : public testing::TestWithParam<SideInfoCase> {};

TEST_P(SideInfoLayout, LengthAndFieldOrder) {
  const SideInfoCase& tc = GetParam();
  std::mt19937 rng(7 + tc.mode + 10 * tc.mpeg1);
  FrameSideInfo side;
  side.mode = tc.mode;
  for (auto& granule : side.granule_info) {
    for (auto& gi : granule) {
      gi = random_granule(rng);
      // MPEG-1 sends just 4 bits of this field, so the 9-bit random value is cut to what fits.
      if (tc.mpeg1) gi.scalefac_compress &= 15;
    }
  }
  std::array<uint8_t, 40> buffer;
  // The fill value marks bytes the writer must not touch; the byte just after the side information
  // is checked against it.
  buffer.fill(0xEE);
  Layer3BitWriter w;
  // The writer must reset itself: leave it in a dirty state first.
  std::array<uint8_t, 4> scratch{};
  writer_reset(w, scratch.data());
  writer_put(w, 5, 3);

  // One MPEG-1 call writes both granules of the frame. An MPEG-2 frame has a single granule, so g
  // picks which one to write, and the second pass reuses the buffer.
  for (int32_t g = 0; g < (tc.mpeg1 ? 1 : 2); ++g) {
    const int32_t bytes = tc.mpeg1 ? write_side_info_mpeg1(w, buffer.data(), side, tc.channels)
                                   : write_side_info_mpeg2(w, buffer.data(), side, tc.channels, g);
    ASSERT_EQ(bytes, tc.bytes);
    EXPECT_EQ(buffer[bytes], 0xEE);
    BitReader r(buffer.data(), bytes);
    EXPECT_EQ(r.get(tc.mpeg1 ? 9 : 8), 0u) << "main_data_begin placeholder";
    const int private_bits = tc.mpeg1 ? (tc.mode == 3 ? 5 : 3) : (tc.mode == 3 ? 1 : 2);
    EXPECT_EQ(r.get(private_bits), 0u);
    if (tc.mpeg1) {
      for (int c = 0; c < tc.channels; ++c) EXPECT_EQ(r.get(4), 0u) << "scfsi";
      for (int gr = 0; gr < 2; ++gr) {
        for (int c = 0; c < tc.channels; ++c) expect_granule_mpeg1(r, side.granule_info[gr][c]);
      }
    } else {
      for (int c = 0; c < tc.channels; ++c) expect_granule_mpeg2(r, side.granule_info[g][c]);
    }
    // Every bit has to be accounted for, so a missing or extra field fails here even if its
    // neighbours happened to match.
    EXPECT_EQ(r.position(), static_cast<size_t>(8 * tc.bytes));
  }
}

INSTANTIATE_TEST_SUITE_P(Layer3, SideInfoLayout,
                         testing::Values(SideInfoCase{true, 3, 1, 17}, SideInfoCase{true, 0, 2, 32},
                                         SideInfoCase{true, 1, 2, 32}, SideInfoCase{false, 3, 1, 9},
                                         SideInfoCase{false, 1, 2, 17}));

// ------------------------------------------------------------ scalefactors

struct Written {
  int32_t compress = 0;
  // Counts the scalefactor bits alone, while bytes still starts with the 4-bit prefix that
  // read_back has to skip.
  int32_t bits = 0;
  std::vector<uint8_t> bytes;
};

// Writes after a few unrelated bits, so part2_start is not 0.
template <typename F>
Written write_with(F&& write) {
  Written out;
  out.bytes.assign(64, 0);
  Layer3BitWriter w;
  writer_reset(w, out.bytes.data());
  writer_put(w, 0b1011, 4);
  out.compress = write(w);
  EXPECT_EQ(w.part2_start, 4);
  // Must be taken before the flush, which rounds the position up to a whole byte: 4 + 21 = 25
  // would become 32.
  out.bits = writer_position(w) - 4;
  writer_flush(w);
  return out;
}

// Reads scalefactors back with the given field lengths per band.
std::array<int32_t, 21> read_back(const Written& wr, const std::array<int32_t, 21>& slen) {
  BitReader r(wr.bytes);
  r.get(4);
  std::array<int32_t, 21> sf{};
  // A band with a field length of 0 takes no bits and reads as 0.
  for (int sfb = 0; sfb < 21; ++sfb) sf[sfb] = static_cast<int32_t>(r.get(slen[sfb]));
  return sf;
}

// Field lengths an MPEG-1 decoder derives from scalefac_compress.
std::array<int32_t, 21> mpeg1_lengths(int32_t compress) {
  // Two plain fills: GCC 12.2 at -O3 miscompiles the loop form
  // slen[sfb] = SLEN_TABLE[compress][sfb < 11 ? 0 : 1] (it reads element -1).
  std::array<int32_t, 21> slen{};
  std::fill(slen.begin(), slen.begin() + 11, SLEN_TABLE[compress][0]);
  std::fill(slen.begin() + 11, slen.end(), SLEN_TABLE[compress][1]);
  return slen;
}

// Field lengths an MPEG-2 decoder derives from scalefac_compress, long
// blocks, ISO/IEC 13818-3 (first range without intensity, intensity form
// with intensity_scale in bit 0).
std::array<int32_t, 21> mpeg2_lengths(int32_t compress, bool intensity) {
  std::array<int32_t, 4> s{};
  std::array<int32_t, 4> count{};
  if (!intensity) {
    // The limits are the products of the digit ranges: 5 x 5 x 4 x 4 = 400 here and 5 x 6 x 6 =
    // 180 below. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_LT(compress, 400);
    // Undoes 80 x s0 + 16 x s1 + 4 x s2 + s3. For 399, 399 >> 4 = 24 gives 4 and 4, and the low
    // bits 15 give 3 and 3.
    s = {(compress >> 4) / 5, (compress >> 4) % 5, (compress & 15) >> 2, compress & 3};
    count = {6, 5, 5, 5};
  } else {
    EXPECT_EQ(compress & 1, 1) << "intensity_scale";
    const int32_t x = compress >> 1;
    EXPECT_LT(x, 180);
    // Undoes 36 x s0 + 6 x s1 + s2. The value 39 from the first intensity case becomes x = 19,
    // which splits into 0, 3 and 1.
    s = {x / 36, (x % 36) / 6, (x % 36) % 6, 0};
    count = {7, 7, 7, 0};
  }
  std::array<int32_t, 21> slen{};
  int sfb = 0;
  for (int k = 0; k < 4; ++k) {
    // Both count sets add up to 21, so slen is filled exactly and never overrun.
    for (int i = 0; i < count[k]; ++i) slen[sfb++] = s[k];
  }
  return slen;
}

ScalefactorRecord record_of(const std::array<int32_t, 21>& values) {
  ScalefactorRecord s;
  std::copy(values.begin(), values.end(), s.long_sf.begin());
  return s;
}

struct Mpeg1Case {
  const char* name;
  std::array<int32_t, 21> sf;
  int32_t compress;
  int32_t bits;
};

TEST(WriteScalefactorsMpeg1, EdgeCases) {
  std::array<int32_t, 21> one_low{};
  one_low[3] = 1;
  std::array<int32_t, 21> seven_seven{};
  seven_seven[10] = 7;
  seven_seven[20] = 7;
  std::array<int32_t, 21> high_only{};
  high_only[15] = 2;
  std::array<int32_t, 21> full{};
  full[0] = 15;
  full[11] = 7;
  // A pair costs 11 x slen1 + 10 x slen2 bits. For the lone 1 in a low band, entry 4 (3 and 0
  // bits) would cost 33, while entry 5 (1 and 1) costs 21 even though the high bands need nothing.
  const Mpeg1Case cases[] = {
      {"all zero", {}, 0, 0},           {"1 below band 11: 5, not 4", one_low, 5, 21},
      {"7 and 7", seven_seven, 13, 63}, {"bands 11..20 only", high_only, 2, 20},
      {"15 and 7", full, 15, 74},
  };
  for (const Mpeg1Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const ScalefactorRecord s = record_of(tc.sf);
    const Written wr =
        write_with([&](Layer3BitWriter& w) { return write_scalefactors_mpeg1(w, s); });
    EXPECT_EQ(wr.compress, tc.compress);
    EXPECT_EQ(wr.bits, tc.bits);
    EXPECT_EQ(read_back(wr, mpeg1_lengths(wr.compress)), tc.sf);
  }
}

// The choice is the cheapest of the 16 slen pairs that holds the maxima.
TEST(WriteScalefactorsMpeg1, ChoiceIsCheapestFittingPair) {
  // Covers every pair of maxima that 4-bit and 3-bit fields can hold. Band 5 stands for the low
  // group 0..10 and band 13 for the high group 11..20.
  for (int32_t max_low = 0; max_low <= 15; ++max_low) {
    for (int32_t max_high = 0; max_high <= 7; ++max_high) {
      std::array<int32_t, 21> sf{};
      sf[5] = max_low;
      sf[13] = max_high;
      const ScalefactorRecord s = record_of(sf);
      const Written wr =
          write_with([&](Layer3BitWriter& w) { return write_scalefactors_mpeg1(w, s); });
      int32_t best_bits = 1 << 30;
      for (const auto& [slen1, slen2] : SLEN_TABLE) {
        // A field of n bits holds values up to 2^n - 1, hence the strict comparison.
        if ((1 << slen1) > max_low && (1 << slen2) > max_high) {
          best_bits = std::min(best_bits, 11 * slen1 + 10 * slen2);
        }
      }
      // Compares the cost and not the table index, so the test does not depend on which of two
      // equally cheap pairs is taken.
      EXPECT_EQ(wr.bits, best_bits) << max_low << " " << max_high;
      EXPECT_EQ(read_back(wr, mpeg1_lengths(wr.compress)), sf);
    }
  }
}

TEST(WriteScalefactorsMpeg1, ValueBeyondFieldIsSaturated) {
  std::array<int32_t, 21> sf{};
  sf[0] = 20;  // more than 4 bits
  sf[1] = 3;
  sf[12] = 9;  // more than 3 bits
  sf[13] = 1;
  const ScalefactorRecord s = record_of(sf);
  const Written wr = write_with([&](Layer3BitWriter& w) { return write_scalefactors_mpeg1(w, s); });
  EXPECT_EQ(wr.compress, 15);
  // Plain masking would turn 20 into 4 and 9 into 1. The neighbours 3 and 1 must come back
  // unchanged, since an oversized value must not spill into the next field.
  std::array<int32_t, 21> expected = sf;
  expected[0] = 15;
  expected[12] = 7;
  EXPECT_EQ(read_back(wr, mpeg1_lengths(wr.compress)), expected);
}

TEST(WriteScalefactorsMpeg2, PlainForm) {
  const uint32_t seed = 99;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // Largest values 15, 15, 7, 7: 4 x 80 + 4 x 16 + 3 x 4 + 3.
  std::array<int32_t, 21> sf{};
  sf[2] = 15;
  sf[8] = 15;
  sf[11] = 7;
  sf[20] = 7;
  // The second record is all zeros and must give compress 0, with no scalefactor bits at all.
  std::vector<std::array<int32_t, 21>> records = {sf, {}};
  for (int i = 0; i < 50; ++i) {
    std::array<int32_t, 21> r{};
    // Draws a width per group, 0 to 4 bits for the first two groups and 0 to 3 for the others, and
    // keeps the values below that power of two. Each draw thus fits the plain form, whose last two
    // lengths stop at 3.
    const std::array<uint32_t, 4> limit = {1u << (rng() % 5), 1u << (rng() % 5), 1u << (rng() % 4),
                                           1u << (rng() % 4)};
    for (int sfb = 0; sfb < 21; ++sfb) {
      // The same split of 6, 5, 5 and 5 bands that mpeg2_lengths uses for the plain form.
      const int group = sfb < 6 ? 0 : sfb < 11 ? 1 : sfb < 16 ? 2 : 3;
      r[sfb] = static_cast<int32_t>(rng() % limit[group]);
    }
    records.push_back(r);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    ScalefactorRecord s = record_of(records[i]);
    const Written wr =
        write_with([&](Layer3BitWriter& w) { return write_scalefactors_mpeg2(w, s, 0, 21); });
    if (i == 0) {
      EXPECT_EQ(wr.compress, 399);
    } else if (i == 1) {
      EXPECT_EQ(wr.compress, 0);
    }
    const auto slen = mpeg2_lengths(wr.compress, false);
    int32_t bits = 0;
    for (int32_t l : slen) bits += l;
    // Ties the returned code to the stream: the lengths decoded from compress must add up to the
    // bits actually written.
    EXPECT_EQ(wr.bits, bits);
    EXPECT_EQ(read_back(wr, slen), records[i]) << "record " << i;
  }
}

struct IntensityCase {
  const char* name;
  std::array<int32_t, 21> positions;
  int32_t is_start_sfb;
  std::array<int32_t, 3> slen;
  std::array<int32_t, 21> written;
};

TEST(WriteScalefactorsMpeg2, IntensityEdgeCases) {
  std::array<int32_t, 21> at10{};
  at10[10] = 3;
  std::array<int32_t, 21> at8{};
  at8[8] = 3;
  std::array<int32_t, 21> marker3{};
  marker3[15] = 2;
  marker3[18] = 999;
  // Any value from 999 up is a marker. With 2 bits in group 3 the illegal position is 2^2 - 1 = 3,
  // so 999 and 1500 both end up as 3.
  marker3[20] = 1500;
  std::array<int32_t, 21> marker3_written = marker3;
  marker3_written[18] = 3;
  marker3_written[20] = 3;
  std::array<int32_t, 21> only_markers{};
  for (int sfb = 0; sfb < 7; ++sfb) only_markers[sfb] = 999;
  only_markers[7] = 1;
  std::array<int32_t, 21> only_markers_written{};
  only_markers_written[7] = 1;
  std::array<int32_t, 21> zeros_above_start{};
  const IntensityCase cases[] = {
      // 2^2 - 3 = 1: the position would read as illegal, so slen2 grows.
      {"largest 3 at band 10, start 9", at10, 9, {0, 3, 1}, at10},
      {"largest 3 at band 8, start 9", at8, 9, {0, 2, 1}, at8},
      {"marker in group 3 written as 3", marker3, 14, {0, 0, 2}, marker3_written},
      // Group 1 has no real position: its markers become 0 in 0 bits.
      {"group of markers only", only_markers, 7, {0, 2, 1}, only_markers_written},
      // Real position 0 at or above the start needs one bit.
      {"zero positions", zeros_above_start, 3, {0, 1, 1}, zeros_above_start},
  };
  for (const IntensityCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Not const, because the writer replaces the markers in the record itself; the loop at the end
    // checks that the record then holds the values sent.
    ScalefactorRecord s = record_of(tc.positions);
    const Written wr = write_with(
        [&](Layer3BitWriter& w) { return write_scalefactors_mpeg2(w, s, 1, tc.is_start_sfb); });
    EXPECT_EQ(wr.compress, 2 * (36 * tc.slen[0] + 6 * tc.slen[1] + tc.slen[2]) + 1);
    // Each of the three groups has seven bands. The first case has lengths 0, 3 and 1, so 7 x 4 =
    // 28 bits.
    EXPECT_EQ(wr.bits, 7 * (tc.slen[0] + tc.slen[1] + tc.slen[2]));
    EXPECT_EQ(read_back(wr, mpeg2_lengths(wr.compress, true)), tc.written);
    for (int sfb = 0; sfb < 21; ++sfb) EXPECT_EQ(s.long_sf[sfb], tc.written[sfb]) << sfb;
  }
}

// A decoder reading the intensity form sees every marker as the illegal
// position of its group and no real position at or above is_start_sfb as
// illegal. The intensity bands start at band 7 or later at every rate.
TEST(WriteScalefactorsMpeg2, IntensityPositionsDecodeAsIntended) {
  const uint32_t seed = 4242;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 300; ++trial) {
    // Runs from 7 to 21, where 21 lies past the last band and leaves no band at or above the
    // start.
    const int32_t is_start = 7 + static_cast<int32_t>(rng() % 15);
    std::array<int32_t, 21> pos{};
    for (int sfb = 0; sfb < 21; ++sfb) {
      const int32_t limit = sfb < 14 ? 15 : 7;  // leaves room for the marker value
      // About one band in six becomes a marker. Real positions stay at or below 14 in the first
      // two groups and 6 in the third, so 15 and 7 remain free as illegal values at 4 and 3 bits.
      pos[sfb] = (rng() % 6 == 0) ? 999 : static_cast<int32_t>(rng() % (rng() % limit + 1));
    }
    ScalefactorRecord s = record_of(pos);
    const Written wr =
        write_with([&](Layer3BitWriter& w) { return write_scalefactors_mpeg2(w, s, 1, is_start); });
    const auto slen = mpeg2_lengths(wr.compress, true);
    // The field lengths the rate control asks for are those written.
    const std::array<int32_t, 3> asked = intensity_slen_mpeg2(record_of(pos), is_start);
    // The query gets a fresh record made from pos, because the write has already replaced the
    // markers in s. Bands 0, 7 and 14 are the first of each group and stand for its length.
    EXPECT_EQ(asked, (std::array<int32_t, 3>{slen[0], slen[7], slen[14]})) << "trial " << trial;
    const auto got = read_back(wr, slen);
    for (int sfb = 0; sfb < 21; ++sfb) {
      // For a group of length 0 this is 0, so a marker there is met by the 0 that read_back
      // returns. A real 0 at or above the start would look illegal in the same way, which is why
      // it needs at least one bit.
      const int32_t illegal = (1 << slen[sfb]) - 1;
      if (pos[sfb] >= 999) {
        EXPECT_EQ(got[sfb], illegal) << "trial " << trial << " band " << sfb;
      } else {
        EXPECT_EQ(got[sfb], pos[sfb]) << "trial " << trial << " band " << sfb;
        if (sfb >= is_start) {
          EXPECT_NE(got[sfb], illegal) << "trial " << trial << " band " << sfb;
        }
      }
      EXPECT_EQ(s.long_sf[sfb], got[sfb]);
    }
  }
}

}  // namespace
}  // namespace velqa::layer3
