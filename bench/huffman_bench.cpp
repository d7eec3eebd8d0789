// Layer III Huffman bit counting: choose_huffman on typical granules (one
// channel, 44100 Hz bands, 418 coded lines), against pricing the same
// regions with region_bits per candidate table, and the writer. One
// iteration is one granule of one channel.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "layer3/huffman.h"

namespace {

using namespace velqa::layer3;

// Quantized magnitudes falling off with frequency, as from a music granule
// near 128 kbit/s: largest values of a few dozen in the lowest bands, a
// count1 tail, zeros above about line 360.
struct Granule {
  std::array<int32_t, 576> q{};
  std::array<uint8_t, 576> sign{};
  std::array<int32_t, 21> band_max{};
};

std::vector<Granule> typical_granules(const BandTables& bands, int count) {
  std::mt19937 rng(576);
  std::uniform_real_distribution<double> u(1e-9, 1.0);
  std::vector<Granule> out(count);
  for (Granule& g : out) {
    for (int i = 0; i < bands.band_start[21]; ++i) {
      const double scale = 12.0 * std::exp(-i / 45.0) + (i < 360 ? 0.35 : 0.0);
      g.q[i] = static_cast<int32_t>(std::floor(-scale * std::log(u(rng))));
      g.sign[i] = static_cast<uint8_t>(rng() & 1);
    }
    for (int sfb = 0; sfb < 21; ++sfb) {
      for (int i = bands.band_start[sfb]; i < bands.band_start[sfb + 1]; ++i) {
        g.band_max[sfb] = std::max(g.band_max[sfb], g.q[i]);
      }
    }
  }
  return out;
}

BandTables bands_44100() {
  velqa::common::StreamParams p;
  p.id = 1;
  p.sampling_frequency = 0;
  BandTables bands;
  band_tables_setup(bands, p);
  return bands;
}

void BM_ChooseHuffman(benchmark::State& state) {
  const BandTables bands = bands_44100();
  const auto granules = typical_granules(bands, 64);
  HuffmanState huffman;
  size_t k = 0;
  for (auto _ : state) {
    const Granule& g = granules[k++ & 63];
    benchmark::DoNotOptimize(choose_huffman(huffman, bands, g.band_max, g.q, 21, 0));
  }
}
BENCHMARK(BM_ChooseHuffman);

// The same pricing done table by table through region_bits and count1_bits
// (the regions taken from a prior choose_huffman).
void BM_PricePerCandidateTable(benchmark::State& state) {
  const BandTables bands = bands_44100();
  const auto granules = typical_granules(bands, 64);
  std::vector<HuffmanChoice> choices;
  HuffmanState huffman;
  for (const Granule& g : granules) {
    choose_huffman(huffman, bands, g.band_max, g.q, 21, 0);
    choices.push_back(huffman.choice[0]);
  }
  size_t k = 0;
  for (auto _ : state) {
    const size_t n = k++ & 63;
    const Granule& g = granules[n];
    const HuffmanChoice& h = choices[n];
    const std::array<int32_t, 4> start = {0, bands.band_start[h.r0], bands.band_start[h.r1],
                                          h.big_end};
    int32_t bits = 0;
    for (int r = 0; r < 3; ++r) {
      int32_t m = 0;
      const int32_t first = r == 0 ? 0 : r == 1 ? h.r0 : h.r1;
      const int32_t end = r == 0 ? h.r0 : r == 1 ? h.r1 : h.big_sfb;
      for (int32_t sfb = first; sfb < end; ++sfb) m = std::max(m, g.band_max[sfb]);
      const TableCandidates& c = TABLE_CANDIDATES[huffman_candidate_row(m)];
      const std::span<const int32_t> lines(g.q.data() + start[r], 576 - start[r]);
      int32_t best = region_bits(c.tables[0], lines, start[r + 1] - start[r]);
      for (int32_t t = 1; t < c.count; ++t) {
        best = std::min(best, region_bits(c.tables[t], lines, start[r + 1] - start[r]));
      }
      bits += best;
    }
    const std::span<const int32_t> quads(g.q.data() + h.big_end, 576 - h.big_end);
    bits += std::min(count1_bits(1, quads, h.count1_quads), count1_bits(0, quads, h.count1_quads));
    benchmark::DoNotOptimize(bits);
  }
}
BENCHMARK(BM_PricePerCandidateTable);

void BM_WriteHuffman(benchmark::State& state) {
  const BandTables bands = bands_44100();
  const auto granules = typical_granules(bands, 64);
  std::vector<GranuleInfo> infos(granules.size());
  HuffmanState huffman;
  int64_t total_bits = 0;
  for (size_t n = 0; n < granules.size(); ++n) {
    const Granule& g = granules[n];
    choose_huffman(huffman, bands, g.band_max, g.q, 21, 0);
    apply_huffman_choice(infos[n], huffman, bands, 0);
    total_bits += huffman.choice[0].bits;
  }
  std::vector<uint8_t> buffer(4096);
  Layer3BitWriter w;
  size_t k = 0;
  for (auto _ : state) {
    const size_t n = k++ & 63;
    writer_reset(w, buffer.data());
    w.part2_start = 0;
    benchmark::DoNotOptimize(write_huffman(w, infos[n], granules[n].q, granules[n].sign));
    benchmark::DoNotOptimize(writer_flush(w));
  }
  state.counters["bits_per_granule"] = static_cast<double>(total_bits) / granules.size();
}
BENCHMARK(BM_WriteHuffman);

}  // namespace
