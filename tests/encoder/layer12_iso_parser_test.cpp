// Layer I and II streams read by a frame parser and decoder built from the
// standards' own tables (tests/data/layer12_alloc.csv and the analysis window,
// nothing of the coder's): every frame has its exact length, only legal
// allocations, codes and scalefactor indices (at most 62), and the stream
// decodes to the input, per allocation table (B.2a-d, the MPEG-2 table) and
// for Layer I. Where libmpg123 reads the stream it must give the same samples.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "support/encode_blocks.h"
#include "support/mpeg_decode.h"
#include "velqa/velqa.h"

namespace velqa {
namespace {

// --- The standards' tables -------------------------------------------------

struct AllocColumn {
  int nbal = 0;
  std::vector<int> levels;  // steps of allocation 1, 2, ...
};
struct AllocTable {
  std::vector<AllocColumn> subbands;  // size: sblimit
};

std::map<std::string, AllocTable> load_alloc_tables() {
  std::ifstream in(std::string(VELQA_TEST_DATA_DIR) + "/layer12_alloc.csv");
  std::map<std::string, AllocTable> tables;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string name, first, last, nbal, levels;
    std::getline(ss, name, ',');
    std::getline(ss, first, ',');
    std::getline(ss, last, ',');
    std::getline(ss, nbal, ',');
    std::getline(ss, levels);
    AllocColumn col;
    col.nbal = std::stoi(nbal);
    std::stringstream ls(levels);
    for (int v; ls >> v;) col.levels.push_back(v);
    AllocTable& t = tables[name];
    for (int sb = std::stoi(first); sb <= std::stoi(last); ++sb) t.subbands.push_back(col);
  }
  return tables;
}

const std::map<std::string, AllocTable>& alloc_tables() {
  static const std::map<std::string, AllocTable> t = load_alloc_tables();
  return t;
}

// Synthesis window D[i] = 32 C[i] (the analysis window of Table C.1).
const std::array<double, 512>& synthesis_window() {
  static const std::array<double, 512> d = [] {
    std::array<double, 512> w{};
    std::ifstream in(std::string(VELQA_TEST_DATA_DIR) + "/analysis_window.txt");
    for (double& v : w) {
      in >> v;
      v *= 32.0;
    }
    return w;
  }();
  return d;
}

// Layer II table of ISO/IEC 11172-3 Annex B (MPEG-1) by rate and bitrate
// per channel, free format included; the MPEG-2 rates have one table.
std::string layer2_table(int id, int fs, int total_kbps, bool free_format, int channels) {
  if (id == 0) return "lsf";
  const int per_channel = total_kbps / channels;
  if (fs == 48000) return (free_format || per_channel >= 56) ? "a" : "c";
  if (free_format || per_channel >= 96) return "b";
  if (per_channel >= 56) return "a";
  return fs == 44100 ? "c" : "d";
}

// --- Parser and decoder ------------------------------------------------------

struct BitReader {
  const uint8_t* data;
  size_t bits;  // readable
  size_t pos = 0;
  bool overrun = false;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos >= bits) {
        overrun = true;
        return 0;
      }
      v = (v << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1u);
      ++pos;
    }
    return v;
  }
};

struct StreamReport {
  std::vector<std::string> errors;
  size_t frames = 0;
  int max_scf_index = -1;
  std::string table;
  std::vector<std::vector<double>> pcm;  // per channel, 16-bit units
};

void add_error(StreamReport& r, size_t frame, const std::string& what) {
  if (r.errors.size() < 12) r.errors.push_back("frame " + std::to_string(frame) + ": " + what);
}

int code_bits(int levels) {
  int b = 0;
  while ((1 << b) < levels + 1) ++b;  // levels = 2^b - 1 for the ungrouped ones
  return b;
}

// One channel's polyphase synthesis (ISO/IEC 11172-3 2.4.3.2 / Figure A.2).
struct Synthesis {
  std::array<double, 1024> v{};
  void run(const std::array<double, 32>& s, std::vector<double>& out) {
    static const std::array<std::array<double, 32>, 64> n = [] {
      std::array<std::array<double, 32>, 64> m{};
      for (int i = 0; i < 64; ++i)
        for (int k = 0; k < 32; ++k)
          m[i][k] = std::cos((16 + i) * (2 * k + 1) * std::numbers::pi / 64.0);
      return m;
    }();
    for (int i = 1023; i >= 64; --i) v[i] = v[i - 64];
    for (int i = 0; i < 64; ++i) {
      double sum = 0.0;
      for (int k = 0; k < 32; ++k) sum += n[i][k] * s[k];
      v[i] = sum;
    }
    std::array<double, 512> u{};
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 32; ++j) {
        u[64 * i + j] = v[128 * i + j];
        u[64 * i + 32 + j] = v[128 * i + 96 + j];
      }
    const std::array<double, 512>& d = synthesis_window();
    for (int j = 0; j < 32; ++j) {
      double sum = 0.0;
      for (int i = 0; i < 16; ++i) sum += u[j + 32 * i] * d[j + 32 * i];
      out.push_back(32768.0 * sum);
    }
  }
};

// The fields of one frame as read.
struct FrameFields {
  bool layer1 = false;
  int channels = 2, sblimit = 0, bound = 0;
  const AllocTable* table = nullptr;  // Layer II
  int alloc[32][2] = {};
  int scf[32][2][3] = {};
  size_t protected_end = 0;  // bit position behind the CRC's protected part
  // Steps of allocation a of subband sb (0: nothing sent).
  int levels(int sb, int a) const {
    if (a == 0) return 0;
    if (layer1) return (1 << (a + 1)) - 1;
    return table->subbands[static_cast<size_t>(sb)].levels[static_cast<size_t>(a - 1)];
  }
  // Scalefactor of channel ch, subband sb for sample group gr (of 12).
  double scalefactor(int sb, int ch, int gr) const {
    return 2.0 * std::pow(2.0, -scf[sb][ch][layer1 ? 0 : gr / 4] / 3.0);
  }
};

// Allocation fields: one per subband and channel below the bound, one for
// both channels above it.
void read_allocation(BitReader& br, FrameFields& f, size_t frame, StreamReport& r) {
  for (int sb = 0; sb < f.sblimit; ++sb) {
    const int nbal = f.layer1 ? 4 : f.table->subbands[static_cast<size_t>(sb)].nbal;
    for (int ch = 0; ch < f.channels; ++ch) {
      if (sb >= f.bound && ch == 1) {
        f.alloc[sb][1] = f.alloc[sb][0];
        continue;
      }
      f.alloc[sb][ch] = static_cast<int>(br.get(nbal));
      if (f.layer1 && f.alloc[sb][ch] == 15) add_error(r, frame, "Layer I allocation 15");
    }
  }
}

// Layer II scfsi, then the scalefactors (indices checked against 62).
void read_scalefactors(BitReader& br, FrameFields& f, size_t frame, StreamReport& r) {
  int scfsi[32][2] = {};
  if (!f.layer1) {
    for (int sb = 0; sb < f.sblimit; ++sb)
      for (int ch = 0; ch < f.channels; ++ch)
        if (f.alloc[sb][ch]) scfsi[sb][ch] = static_cast<int>(br.get(2));
  }
  // The CRC protects the allocation and (Layer II) the scalefactor selection.
  f.protected_end = br.pos;
  for (int sb = 0; sb < f.sblimit; ++sb) {
    for (int ch = 0; ch < f.channels; ++ch) {
      if (!f.alloc[sb][ch]) continue;
      int* s = f.scf[sb][ch];
      const auto next = [&br] { return static_cast<int>(br.get(6)); };
      if (f.layer1) {
        s[0] = next();
      } else if (scfsi[sb][ch] == 0) {
        for (int k = 0; k < 3; ++k) s[k] = next();
      } else if (scfsi[sb][ch] == 1) {
        s[0] = s[1] = next();
        s[2] = next();
      } else if (scfsi[sb][ch] == 2) {
        s[0] = s[1] = s[2] = next();
      } else {
        s[0] = next();
        s[1] = s[2] = next();
      }
      for (int k = 0; k < (f.layer1 ? 1 : 3); ++k) {
        r.max_scf_index = std::max(r.max_scf_index, s[k]);
        if (s[k] > 62) add_error(r, frame, "scalefactor index " + std::to_string(s[k]));
      }
    }
  }
}

// Subband samples of one frame, [slot][channel][subband]: Layer I 12
// samples per subband, Layer II 12 groups of 3 (grouped codes for 3, 5 and
// 9 steps); above the bound the second channel takes the first one's codes
// with its own scalefactors.
using FrameSamples = std::vector<std::array<std::array<double, 32>, 2>>;
FrameSamples read_samples(BitReader& br, const FrameFields& f, size_t frame, StreamReport& r) {
  const int per_group = f.layer1 ? 1 : 3;
  FrameSamples out(static_cast<size_t>(12 * per_group));
  for (auto& slot : out)
    for (auto& ch : slot) ch.fill(0.0);
  for (int gr = 0; gr < 12; ++gr) {
    for (int sb = 0; sb < f.sblimit; ++sb) {
      const auto s = static_cast<size_t>(sb);
      for (int ch = 0; ch < f.channels; ++ch) {
        const int n = f.levels(sb, f.alloc[sb][ch]);
        if (n == 0) continue;
        if (sb >= f.bound && ch == 1) {
          for (int k = 0; k < per_group; ++k) {
            auto& slot = out[static_cast<size_t>(gr * per_group + k)];
            slot[1][s] = slot[0][s] / f.scalefactor(sb, 0, gr) * f.scalefactor(sb, 1, gr);
          }
          continue;
        }
        std::array<int, 3> codes{};
        if (!f.layer1 && (n == 3 || n == 5 || n == 9)) {
          int c = static_cast<int>(br.get(n == 3 ? 5 : (n == 5 ? 7 : 10)));
          if (c >= n * n * n) add_error(r, frame, "grouped code out of range");
          for (int& code : codes) {
            code = c % n;
            c /= n;
          }
        } else {
          const int bits = code_bits(n);
          for (int k = 0; k < per_group; ++k) {
            codes[static_cast<size_t>(k)] = static_cast<int>(br.get(bits));
            if (codes[static_cast<size_t>(k)] == (1 << bits) - 1)
              add_error(r, frame, "sample code of all ones");
          }
        }
        for (int k = 0; k < per_group; ++k) {
          const double x = (2.0 * codes[static_cast<size_t>(k)] + 1.0 - n) / n;
          out[static_cast<size_t>(gr * per_group + k)][static_cast<size_t>(ch)][s] =
              x * f.scalefactor(sb, ch, gr);
        }
      }
    }
  }
  return out;
}

// Parses and decodes the frame whose header is `h` at `p` (length `bytes`).
void decode_frame(const uint8_t* p, int bytes, const test::FrameHeader& h, const std::string& table,
                  size_t frame, StreamReport& r, std::array<Synthesis, 2>& synth) {
  FrameFields f;
  f.channels = h.mode == 3 ? 1 : 2;
  f.layer1 = h.layer == 1;
  if (!f.layer1) f.table = &alloc_tables().at(table);
  f.sblimit = f.layer1 ? 32 : static_cast<int>(f.table->subbands.size());
  f.bound = h.mode == 1 ? std::min(4 * h.mode_extension + 4, f.sblimit) : f.sblimit;
  BitReader br{p, static_cast<size_t>(bytes) * 8};
  br.get(32);
  if (h.protection_bit == 0) br.get(16);
  read_allocation(br, f, frame, r);
  read_scalefactors(br, f, frame, r);
  if (h.protection_bit == 0 && !test::frame_crc_matches(p, f.protected_end - 48))
    add_error(r, frame, "CRC does not match");
  const FrameSamples out = read_samples(br, f, frame, r);
  if (br.overrun) add_error(r, frame, "the coded data run past the end of the frame");
  for (const auto& slot : out)
    for (int ch = 0; ch < f.channels; ++ch)
      synth[static_cast<size_t>(ch)].run(slot[static_cast<size_t>(ch)],
                                         r.pcm[static_cast<size_t>(ch)]);
}

// Walks the stream: every frame at exactly the length its header gives
// (free format: at `free_kbps`), each one parsed and decoded.
StreamReport read_stream(const std::vector<uint8_t>& s, int free_kbps) {
  StreamReport r;
  std::array<Synthesis, 2> synth;
  size_t pos = 0;
  while (pos < s.size()) {
    test::FrameHeader h;
    if (s.size() - pos < 4 || !test::parse_frame_header(s.data() + pos, h) ||
        (h.layer != 1 && h.layer != 2) || h.sampling_frequency == 3 || h.bitrate_index == 15) {
      add_error(r, r.frames, "no valid header at byte " + std::to_string(pos));
      break;
    }
    const int fs = test::header_sample_rate(h);
    const bool free_format = h.bitrate_index == 0;
    const int kbps = free_format ? free_kbps : test::header_kbps(h);
    const int bytes =
        h.layer == 1 ? (12000 * kbps / fs + h.padding) * 4 : 144000 * kbps / fs + h.padding;
    const int channels = h.mode == 3 ? 1 : 2;
    if (r.frames == 0) {
      r.pcm.assign(static_cast<size_t>(channels), {});
      r.table = h.layer == 1 ? "layer1" : layer2_table(h.id, fs, kbps, free_format, channels);
    }
    if (pos + static_cast<size_t>(bytes) > s.size()) {
      add_error(r, r.frames, "frame cut short");
      break;
    }
    decode_frame(s.data() + pos, bytes, h, r.table, r.frames, r, synth);
    ++r.frames;
    pos += static_cast<size_t>(bytes);
  }
  return r;
}

// --- Streams -------------------------------------------------------------------

struct IsoCase {
  const char* name;
  int layer, rate, mode, bitrate;  // bitrate per channel, as requested
  const char* table;               // the table the standard applies
  int free_kbps;                   // total of a free-format stream, else 0
  double min_snr_db;               // against the input (intensity stereo and the
                                   // lowest bitrates lose more)
};
void PrintTo(const IsoCase& t, std::ostream* os) { *os << t.name; }

// clang-format off
const IsoCase CASES[] = {
  {"b2a_44k_stereo_64",   2, 44100, 0,  64, "a",      0, 25.0},
  {"b2a_48k_mono_64",     2, 48000, 3,  64, "a",      0, 25.0},
  {"b2a_32k_joint_56",    2, 32000, 1,  56, "a",      0, 25.0},
  {"b2a_48k_free_mono_9", 2, 48000, 3,   9, "a",      9,  4.0},
  {"b2b_44k_stereo_96",   2, 44100, 0,  96, "b",      0, 25.0},
  {"b2b_32k_mono_128",    2, 32000, 3, 128, "b",      0, 25.0},
  {"b2b_44k_dual_112",    2, 44100, 2, 112, "b",      0, 25.0},
  {"b2b_44k_free_mono_256", 2, 44100, 3, 256, "b",  256, 25.0},
  {"b2b_32k_free_joint_100", 2, 32000, 1, 100, "b", 200, 25.0},
  {"b2c_44k_stereo_32",   2, 44100, 0,  32, "c",      0, 25.0},
  {"b2c_48k_mono_48",     2, 48000, 3,  48, "c",      0, 25.0},
  {"b2c_48k_joint_48",    2, 48000, 1,  48, "c",      0, 25.0},
  {"b2d_32k_stereo_48",   2, 32000, 0,  48, "d",      0, 25.0},
  {"b2d_32k_mono_32",     2, 32000, 3,  32, "d",      0, 25.0},
  {"lsf_22k_joint_48",    2, 22050, 1,  48, "lsf",    0, 17.0},
  {"lsf_16k_mono_32",     2, 16000, 3,  32, "lsf",    0, 25.0},
  {"lsf_24k_dual_40",     2, 24000, 2,  40, "lsf",    0, 25.0},
  {"l1_44k_joint_192",    1, 44100, 1, 192, "layer1", 0, 25.0},
  {"l1_48k_mono_128",     1, 48000, 3, 128, "layer1", 0, 25.0},
  {"l1_32k_dual_96",      1, 32000, 2,  96, "layer1", 0, 25.0},
  {"l1_16k_stereo_48",    1, 16000, 0,  48, "layer1", 0, 25.0},
  {"l1_22k_free_mono_16", 1, 22050, 3,  16, "layer1", 16, 6.0},
};
// clang-format on

// Two tones per channel (different on the right) and a little noise: the
// lowest tone lies in subband 0 at every rate, the highest within the coded
// band of the smallest table (8 subbands at 32 kHz: 4 kHz). It starts after
// a silence that ends inside a frame, so that some coded subband has a
// silent part (the scalefactor of silence).
std::vector<double> make_input(int rate, int channels, size_t frames) {
  std::vector<double> x(frames * static_cast<size_t>(channels));
  uint32_t lcg = 777u;
  const size_t onset = static_cast<size_t>(rate / 8) + 700;
  for (size_t i = onset; i < frames; ++i) {
    for (int ch = 0; ch < channels; ++ch) {
      lcg = lcg * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * 200.0;
      const double f1 = ch ? 220.0 : 330.0;
      const double f2 = ch ? 2500.0 : 1700.0;
      const double t = static_cast<double>(i) / rate;
      x[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)] =
          9000.0 * std::sin(2 * std::numbers::pi * f1 * t) +
          4000.0 * std::sin(2 * std::numbers::pi * f2 * t) + noise;
    }
  }
  return x;
}

std::vector<double> channel_of(const std::vector<double>& x, int channels, int ch) {
  std::vector<double> out;
  for (size_t i = static_cast<size_t>(ch); i < x.size(); i += static_cast<size_t>(channels))
    out.push_back(x[i]);
  return out;
}

// Encodes the case's stream (with `crc` and `quality` set), reads it and
// checks it against the input and libmpg123.
void check_stream(const IsoCase& t, int32_t crc, int32_t quality) {
  const int channels = t.mode == 3 ? 1 : 2;
  EncodeConfig c;
  c.layer = t.layer;
  c.sample_rate = t.rate;
  c.mode = t.mode;
  c.bitrate = t.bitrate;
  c.crc = crc;
  c.quality = quality;
  Encoder enc;
  const int32_t need = encoder_init(enc, c, 0, 0, 0);
  ASSERT_GT(need, 0);
  const std::vector<double> input = make_input(t.rate, channels, static_cast<size_t>(t.rate));
  std::vector<uint8_t> bytes;
  for (double v : input) {
    const auto s = static_cast<int16_t>(std::lround(v));
    bytes.push_back(static_cast<uint8_t>(s));
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  const std::vector<uint8_t> stream = test::encode_blocks(enc, need, bytes);
  const StreamReport r = read_stream(stream, t.free_kbps);
  std::string errors;
  for (const std::string& e : r.errors) errors += e + "\n";
  ASSERT_TRUE(r.errors.empty()) << errors;
  EXPECT_EQ(r.table, t.table);
  EXPECT_LE(r.max_scf_index, 62);
  ASSERT_EQ(r.pcm.size(), static_cast<size_t>(channels));
  ASSERT_GT(r.frames, 10u);

  for (int ch = 0; ch < channels; ++ch) {
    // Skip the first and last 2000 samples (start-up and the unfinished end).
    std::vector<double> ref = channel_of(input, channels, ch);
    ref = std::vector<double>(ref.begin() + 2000, ref.end() - 2000);
    std::vector<double> dec(r.pcm[static_cast<size_t>(ch)].begin() + 2000,
                            r.pcm[static_cast<size_t>(ch)].end());
    int delay = 0;
    const double snr = test::best_snr_db(ref, dec, 1200, &delay);
    std::printf("  %s channel %d: table %s, SNR %.1f dB at delay %d\n", t.name, ch, r.table.c_str(),
                snr, delay);
    EXPECT_GT(snr, t.min_snr_db) << "channel " << ch;
  }

  // libmpg123 reads every stream but free format: it must give the same samples.
  if (t.free_kbps == 0) {
    const test::DecodedStream d = test::decode_mpeg(stream);
    ASSERT_TRUE(d.ok) << d.log;
    ASSERT_EQ(d.channels, channels);
    const size_t n = std::min(d.samples_per_channel(), r.pcm[0].size());
    ASSERT_GT(n, static_cast<size_t>(t.rate / 2));
    double worst = 0.0;
    for (int ch = 0; ch < channels; ++ch) {
      for (size_t i = 0; i < n; ++i) {
        const double ours =
            std::clamp(std::round(r.pcm[static_cast<size_t>(ch)][i]), -32768.0, 32767.0);
        worst = std::max(
            worst,
            std::fabs(ours - d.pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)]));
      }
    }
    EXPECT_LE(worst, 2.0) << "largest difference to libmpg123, in 16-bit steps";
  }
}

class IsoFrameParser : public ::testing::TestWithParam<IsoCase> {};

TEST_P(IsoFrameParser, EveryFrameIsLegalAndTheStreamDecodesToTheInput) {
  check_stream(GetParam(), 0, 0);
}

// Protected frames: each one's CRC matches, and the frame still holds its
// coded data with the 16 bits taken out of its budget (both coders).
TEST_P(IsoFrameParser, ProtectedFramesCarryTheirCrc) {
  for (const int32_t quality : {0, 1}) {
    SCOPED_TRACE(quality ? "quality coder" : "reference coder");
    check_stream(GetParam(), 1, quality);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTableAndLayerOne, IsoFrameParser, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<IsoCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velqa
