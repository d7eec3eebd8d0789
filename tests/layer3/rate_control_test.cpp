// Rate control: targets, silence, scalefactor range rules, empty channels, and
// whole granules (a sine, noise, a mix) at several budgets, checked against
// the exact Huffman count, the decoder's view of the steps and the limits of
// the scalefactor fields.
#include "layer3/rate_control.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>

#include "layer3/granule_analysis.h"
#include "layer3/kernel_set_param.h"
#include "layer3/layer3_kernels.h"

namespace velqa::layer3 {

// Kernel sets by name in test messages (the parameters are pointers to them).
namespace {

enum class Signal { kSine, kNoise, kMix };

const char* signal_name(Signal s) {
  return s == Signal::kSine ? "sine" : s == Signal::kNoise ? "noise" : "mix";
}

// A granule spectrum in 16-bit PCM units: a windowed sine line, tilted noise,
// or harmonics over noise. `variant` changes the phase and the noise.
void make_spectrum(ChannelSpectrum& x, Signal s, int32_t lines, uint32_t variant, float level) {
  std::mt19937 rng(variant);
  std::normal_distribution<float> g(0.0f, 1.0f);
  x.fill(0.0f);
  for (int32_t i = 0; i < lines; ++i) {
    const float tilt = level / (1.0f + static_cast<float>(i) / 24.0f);
    if (s != Signal::kSine) x[i] += g(rng) * tilt * (s == Signal::kMix ? 0.2f : 1.0f);
  }
  auto line = [&](int32_t k, float a) {
    const float lobe[5] = {0.02f, 0.3f, 1.0f, -0.3f, 0.02f};
    for (int32_t j = -2; j <= 2; ++j) {
      if (k + j >= 0 && k + j < lines) x[k + j] += a * lobe[j + 2];
    }
  };
  if (s == Signal::kSine) line(17 + static_cast<int32_t>(variant % 5), 40.0f * level);
  if (s == Signal::kMix) {
    for (int32_t h = 1; h * 23 < lines; ++h)
      line(h * 23 + static_cast<int32_t>(variant % 3), 8.0f * level / h);
  }
}

// A model result shaped like the spectrum: energy per band and a threshold
// 6 to 24 dB below it.
analysis::Layer3Masking make_masking(const QuantizerState& q, const ChannelSpectrum& x) {
  analysis::Layer3Masking m;
  for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
    float e = 1.0f;
    for (int32_t i = q.setup.bands.band_start[sfb]; i < q.setup.bands.band_start[sfb + 1]; ++i)
      e += x[i] * x[i];
    m.band[sfb] = {e, e * std::pow(10.0f, -0.6f - 0.3f * static_cast<float>(sfb % 7))};
  }
  return m;
}

QuantizerState call_state(int32_t id, int32_t coded, int32_t stereo, int32_t joint, int32_t nch) {
  QuantizerState q;
  quantizer_setup(q, coded, stereo, joint, id, 0);
  q.scratch.call_channels = nch;
  q.scratch.call_nsfb = {q.setup.nsfb[0], nch == 2 ? q.setup.nsfb[1] : 0};
  return q;
}

TEST(RateControl, TargetsOfTheFirstMonoGranule) {
  QuantizerState q = call_state(1, 418, 418, 0, 1);
  q.history.bias = 0;
  set_targets(q, -1370, 674, 674);
  EXPECT_EQ(q.scratch.floor_bits, 0);
  EXPECT_EQ(q.scratch.ceiling, 674);
  EXPECT_EQ(q.scratch.low_target, 316);
  EXPECT_EQ(q.scratch.high_target, 653);
  EXPECT_EQ(q.scratch.bit_target, 632);
  q.history.bias = -100;
  set_targets(q, -1370, 674, 674);
  EXPECT_EQ(q.scratch.bit_target, 732);
  EXPECT_EQ(q.scratch.low_target, 416);
  EXPECT_EQ(q.scratch.high_target, 753);
  q.history.bias = 500;  // limited to half the mean, not to low_target
  set_targets(q, 400, 674, 674);
  EXPECT_EQ(q.history.bias, 316);
  EXPECT_EQ(q.scratch.bit_target, 316);
  EXPECT_EQ(q.scratch.low_target, 400 - 316);
}

TEST(RateControl, QuietGranuleCodesNothing) {
  QuantizerState q;
  quantizer_setup(q, 418, 418, 0, 1, 0);
  ChannelSpectrum x{};
  x[30] = 4.3f;  // |x|^(3/4) = 2.98, below 3.0
  x[31] = -4.0f;
  analysis::Layer3Masking m = make_masking(q, x);
  ScalefactorRecord record;
  record.long_sf.fill(5);
  GranuleInfo gi;
  gi.global_gain = 200;
  gi.write_flag = 1;
  gi.scalefac_compress = 9;
  SignBytes signs;
  code_granule(q, &x, &m, 0, 1, 0, 700, 1000, &record, &gi, &signs, 0);
  EXPECT_EQ(gi.global_gain, 0);
  EXPECT_EQ(gi.data_bits, 0);
  EXPECT_EQ(gi.write_flag, 0);
  EXPECT_EQ(gi.big_values, 0);
  EXPECT_EQ(gi.scalefac_compress, 0);
  EXPECT_EQ(gi.count1table_select, 1);
  for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) EXPECT_EQ(record.long_sf[sfb], 0);
  EXPECT_EQ(q.history.coded_granules, 0);
  EXPECT_EQ(q.history.saved_step[0][5], 35);
  EXPECT_EQ(q.history.saved_bias[0], -100);
}

struct RangeCase {
  const char* name;
  int32_t id;
  int32_t band, value;  // one band set to value, the others as below
  bool pretab_floor;    // bands 11..20 at twice their PRETAB (else 0)
  int32_t scale, pre;
  int32_t sent;  // transmitted value of `band`
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeRule : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeRule, ScaleAndPreflag) {
  const RangeCase& c = GetParam();
  QuantizerState q = call_state(c.id, 418, 418, 0, 1);
  for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
    q.scratch.scalefactors[0][sfb] = c.pretab_floor ? 2 * PRETAB[sfb] : 0;
    q.scratch.band_max[0][sfb] = 1;
  }
  q.scratch.scalefactors[0][c.band] = c.value;
  q.setup.scalefactor_range(q, 0);
  EXPECT_EQ(q.scratch.scalefac_scale[0], c.scale);
  EXPECT_EQ(q.scratch.preflag[0], c.pre);
  ScalefactorRecord record;
  finalize_scalefactors(q, &record);
  EXPECT_EQ(record.long_sf[c.band], c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeRule,
    testing::Values(RangeCase{"Mpeg1Forty", 1, 3, 40, false, 1, 0, 10},
                    RangeCase{"Mpeg1Seventy", 1, 3, 70, false, 1, 0, 15},
                    RangeCase{"Mpeg1Preflag", 1, 12, 16, true, 0, 1, 7},
                    RangeCase{"Mpeg1PreflagBlockedByALowBand", 1, 12, 16, false, 0, 0, 7},
                    RangeCase{"Mpeg1AbovePreLimit", 1, 12, 18, true, 1, 0, 4},
                    RangeCase{"Mpeg1ScaleBlocksPreflagBelowFourTimesPretab", 1, 17, 40, true, 1, 0,
                              7},
                    RangeCase{"Mpeg2Sixteen", 0, 12, 16, true, 1, 0, 4},
                    RangeCase{"Mpeg2Forty", 0, 3, 40, false, 1, 0, 10},
                    RangeCase{"Mpeg2Small", 0, 12, 15, true, 0, 0, 7}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(RateControl, EmptyChannelGetsItsZeroSteps) {
  QuantizerState q = call_state(1, 418, 418, 0, 1);
  for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
    q.scratch.band_max[0][sfb] = 0;
    q.scratch.zero_step[0][sfb] = sfb % 4 == 0 ? 0 : 30 + sfb;
    q.history.step[0][sfb] = 12;
    q.scratch.scalefactors[0][sfb] = 9;
  }
  EXPECT_EQ(derive_scalefactors(q), 100);
  for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
    EXPECT_EQ(q.history.step[0][sfb], q.scratch.zero_step[0][sfb]);
    EXPECT_EQ(q.scratch.scalefactors[0][sfb], 0);
  }
  EXPECT_EQ(q.scratch.base_step[0], 49);
  EXPECT_EQ(q.scratch.preflag[0], 0);
}

TEST(RateControl, DeriveScalefactorsKeepsEvenStepDistances) {
  QuantizerState q = call_state(1, 418, 418, 0, 1);
  for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
    q.scratch.band_max[0][sfb] = sfb == 7 || sfb == 11 ? 0 : 3;  // band 11 at 0 blocks preflag
    q.scratch.zero_step[0][sfb] = 90;
    q.history.step[0][sfb] = sfb <= 10 ? 40 - sfb : 24;
  }
  EXPECT_EQ(derive_scalefactors(q), 40);
  EXPECT_EQ(q.scratch.base_step[0], 40);
  EXPECT_EQ(q.scratch.scalefac_scale[0], 0);
  EXPECT_EQ(q.scratch.scalefactors[0][3], 2);  // 3 with its lowest bit cleared
  EXPECT_EQ(q.history.step[0][3], 38);
  EXPECT_EQ(q.scratch.scalefactors[0][7], 0);  // a band quantized to zero
  EXPECT_EQ(q.history.step[0][7], 40);
  EXPECT_EQ(q.scratch.preflag[0], 0);
  EXPECT_EQ(q.scratch.scalefactors[0][11], 0);
  EXPECT_EQ(q.scratch.scalefactors[0][20], 14);  // 16 limited to 15, then made even
  EXPECT_EQ(q.history.step[0][20], 26);
}

TEST(RateControl, IllegalPositionsMarkTheEmptyTopOfTheStereoRegion) {
  for (int32_t id : {1, 0}) {
    QuantizerState q = call_state(id, id ? 418 : 522, id ? 72 : 96, 1, 2);
    const int32_t is = q.setup.is_start_sfb;
    for (int32_t sfb = 0; sfb < is; ++sfb) {
      q.scratch.band_max[1][sfb] = sfb < 4 ? 2 : 0;
      q.scratch.scalefactors[1][sfb] = 0;
    }
    q.scratch.band_max[1][1] = 0;
    q.scratch.scalefactors[1][is] = 5;  // an intensity position: left alone
    std::array<ScalefactorRecord, 2> records;
    finalize_scalefactors(q, records.data());
    for (int32_t sfb = 4; sfb < is; ++sfb) EXPECT_EQ(records[1].long_sf[sfb], id ? 7 : 999);
    EXPECT_EQ(records[1].long_sf[1], 0);  // below the last non-zero band
    EXPECT_EQ(records[1].long_sf[is], 5);
  }
}

// MPEG-2 joint stereo: with the second channel empty at the top of its stereo
// region, that band carries a single magnitude 1 at its first line, so that
// decoders start the intensity region at is_start_sfb; an otherwise empty
// second channel sends it with base step 0 (global_gain 142). MPEG-1 keeps
// its illegal positions (7), which decoders honour. The mark is sent even
// when the first channel alone would fill the ceiling: the steps are raised
// until both fit.
TEST(RateControl, Mpeg2JointMarksTheEmptyTopOfTheStereoRegion) {
  struct MarkCase {
    int32_t id, coded, stereo, max_bits;
    bool right_low;  // the second channel holds a sine in a low band
    bool mark;
  };
  for (const MarkCase& mc :
       {MarkCase{0, 522, 96, 1500, false, true}, MarkCase{0, 522, 96, 1500, true, true},
        MarkCase{0, 522, 96, 60, false, true}, MarkCase{0, 522, 96, 60, true, true},
        MarkCase{1, 418, 72, 1500, false, false}}) {
    SCOPED_TRACE(testing::Message() << "id " << mc.id << " ceiling " << mc.max_bits
                                    << (mc.right_low ? " low sine in channel 1" : ""));
    QuantizerState q;
    quantizer_setup(q, mc.coded, mc.stereo, 1, mc.id, 0);
    const int32_t is = q.setup.is_start_sfb;
    const int32_t top_line = q.setup.bands.band_start[is - 1];
    std::array<ChannelSpectrum, 2> x{};
    make_spectrum(x[0], Signal::kSine, mc.stereo, 3, 3000.0f);
    if (mc.right_low) x[1][3] = 2000.0f;
    std::array<analysis::Layer3Masking, 2> m{make_masking(q, x[0]), make_masking(q, x[1])};
    std::array<GranuleInfo, 2> gi{};
    std::array<ScalefactorRecord, 2> rec{};
    code_granule(q, x.data(), m.data(), 0, 2, 0, 700, mc.max_bits, rec.data(), gi.data(),
                 &q.scratch.sign_bytes[0], 0);
    EXPECT_LE(gi[0].data_bits + gi[1].data_bits, mc.max_bits);
    HuffmanState h;
    EXPECT_EQ(choose_huffman(h, q.setup.bands, q.scratch.band_max[1], q.scratch.quantized[1],
                             q.scratch.call_nsfb[1], 1),
              gi[1].data_bits);
    EXPECT_EQ(q.scratch.quantized[1][top_line], mc.mark ? 1 : 0);
    for (int32_t i = top_line + 1; i < GRANULE_LINES; ++i)
      ASSERT_EQ(q.scratch.quantized[1][i], 0) << i;
    if (mc.mark) {
      for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) EXPECT_LT(rec[1].long_sf[sfb], 999) << sfb;
      // The largest field value the group's length allows: no extra bits.
      const std::array<int32_t, 3> slen = intensity_slen_mpeg2(rec[1], is);
      EXPECT_EQ(rec[1].long_sf[is - 1], (1 << slen[(is - 1) / 7]) - 1);
      if (mc.right_low) {
        EXPECT_GT(gi[1].data_bits, 0);
      } else {
        EXPECT_EQ(gi[1].global_gain, 142);
      }
    } else {
      EXPECT_EQ(rec[1].long_sf[is - 1], mc.id ? 7 : 999);
    }
  }
}

// Decoder's step of a band from the side information and the record.
int32_t decoded_step(const GranuleInfo& gi, const ScalefactorRecord& r, int32_t sfb) {
  const int32_t shift = gi.scalefac_scale ? 2 : 1;
  return gi.global_gain - 142 - ((r.long_sf[sfb] + gi.preflag * PRETAB[sfb]) << shift);
}

struct StreamCase {
  const char* name;
  int32_t id, coded, stereo, joint, nch;
  int32_t channels;  // of the stream
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

void check_granule(const StreamCase& sc, QuantizerState& q, const std::array<GranuleInfo, 2>& gi,
                   const std::array<ScalefactorRecord, 2>& rec, int32_t max_bits) {
  int32_t total = 0;
  int32_t smallest_base = 999;
  for (int32_t c = 0; c < sc.nch; ++c) {
    total += gi[c].data_bits;
    // A second channel that carries nothing but the MPEG-2 joint-stereo mark
    // is sent at base step 0 after the search, which had given it up.
    int32_t coded_bands = 0;
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb)
      coded_bands += q.scratch.band_max[c][sfb] > 0;
    const bool mark_only = sc.id == 0 && sc.joint && c == 1 && coded_bands == 1 &&
                           q.scratch.band_max[c][q.setup.is_start_sfb - 1] == 1 &&
                           q.scratch.base_step[c] == 0;
    if (!mark_only) smallest_base = std::min(smallest_base, q.scratch.base_step[c]);
    EXPECT_EQ(gi[c].write_flag, (c == 1 && sc.joint) || gi[c].data_bits != 0 ? 1 : 0);
    EXPECT_LE(gi[c].global_gain, 255);
    EXPECT_GE(gi[c].global_gain, 0);
    if (q.scratch.call_nsfb[c] > 0) {
      EXPECT_EQ(gi[c].global_gain, q.scratch.base_step[c] + 142);
    }
    if (sc.id == 0) {
      EXPECT_EQ(gi[c].preflag, 0);
    }
    // The count is exact: recount the final quantization.
    HuffmanState h;
    EXPECT_EQ(choose_huffman(h, q.setup.bands, q.scratch.band_max[c], q.scratch.quantized[c],
                             q.scratch.call_nsfb[c], c),
              gi[c].data_bits);
    for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
      const int32_t v = rec[c].long_sf[sfb];
      const bool marker = c == 1 && sc.joint && v == 999;
      EXPECT_TRUE(marker || (v >= 0 && v <= (sfb < 11 ? 15 : 7))) << sfb << ": " << v;
    }
    // The decoder reconstructs each non-zero band with the step it was quantized at.
    {
      for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
        if (q.scratch.band_max[c][sfb] == 0) continue;
        std::array<int32_t, GRANULE_LINES> requant{};
        const int32_t start = q.setup.bands.band_start[sfb];
        const int32_t width = q.setup.bands.band_width[sfb];
        // MPEG-2 joint stereo: an empty top band of the second channel's
        // stereo region carries a single magnitude 1 at its first line, sent
        // at a step below the channel's base step.
        if (sc.id == 0 && sc.joint && c == 1 && sfb == q.setup.is_start_sfb - 1) {
          quantize_lines(q.scratch.xr34[c].data() + start, requant.data(), width,
                         q.setup.tables->STEP_INV34[q.history.step[c][sfb]]);
          if (std::all_of(requant.begin(), requant.end(), [](int32_t v) { return v == 0; })) {
            for (int32_t i = 0; i < width; ++i) {
              ASSERT_EQ(q.scratch.quantized[c][start + i], i == 0 ? 1 : 0);
            }
            EXPECT_LE(decoded_step(gi[c], rec[c], sfb), q.scratch.base_step[c]);
            continue;
          }
        }
        const int32_t k = decoded_step(gi[c], rec[c], sfb);
        ASSERT_GE(k, 0);
        quantize_lines(q.scratch.xr34[c].data() + start, requant.data(), width,
                       q.setup.tables->STEP_INV34[k]);
        for (int32_t i = 0; i < width; ++i) {
          ASSERT_EQ(requant[i], q.scratch.quantized[c][start + i]) << "band " << sfb;
        }
      }
    }
    for (int32_t i = 0; i < GRANULE_LINES; ++i)
      ASSERT_LE(q.scratch.quantized[c][i], MAX_CODABLE_MAGNITUDE);
  }
  if (smallest_base < 100) {
    EXPECT_LE(total, max_bits);
  }
}

class WholeGranules : public testing::TestWithParam<StreamCase> {};

// Several granules per signal and budget (the state learns across them).
TEST_P(WholeGranules, StayWithinTheCeilingWithExactCountsAndValidFields) {
  const StreamCase& sc = GetParam();
  struct Budget {
    int32_t min_bits, mean_bits, max_bits;
  };
  const Budget budgets[] = {{0, 300, 400},      {-1000, 700, 700}, {0, 1500, 2500},
                            {1200, 2000, 3000}, {0, 150, 150},     {-500, 60, 30}};
  for (Signal s : {Signal::kSine, Signal::kNoise, Signal::kMix}) {
    for (float level : {30.0f, 3000.0f, 300000.0f, 3e7f}) {
      QuantizerState q;
      quantizer_setup(q, sc.coded, sc.stereo, sc.joint, sc.id, 0);
      uint32_t variant = 11;
      for (const Budget& b : budgets) {
        for (int32_t granule = 0; granule < 3; ++granule, ++variant) {
          SCOPED_TRACE(testing::Message()
                       << signal_name(s) << " level " << level << " budget " << b.mean_bits
                       << " granule " << granule << " seed " << variant);
          std::array<ChannelSpectrum, 2> x{};
          std::array<analysis::Layer3Masking, 2> m{};
          for (int32_t c = 0; c < 2; ++c) {
            make_spectrum(x[c], s, sc.coded, variant * 2 + c, level * (c ? 0.7f : 1.0f));
            m[c] = make_masking(q, x[c]);
          }
          std::array<GranuleInfo, 2> gi{};
          std::array<ScalefactorRecord, 2> rec{};
          for (int32_t c0 = 0; c0 < sc.channels; c0 += sc.nch) {
            code_granule(q, &x[c0], &m[c0], c0, sc.nch, b.min_bits, b.mean_bits, b.max_bits,
                         &rec[c0], &gi[c0], &q.scratch.sign_bytes[c0], sc.joint ? granule % 2 : 0);
            if (sc.nch == 1) {
              std::array<GranuleInfo, 2> one{gi[c0]};
              std::array<ScalefactorRecord, 2> one_rec{rec[c0]};
              check_granule(sc, q, one, one_rec, b.max_bits);
            }
          }
          if (sc.nch == 2) check_granule(sc, q, gi, rec, b.max_bits);
        }
      }
      EXPECT_GT(q.history.coded_granules, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, WholeGranules,
                         testing::Values(StreamCase{"Mpeg1Mono", 1, 418, 418, 0, 1, 1},
                                         StreamCase{"Mpeg1Dual", 1, 418, 418, 0, 1, 2},
                                         StreamCase{"Mpeg1Stereo", 1, 418, 418, 0, 2, 2},
                                         StreamCase{"Mpeg1Joint", 1, 418, 72, 1, 2, 2},
                                         StreamCase{"Mpeg1JointWide", 1, 418, 418, 1, 2, 2},
                                         StreamCase{"Mpeg2Mono", 0, 522, 522, 0, 1, 1},
                                         StreamCase{"Mpeg2Joint", 0, 522, 96, 1, 2, 2}),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                           return std::string(info.param.name);
                         });

// A tiny ceiling right after a generous granule makes the ceiling rounds take
// big steps; the steps stop at 113, the largest that global_gain can carry.
TEST(RateControl, GlobalGainAlwaysCarriesTheBaseStep) {
  const StreamCase sc{"Mpeg1Mono", 1, 418, 418, 0, 1, 1};
  QuantizerState q;
  quantizer_setup(q, 418, 418, 0, 1, 0);
  int32_t at_limit = 0;
  for (uint32_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(testing::Message() << "granule " << n << " seed " << n);
    std::array<ChannelSpectrum, 2> x{};
    make_spectrum(x[0], Signal::kNoise, 418, n, 4e6f * static_cast<float>(n % 5 + 1));
    std::array<analysis::Layer3Masking, 2> m{};
    for (auto& b : m[0].band) b = {1e6f, 1e3f};
    std::array<GranuleInfo, 2> gi{};
    std::array<ScalefactorRecord, 2> rec{};
    const int32_t budget = n % 2 ? 20 : 3000;
    code_granule(q, &x[0], &m[0], 0, 1, 0, budget, budget, &rec[0], &gi[0],
                 &q.scratch.sign_bytes[0], 0);
    check_granule(sc, q, gi, rec, budget);
    for (int32_t sfb = 0; sfb < q.setup.nsfb[0]; ++sfb) EXPECT_LE(q.history.step[0][sfb], MAX_STEP);
    at_limit += q.scratch.base_step[0] == MAX_STEP;
  }
  EXPECT_GT(at_limit, 0);
}

TEST(RateControl, FirstGranuleSetsTheAverageNoiseAndLearnsTheBias) {
  QuantizerState q;
  quantizer_setup(q, 418, 418, 0, 1, 0);
  ChannelSpectrum x;
  make_spectrum(x, Signal::kMix, 418, 3, 1000.0f);
  const analysis::Layer3Masking m = make_masking(q, x);
  std::array<GranuleInfo, 1> gi{};
  std::array<ScalefactorRecord, 1> rec{};
  code_granule(q, &x, &m, 0, 1, 0, 1500, 2500, rec.data(), gi.data(), &q.scratch.sign_bytes[0], 0);
  EXPECT_EQ(q.history.coded_granules, 1);
  EXPECT_EQ(q.history.avg_rate, 1.0f);
  EXPECT_EQ(q.history.avg_nmr, q.scratch.granule_nmr);  // the average jumps to the first granule
  EXPECT_NE(q.history.saved_bias[0], -100);
  EXPECT_EQ(q.history.saved_bias[0], q.history.bias);
  for (int32_t sfb = 0; sfb < q.setup.nsfb[0]; ++sfb)
    EXPECT_EQ(q.history.saved_step[0][sfb], q.history.step[0][sfb]);
  EXPECT_GT(gi[0].data_bits, 0);
}

// Every kernel set's equalising search against the scalar twin on random
// states that reach every exit: noisy and quiet bands, steps at 0 and at the
// zero step, overshoots, coarse magnitudes (peaks far above 256 steps) and
// masked bands.
class EqualizeFastTwins : public testing::TestWithParam<const Layer3Kernels*> {};

TEST_P(EqualizeFastTwins, MatchTheScalarKernelBitForBit) {
  const Layer3Kernels& kernels = *GetParam();
  const Layer3Kernels& scalar = layer3_kernels(KernelSet::kScalar);
  const uint32_t seed = 20261222;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> step_of(0, MAX_STEP);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> db(-40.0f, 40.0f);
  int32_t changed = 0;
  for (int32_t trial = 0; trial < 400; ++trial) {
    QuantizerState q = call_state(1, 576, trial % 3 == 0 ? 352 : 576, 0, 1 + trial % 2);
    for (int32_t c = 0; c < 2; ++c) {
      for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
        const int32_t zero = step_of(rng);
        const int32_t kind = static_cast<int32_t>(rng() % 8);
        q.scratch.zero_step[c][sfb] = zero;
        q.history.step[c][sfb] = kind == 0 ? 0 : kind == 1 ? zero : std::min(step_of(rng), zero);
        q.scratch.band_peak34[c][sfb] = std::exp2(unit(rng) * 40.0f - 8.0f);
        q.scratch.allowed_db[c][sfb] = kind == 2 ? 100.0f : db(rng);
        noise_fast_band(q, c, sfb);
        q.scratch.noise_db[c][sfb] += db(rng) * 0.25f;
      }
    }
    q.scratch.granule_nmr = db(rng) * 0.25f;
    QuantizerState plain = q;
    const int32_t fast = kernels.equalize_fast_bands(q);
    ASSERT_EQ(fast, scalar.equalize_fast_bands(plain)) << "trial " << trial;
    changed += fast > 0;
    for (int32_t c = 0; c < 2; ++c) {
      for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb) {
        ASSERT_EQ(q.history.step[c][sfb], plain.history.step[c][sfb])
            << "trial " << trial << " band " << sfb;
        ASSERT_EQ(q.scratch.band_max[c][sfb], plain.scratch.band_max[c][sfb]) << "trial " << trial;
        ASSERT_EQ(std::bit_cast<uint32_t>(q.scratch.noise_db[c][sfb]),
                  std::bit_cast<uint32_t>(plain.scratch.noise_db[c][sfb]))
            << "trial " << trial << " band " << sfb;
      }
    }
  }
  EXPECT_GT(changed, 300);
}

INSTANTIATE_TEST_SUITE_P(Sets, EqualizeFastTwins, testing::ValuesIn(available_kernel_sets()),
                         kernel_set_name);

// The table: complete, the scalar set first, the best one last, and the
// quantizer's set-up keeps the one its flag names.
TEST(Layer3Kernels, FlagChoosesTheSet) {
  const auto sets = available_kernel_sets();
  ASSERT_FALSE(sets.empty());
  for (const Layer3Kernels* k : sets) {
    ASSERT_NE(k->name, nullptr);
    EXPECT_NE(k->equalize_fast_bands, nullptr) << k->name;
  }
  EXPECT_EQ(sets.front(), &layer3_kernels(KernelSet::kScalar));
  EXPECT_STREQ(layer3_kernels(KernelSet::kScalar).name, "scalar");
  EXPECT_EQ(&layer3_kernels(KernelSet::kBest), sets.back());
#if defined(__SSE2__)
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_STREQ(layer3_kernels(KernelSet::kBest).name, "sse2");
#else
  EXPECT_EQ(sets.size(), 1u);
#endif
  QuantizerState q;
  quantizer_setup(q, 418, 418, 0, 1, 0, KernelSet::kScalar);
  EXPECT_EQ(q.setup.kernels, &layer3_kernels(KernelSet::kScalar));
  quantizer_setup(q, 418, 418, 0, 1, 0);
  EXPECT_EQ(q.setup.kernels, &layer3_kernels(KernelSet::kBest));
}

}  // namespace
}  // namespace velqa::layer3
