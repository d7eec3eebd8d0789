#include "layer3/bitstream.h"

#include <algorithm>
#include <cassert>

namespace velqa::layer3 {

namespace {

// Stores whole bytes from the top of the pending bits until at least 24 bits
// are free.
inline void store_bytes(Layer3BitWriter& w) {
  while (w.free_bits < 24) {
    *w.write_pointer++ = static_cast<uint8_t>(w.accumulator >> (24 - w.free_bits));
    w.free_bits += 8;
  }
}

// A value written in a field of `slen` bits, saturated to the field.
inline uint32_t fit_field(int32_t value, int32_t slen) {
  const int32_t top = (1 << slen) - 1;
  return static_cast<uint32_t>(std::clamp(value, 0, top));
}

// One granule's side information. MPEG-1 has a 4-bit scalefac_compress and
// a preflag bit; MPEG-2 a 9-bit scalefac_compress and no preflag.
void put_granule(Layer3BitWriter& w, const GranuleInfo& gi, bool mpeg1) {
  writer_put(w, gi.part2_3_length, 12);
  writer_put(w, gi.big_values, 9);
  writer_put(w, gi.global_gain, 8);
  writer_put(w, gi.scalefac_compress, mpeg1 ? 4 : 9);
  writer_put(w, gi.window_switching_flag, 1);
  if (gi.window_switching_flag != 0) {
    // Switched granules: block type and mixed flag, two tables, three
    // subblock gains; the region counts are implied by the block type.
    writer_put(w, static_cast<uint32_t>(gi.block_type) & 3u, 2);
    writer_put(w, gi.mixed_block_flag, 1);
    for (int32_t r = 0; r < 2; ++r) writer_put(w, gi.table_select[r], 5);
    for (int32_t k = 0; k < 3; ++k) writer_put(w, gi.subblock_gain[k], 3);
  } else {
    for (int32_t r = 0; r < 3; ++r) writer_put(w, gi.table_select[r], 5);
    writer_put(w, gi.region0_count, 4);
    writer_put(w, gi.region1_count, 3);
  }
  if (mpeg1) writer_put(w, gi.preflag, 1);
  writer_put(w, gi.scalefac_scale, 1);
  writer_put(w, gi.count1table_select, 1);
}

// Bands of the three groups of the intensity form.
constexpr std::array<std::array<int32_t, 2>, 3> INTENSITY_GROUPS = {{{0, 6}, {7, 13}, {14, 20}}};

// One group of the intensity form: the largest real position of bands
// first..last and the largest at or above is_start_sfb (-1 when none).
struct IntensityGroup {
  int32_t max = 0;
  int32_t top = -1;
};

IntensityGroup scan_intensity_group(const ScalefactorRecord& s, int32_t first, int32_t last,
                                    int32_t is_start_sfb) {
  IntensityGroup g;
  for (int32_t sfb = first; sfb <= last; ++sfb) {
    const int32_t v = s.long_sf[sfb];
    if (v >= 999) continue;  // marker of an illegal position
    g.max = std::max(g.max, v);
    if (sfb >= is_start_sfb) g.top = std::max(g.top, v);
  }
  return g;
}

void write_group(Layer3BitWriter& w, const ScalefactorRecord& s, int32_t first, int32_t last,
                 int32_t slen) {
  for (int32_t sfb = first; sfb <= last; ++sfb)
    writer_put(w, fit_field(s.long_sf[sfb], slen), slen);
}

int32_t group_max(const ScalefactorRecord& s, int32_t first, int32_t last) {
  int32_t m = 0;
  for (int32_t sfb = first; sfb <= last; ++sfb) m = std::max(m, s.long_sf[sfb]);
  return m;
}

// Short-block scalefactors of bands first..last, every window, in the order
// sent (band, then window).
int32_t short_group_max(const ScalefactorRecord& s, int32_t first, int32_t last, bool markers) {
  int32_t m = 0;
  for (int32_t sfb = first; sfb <= last; ++sfb) {
    for (int32_t w = 0; w < 3; ++w) {
      const int32_t v = s.short_sf[w][sfb];
      if (!markers || v < 999) m = std::max(m, v);
    }
  }
  return m;
}

bool short_group_has_marker(const ScalefactorRecord& s, int32_t first, int32_t last) {
  for (int32_t sfb = first; sfb <= last; ++sfb) {
    for (int32_t w = 0; w < 3; ++w) {
      if (s.short_sf[w][sfb] >= 999) return true;
    }
  }
  return false;
}

void write_short_group(Layer3BitWriter& w, const ScalefactorRecord& s, int32_t first, int32_t last,
                       int32_t slen) {
  for (int32_t sfb = first; sfb <= last; ++sfb) {
    for (int32_t win = 0; win < 3; ++win)
      writer_put(w, fit_field(s.short_sf[win][sfb], slen), slen);
  }
}

}  // namespace

int32_t write_short_scalefactors_mpeg1(Layer3BitWriter& w, const ScalefactorRecord& s) {
  w.part2_start = writer_position(w);
  const int32_t i = bits_needed(short_group_max(s, 0, 5, false), 4);
  const int32_t j = bits_needed(short_group_max(s, 6, 11, false), 3);
  const int32_t compress = COMPRESS_CHOICE[i][j];
  write_short_group(w, s, 0, 5, SLEN_TABLE[compress][0]);
  write_short_group(w, s, 6, 11, SLEN_TABLE[compress][1]);
  return compress;
}

int32_t write_short_scalefactors_mpeg2(Layer3BitWriter& w, ScalefactorRecord& s,
                                       int32_t intensity) {
  w.part2_start = writer_position(w);
  if (intensity == 0) {
    // Four groups of three bands (nine values each).
    constexpr std::array<int32_t, 4> CAP = {4, 4, 3, 3};
    std::array<int32_t, 4> slen{};
    for (int32_t k = 0; k < 4; ++k) {
      slen[k] = bits_needed(short_group_max(s, 3 * k, 3 * k + 2, false), CAP[k]);
    }
    for (int32_t k = 0; k < 4; ++k) write_short_group(w, s, 3 * k, 3 * k + 2, slen[k]);
    return 80 * slen[0] + 16 * slen[1] + 4 * slen[2] + slen[3];
  }
  // Intensity form: three groups of four bands (twelve values each); markers
  // (999 or more) become the group's largest field value, so a group with a
  // marker needs at least one bit.
  constexpr std::array<int32_t, 3> CAP = {4, 5, 5};
  std::array<int32_t, 3> slen{};
  for (int32_t k = 0; k < 3; ++k) {
    const int32_t first = 4 * k, last = 4 * k + 3;
    slen[k] = bits_needed(short_group_max(s, first, last, true), CAP[k]);
    if (short_group_has_marker(s, first, last)) slen[k] = std::max(slen[k], 1);
    for (int32_t sfb = first; sfb <= last; ++sfb) {
      for (int32_t win = 0; win < 3; ++win) {
        if (s.short_sf[win][sfb] >= 999) s.short_sf[win][sfb] = (1 << slen[k]) - 1;
      }
    }
  }
  for (int32_t k = 0; k < 3; ++k) write_short_group(w, s, 4 * k, 4 * k + 3, slen[k]);
  return 2 * (36 * slen[0] + 6 * slen[1] + slen[2]) + 1;
}

void writer_reset(Layer3BitWriter& w, uint8_t* destination) {
  w.accumulator = 0;
  w.free_bits = 32;
  w.write_pointer = destination;
  w.start_pointer = destination;
}

int32_t writer_flush(Layer3BitWriter& w) {
  store_bytes(w);
  if (w.free_bits < 32) {
    *w.write_pointer++ = static_cast<uint8_t>(w.accumulator << (w.free_bits - 24));
  }
  w.free_bits = 32;
  return static_cast<int32_t>(w.write_pointer - w.start_pointer);
}

int32_t writer_position(const Layer3BitWriter& w) {
  return static_cast<int32_t>(8 * (w.write_pointer - w.start_pointer)) + 32 - w.free_bits;
}

int32_t write_side_info_mpeg1(Layer3BitWriter& w, uint8_t* destination, const FrameSideInfo& side,
                              int32_t channels) {
  writer_reset(w, destination);
  writer_put(w, 0, 9);  // main_data_begin, patched when the frame is written out
  writer_put(w, side.private_bits, side.mode == 3 ? 5 : 3);
  for (int32_t c = 0; c < channels; ++c) writer_put(w, side.scfsi[c], 4);
  for (int32_t g = 0; g < 2; ++g) {
    for (int32_t c = 0; c < channels; ++c) put_granule(w, side.granule_info[g][c], true);
  }
  return writer_flush(w);
}

int32_t write_side_info_mpeg2(Layer3BitWriter& w, uint8_t* destination, const FrameSideInfo& side,
                              int32_t channels, int32_t g) {
  writer_reset(w, destination);
  writer_put(w, 0, 8);  // main_data_begin, patched when the frame is written out
  writer_put(w, side.private_bits, side.mode == 3 ? 1 : 2);
  for (int32_t c = 0; c < channels; ++c) put_granule(w, side.granule_info[g][c], false);
  return writer_flush(w);
}

int32_t write_scalefactors_mpeg1(Layer3BitWriter& w, const ScalefactorRecord& s) {
  w.part2_start = writer_position(w);
  const int32_t i = bits_needed(group_max(s, 0, 10), 4);
  const int32_t j = bits_needed(group_max(s, 11, 20), 3);
  const int32_t compress = COMPRESS_CHOICE[i][j];
  const int32_t slen1 = SLEN_TABLE[compress][0];
  const int32_t slen2 = SLEN_TABLE[compress][1];
  write_group(w, s, 0, 10, slen1);
  write_group(w, s, 11, 20, slen2);
  return compress;
}

int32_t write_scalefactors_mpeg2(Layer3BitWriter& w, ScalefactorRecord& s, int32_t intensity,
                                 int32_t is_start_sfb) {
  w.part2_start = writer_position(w);
  if (intensity == 0) {
    const int32_t slen1 = bits_needed(group_max(s, 0, 5), 4);
    const int32_t slen2 = bits_needed(group_max(s, 6, 10), 4);
    const int32_t slen3 = bits_needed(group_max(s, 11, 15), 3);
    const int32_t slen4 = bits_needed(group_max(s, 16, 20), 3);
    write_group(w, s, 0, 5, slen1);
    write_group(w, s, 6, 10, slen2);
    write_group(w, s, 11, 15, slen3);
    write_group(w, s, 16, 20, slen4);
    return 80 * slen1 + 16 * slen2 + 4 * slen3 + slen4;
  }

  const std::array<int32_t, 3> slen = intensity_slen_mpeg2(s, is_start_sfb);
  for (int32_t k = 0; k < 3; ++k) {
    for (int32_t sfb = INTENSITY_GROUPS[k][0]; sfb <= INTENSITY_GROUPS[k][1]; ++sfb) {
      if (s.long_sf[sfb] >= 999) s.long_sf[sfb] = (1 << slen[k]) - 1;
    }
  }
  for (int32_t k = 0; k < 3; ++k) {
    write_group(w, s, INTENSITY_GROUPS[k][0], INTENSITY_GROUPS[k][1], slen[k]);
  }
  return 2 * (36 * slen[0] + 6 * slen[1] + slen[2]) + 1;
}

std::array<int32_t, 3> intensity_slen_mpeg2(const ScalefactorRecord& s, int32_t is_start_sfb) {
  std::array<IntensityGroup, 3> groups;
  for (int32_t k = 0; k < 3; ++k) {
    groups[k] =
        scan_intensity_group(s, INTENSITY_GROUPS[k][0], INTENSITY_GROUPS[k][1], is_start_sfb);
  }
  std::array<int32_t, 3> slen = {bits_needed(groups[0].max, 4), bits_needed(groups[1].max, 4),
                                 bits_needed(groups[2].max, 3)};
  // A real position must not equal the group's largest field value, which
  // marks an illegal position.
  for (int32_t k = 1; k < 3; ++k) {
    if ((1 << slen[k]) - groups[k].top == 1) slen[k] += 1;
  }
  return slen;
}

}  // namespace velqa::layer3
