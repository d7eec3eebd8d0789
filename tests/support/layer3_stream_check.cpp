/*
 * Follows a Layer III stream from header to header and records each frame's side information
 * together with the rules it breaks. check_layer3_stream hands the stream, the options and an
 * empty report to a Checker, whose run() finds the frame length, parses the side information, then
 * checks the frame and its granules. The main data is never decoded: its place is worked out by
 * counting the bytes the frames carry, which lets main_data_begin and part2_3_length be tested
 * against the room there is. Faults in the side information let the walk go on, while a header
 * that cannot be followed ends it.
 */
#include "layer3_stream_check.h"

#include <algorithm>
#include <sstream>

namespace velqa::test {

namespace {

// Long-block scalefactor band boundaries, ISO/IEC 13818-3 Table B.2 and
// ISO/IEC 11172-3 Table B.8, [id][sampling_frequency].
constexpr int LONG_BOUNDS[2][3][23] = {{{0,   6,   12,  18,  24,  30,  36,  44,  54,  66,  80, 96,
                                         116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
                                        {0,   6,   12,  18,  24,  30,  36,  44,  54,  66,  80, 96,
                                         114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576},
                                        {0,   6,   12,  18,  24,  30,  36,  44,  54,  66,  80, 96,
                                         116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576}},
                                       {{0,  4,  8,   12,  16,  20,  24,  30,  36,  44,  52, 62,
                                         74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576},
                                        {0,  4,  8,   12,  16,  20,  24,  30,  36,  42,  50, 60,
                                         72, 88, 106, 128, 156, 190, 230, 276, 330, 384, 576},
                                        {0,  4,   8,   12,  16,  20,  24,  30,  36,  44,  54, 66,
                                         82, 102, 126, 156, 194, 240, 296, 364, 448, 550, 576}}};

// ISO/IEC 11172-3 slen1/slen2 by scalefac_compress.
constexpr int SLEN[16][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {3, 0}, {1, 1}, {1, 2}, {1, 3},
                             {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3}, {4, 2}, {4, 3}};

// Bit reader over one frame's side information.
struct BitReader {
  // Nothing bounds the reads here, so run() makes sure that the whole side information lies inside
  // the stream before a reader is made.
  const uint8_t* p;
  size_t bit = 0;
  int get(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
    return v;
  }
};

// Scalefactor bits of a long-block granule, MPEG-1 (with scfsi reuse in granule 1).
int part2_bits_mpeg1(int compress, int granule, int scfsi) {
  const int slen1 = SLEN[compress][0], slen2 = SLEN[compress][1];
  // scfsi groups: bands 0-5, 6-10, 11-15, 16-20 (most significant bit first).
  const int counts[4] = {6 * slen1, 5 * slen1, 5 * slen2, 5 * slen2};
  int bits = 0;
  for (int group = 0; group < 4; ++group) {
    // Only granule 1 can reuse, since it takes the bands from granule 0 of the same frame. With
    // compress 9 (lengths 2 and 2) granule 0 needs 12 + 10 + 10 + 10 = 42 bits; in granule 1 an
    // scfsi of 8 drops the first group and leaves 30.
    bool reused = granule == 1 && ((scfsi >> (3 - group)) & 1);
    if (!reused) bits += counts[group];
  }
  return bits;
}

// Scalefactor bits of a long-block granule, MPEG-2 (ISO/IEC 13818-3 2.4.3.2).
// Returns -1 for a scalefac_compress that no table covers.
// Short blocks (not mixed) take the band counts of the block-type-2 column.
int part2_bits_mpeg2(int compress, bool intensity_channel, bool short_block) {
  // Band counts of the long (block types 0, 1, 3) and short columns, by row.
  static const int LONG[6][4] = {{6, 5, 5, 5}, {6, 5, 7, 3}, {11, 10, 0, 0},
                                 {7, 7, 7, 0}, {6, 6, 6, 3}, {8, 8, 5, 0}};
  // Rows pair up with those of LONG. A long row adds up to 21 bands, a short one to 36, which is
  // 12 bands in each of 3 windows.
  static const int SHORT[6][4] = {{9, 9, 9, 9},    {9, 9, 12, 6}, {18, 18, 0, 0},
                                  {12, 12, 12, 0}, {12, 9, 9, 6}, {15, 12, 9, 0}};
  int slen[4] = {0, 0, 0, 0};
  int count[4] = {0, 0, 0, 0};
  // Takes the four lengths and the long band counts; the counts also serve as the key that finds
  // the row, so they must equal a row of LONG or every count stays 0.
  auto set = [&](int a, int b, int c, int d, int n0, int n1, int n2, int n3) {
    slen[0] = a, slen[1] = b, slen[2] = c, slen[3] = d;
    const int n[4] = {n0, n1, n2, n3};
    for (int row = 0; row < 6; ++row) {
      bool match = true;
      for (int i = 0; i < 4; ++i) match = match && LONG[row][i] == n[i];
      if (match) {
        for (int i = 0; i < 4; ++i) count[i] = short_block ? SHORT[row][i] : LONG[row][i];
      }
    }
  };
  if (!intensity_channel) {
    // The ranges of compress choose how it splits into lengths. 200 gives 12 / 5 = 2, 12 % 5 = 2,
    // 8 >> 2 = 2 and 0, so a long granule has 12 + 10 + 10 + 0 = 32 bits and a short one 18 + 18 +
    // 18 + 0 = 54.
    if (compress < 400) {
      set((compress >> 4) / 5, (compress >> 4) % 5, (compress & 15) >> 2, compress & 3, 6, 5, 5, 5);
    } else if (compress < 500) {
      int s = compress - 400;
      set((s >> 2) / 5, (s >> 2) % 5, s & 3, 0, 6, 5, 7, 3);
    } else if (compress < 512) {
      int s = compress - 500;
      set(s / 3, s % 3, 0, 0, 11, 10, 0, 0);
    } else {
      return -1;
    }
  } else {
    // The lowest bit has no part in the lengths here. 401 becomes 200, then 20 after the
    // subtraction of 180, which splits into 1, 1, 0 and 0: 6 + 6 = 12 bits in a long granule.
    int s = compress >> 1;
    if (s < 180) {
      set(s / 36, (s % 36) / 6, (s % 36) % 6, 0, 7, 7, 7, 0);
    } else if (s < 244) {
      s -= 180;
      set((s & 63) >> 4, (s & 15) >> 2, s & 3, 0, 6, 6, 6, 3);
    } else if (s < 256) {
      s -= 244;
      set(s / 3, s % 3, 0, 0, 8, 8, 5, 0);
    } else {
      return -1;
    }
  }
  int bits = 0;
  for (int i = 0; i < 4; ++i) bits += slen[i] * count[i];
  return bits;
}

// Holds the state of one pass over one stream. The padding and main-data counts live in run(), the
// block type history in a member, so a second run() on the same object would start from stale
// history and append to a filled report.
class Checker {
 public:
  Checker(const std::vector<uint8_t>& s, const Layer3CheckOptions& o, Layer3StreamReport& r)
      : stream_(s), opt_(o), rep_(r) {}

  void run() {
    size_t pos = 0;
    int padding_acc = 0;
    int sent = 0;      // main-data bytes carried by the frames before this one
    int prev_end = 0;  // end of the previous frame's main data in the main-data stream
    FrameHeader first;
    while (pos + 4 <= stream_.size()) {
      const size_t index = rep_.frames.size();
      frame_ = index;
      Layer3FrameInfo f;
      f.offset = pos;
      if (!parse_frame_header(&stream_[pos], f.header)) {
        fail("no sync word at offset " + std::to_string(pos));
        break;
      }
      const FrameHeader& h = f.header;
      // These are reserved or forbidden values. Sampling frequency 3 has to be stopped here
      // because it would index past the three rows of LONG_BOUNDS further down.
      if (h.layer != 3 || h.sampling_frequency == 3 || h.bitrate_index == 15 || h.emphasis == 2) {
        fail("invalid Layer III header");
        break;
      }
      if (index == 0) {
        first = h;
        // Starting from a full sample rate leaves the first frame unpadded, as the remainder taken
        // off below is always smaller than the rate.
        padding_acc = header_sample_rate(h);
      } else if (h.id != first.id || h.sampling_frequency != first.sampling_frequency ||
                 (h.bitrate_index != first.bitrate_index && !opt_.variable_bitrate) ||
                 h.mode != first.mode) {
        fail("header fields change within the stream");
        break;
      }
      const int fs = header_sample_rate(h);
      int kbps = header_kbps(h);
      if (h.bitrate_index == 0 && opt_.variable_bitrate) {
        fail("free format in a variable-bitrate stream");
        break;
      }
      if (h.bitrate_index == 0) {
        // Free format names no bitrate in its header, so the frame length can only come from the
        // caller's figure.
        kbps = opt_.free_format_kbps;
        if (kbps <= 0) {
          fail("free-format stream without a bitrate to check against");
          break;
        }
      }
      const int factor = h.id ? 144000 : 72000;
      const int base_bytes = factor * kbps / fs;
      const int remainder = factor * kbps % fs;
      f.frame_bytes = base_bytes + h.padding;
      if (opt_.check_padding_rule && !opt_.variable_bitrate) {
        // The remainder is the part of a byte each frame falls short, in units of 1 / fs. At 128
        // kbit/s and 44100 Hz a frame is 417 bytes with remainder 42300: the count goes 44100,
        // 1800 (no padding), then -40500, which is raised to 3600 and asks for a padding byte.
        padding_acc -= remainder;
        int expect = 0;
        if (padding_acc <= 0) {
          padding_acc += fs;
          expect = 1;
        }
        if (expect != h.padding)
          fail("padding bit " + std::to_string(h.padding) + ", expected " + std::to_string(expect));
      }
      // A cut-off last frame is no error: it is left out of the report's frames and its bytes
      // count as trailing.
      if (pos + static_cast<size_t>(f.frame_bytes) > stream_.size()) break;  // truncated tail

      f.channels = h.mode == 3 ? 1 : 2;
      f.granules = h.id ? 2 : 1;
      f.side_info_bytes = h.id ? (f.channels == 1 ? 17 : 32) : (f.channels == 1 ? 9 : 17);
      const int crc_bytes = h.protection_bit ? 0 : 2;
      f.slot_bytes = f.frame_bytes - 4 - crc_bytes - f.side_info_bytes;
      // Together with the test for a truncated tail this keeps the CRC check and the parser below
      // inside the stream.
      if (f.slot_bytes < 0) {
        fail("frame too short for its side information");
        break;
      }
      if (crc_bytes != 0 &&
          !frame_crc_matches(&stream_[pos], 8 * static_cast<size_t>(f.side_info_bytes)))
        fail("CRC does not match the header and side information");
      parse_side_info(f, &stream_[pos + 4 + crc_bytes]);
      check_frame(f, sent, prev_end);
      if (h.mode_extension & 2) ++rep_.ms_frames;
      if (h.mode_extension & 1) ++rep_.intensity_frames;
      // Added only after check_frame, which needs the bytes sent before this frame and adds the
      // frame's own slot itself.
      sent += f.slot_bytes;
      rep_.max_main_data_begin = std::max(rep_.max_main_data_begin, f.main_data_begin);
      rep_.frames.push_back(f);
      pos += static_cast<size_t>(f.frame_bytes);
    }
    // After an early break this also counts the frame at which the walk stopped.
    rep_.trailing_bytes = stream_.size() - pos;
    // An empty stream or one holding nothing but a truncated frame would otherwise pass without an
    // error.
    if (rep_.frames.empty() && rep_.errors.empty()) fail("no frame");
    rep_.ok = rep_.errors.empty();
  }

 private:
  void fail(const std::string& what) {
    // Once max_errors messages are stored, the next one adds a single "..." and later ones are
    // dropped, so a badly broken stream keeps a short report.
    if (rep_.errors.size() < opt_.max_errors)
      rep_.errors.push_back("frame " + std::to_string(frame_) + ": " + what);
    else if (rep_.errors.size() == opt_.max_errors)
      rep_.errors.push_back("...");
  }

  void parse_side_info(Layer3FrameInfo& f, const uint8_t* side) {
    BitReader br{side};
    const bool mpeg1 = f.header.id == 1;
    f.main_data_begin = br.get(mpeg1 ? 9 : 8);
    f.private_bits = br.get(mpeg1 ? (f.channels == 1 ? 5 : 3) : (f.channels == 1 ? 1 : 2));
    if (mpeg1)
      for (int c = 0; c < f.channels; ++c) f.scfsi[c] = br.get(4);
    for (int g = 0; g < f.granules; ++g) {
      for (int c = 0; c < f.channels; ++c) {
        Layer3GranuleSide& s = f.gr[g][c];
        s.part2_3_length = br.get(12);
        s.big_values = br.get(9);
        s.global_gain = br.get(8);
        s.scalefac_compress = br.get(mpeg1 ? 4 : 9);
        s.window_switching_flag = br.get(1);
        // Both branches read 22 bits (2 + 1 + 10 + 9 or 15 + 4 + 3), so the fields behind them
        // stay in place whichever is taken. An MPEG-1 channel entry is thus 59 bits long, an
        // MPEG-2 one 63.
        if (s.window_switching_flag) {
          s.block_type = br.get(2);
          s.mixed_block_flag = br.get(1);
          s.table_select[0] = br.get(5);
          s.table_select[1] = br.get(5);
          for (int w = 0; w < 3; ++w) s.subblock_gain[w] = br.get(3);
        } else {
          for (int r = 0; r < 3; ++r) s.table_select[r] = br.get(5);
          s.region0_count = br.get(4);
          s.region1_count = br.get(3);
        }
        // MPEG-2 side information has no preflag bit; reading one would shift each later field.
        if (mpeg1) s.preflag = br.get(1);
        s.scalefac_scale = br.get(1);
        s.count1table_select = br.get(1);
        f.part2_3_bits += s.part2_3_length;
      }
    }
    if (br.bit > static_cast<size_t>(8 * f.side_info_bytes)) fail("side information overrun");
  }

  // Fills in part2_bits, which is derived rather than read, then tests the granule's fields.
  // Granules must come in stream order, because the block type check compares each with the one
  // before it in the same channel.
  void check_granule(const Layer3FrameInfo& f, int g, int c, Layer3GranuleSide& s) {
    const FrameHeader& h = f.header;
    const std::string where =
        " (granule " + std::to_string(g) + ", channel " + std::to_string(c) + ")";
    const bool short_block = s.window_switching_flag && s.block_type == 2;
    if (h.id == 1) {
      // Short blocks have 6 bands for each of the two lengths, times 3 windows, hence 18: compress
      // 9 gives 18 * (2 + 2) = 72 bits.
      s.part2_bits = short_block
                         ? 18 * (SLEN[s.scalefac_compress][0] + SLEN[s.scalefac_compress][1])
                         : part2_bits_mpeg1(s.scalefac_compress, g, f.scfsi[c]);
      if (short_block && f.scfsi[c] != 0) fail("scfsi with a short granule" + where);
    } else {
      // In MPEG-2 the right channel of an intensity frame splits scalefac_compress differently, so
      // the header decides which table applies.
      const bool intensity_channel = c == 1 && h.mode == 1 && (h.mode_extension & 1);
      s.part2_bits = part2_bits_mpeg2(s.scalefac_compress, intensity_channel, short_block);
      if (s.part2_bits < 0) fail("scalefac_compress out of range" + where);
    }
    // part2_3_length counts the scalefactors and the Huffman bits together, so it can never be the
    // smaller of the two.
    if (s.part2_bits > s.part2_3_length)
      fail("scalefactors (" + std::to_string(s.part2_bits) + " bits) exceed part2_3_length " +
           std::to_string(s.part2_3_length) + where);
    // big_values counts pairs of lines, and 288 pairs fill all 576 lines.
    if (s.big_values > 288) fail("big_values " + std::to_string(s.big_values) + where);
    // Without the flag no block type is sent and the granule counts as type 0. This has to run
    // before the early return below so that the history takes in every granule.
    check_window_sequence(c, s.window_switching_flag ? s.block_type : 0, where);
    if (s.window_switching_flag) {
      if (opt_.expect_encoder_rules && !opt_.allow_block_switching)
        fail("window switching in a long-block stream" + where);
      if (s.block_type == 0) fail("window switching with block type 0" + where);
      if (s.mixed_block_flag != 0 && opt_.expect_encoder_rules) fail("mixed block" + where);
      // Implied regions: region 1 from line 36 (short blocks at every rate
      // here) or from long band 8 (start and stop blocks); no region 2.
      const int* bounds = LONG_BOUNDS[h.id][h.sampling_frequency];
      const int split = s.block_type == 2 ? 36 : bounds[8];
      const int big_end = 2 * s.big_values;
      // The split is cut at the end of the pairs. With 100 pairs a short block has regions of 36
      // and 164 lines; with 10 pairs region 0 has 20 lines and region 1 none, so the table named
      // for region 1 is not judged.
      const int lines[2] = {std::min(split, big_end), big_end - std::min(split, big_end)};
      for (int r = 0; r < 2; ++r)
        if (lines[r] > 0 && (s.table_select[r] == 4 || s.table_select[r] == 14))
          fail("switched region " + std::to_string(r) + " uses table " +
               std::to_string(s.table_select[r]) + where);
      ++rep_.block_type_granules[s.block_type];
      return;
    }
    ++rep_.block_type_granules[0];
    // The two counts can reach 15 + 7 + 2 = 24, past the last boundary, so the lookups below clamp
    // the index to 22.
    if (s.region0_count + s.region1_count + 2 > 22) fail("region counts beyond band 21" + where);
    // Tables 4 and 14 do not exist; a region holding pairs must not name them.
    const int* bounds = LONG_BOUNDS[h.id][h.sampling_frequency];
    const int big_end = 2 * s.big_values;
    const int r1 = std::min(bounds[std::min(s.region0_count + 1, 22)], big_end);
    const int r2 = std::min(bounds[std::min(s.region0_count + s.region1_count + 2, 22)], big_end);
    const int lines[3] = {r1, r2 - r1, big_end - r2};
    for (int r = 0; r < 3; ++r)
      if (lines[r] > 0 && (s.table_select[r] == 4 || s.table_select[r] == 14))
        fail("region " + std::to_string(r) + " uses table " + std::to_string(s.table_select[r]) +
             where);
  }

  // A short block follows a start or a short block; a start block is
  // followed by a short one; short blocks end with a stop block.
  void check_window_sequence(int c, int type, const std::string& where) {
    const int prev = prev_type_[c];
    // Stored before the return below, so the history is kept up even when the order is not
    // checked.
    prev_type_[c] = type;
    if (!opt_.allow_block_switching) return;
    if (type == 2 && prev != 1 && prev != 2)
      fail("short block after block type " + std::to_string(prev) + where);
    if (prev == 1 && type != 2) fail("start block not followed by a short one" + where);
    if (prev == 2 && type != 2 && type != 3) fail("short blocks not ended by a stop block" + where);
    if (type == 3 && prev != 2) fail("stop block without short blocks before it" + where);
  }

  // Places the frame's main data on one line of bytes made of all slots end to end. `sent` is
  // where this frame's own slot begins, and prev_end carries the end of the data already claimed
  // from one call to the next.
  void check_frame(Layer3FrameInfo& f, int sent, int& prev_end) {
    const FrameHeader& h = f.header;
    const int mdb_limit = h.id ? 511 : 255;
    if (f.main_data_begin > mdb_limit) fail("main_data_begin " + std::to_string(f.main_data_begin));
    if (f.main_data_begin > sent)
      fail("main_data_begin " + std::to_string(f.main_data_begin) + " reaches before the " +
           std::to_string(sent) + " bytes of main data sent");
    for (int g = 0; g < f.granules; ++g)
      for (int c = 0; c < f.channels; ++c) check_granule(f, g, c, f.gr[g][c]);
    // With 1000 bytes sent and main_data_begin 200 the data starts at 800. If it holds 3001 bits
    // it takes 376 bytes and ends at 1176, which must not pass 1000 plus the slot. A gap after
    // prev_end is allowed, an overlap is not.
    f.main_data_start = sent - f.main_data_begin;
    if (f.main_data_start < prev_end)
      fail("main data starts at " + std::to_string(f.main_data_start) +
           ", inside the previous frame's main data ending at " + std::to_string(prev_end));
    const int end = f.main_data_start + (f.part2_3_bits + 7) / 8;
    if (end > sent + f.slot_bytes)
      fail("main data of " + std::to_string(f.part2_3_bits) + " bits from main_data_begin " +
           std::to_string(f.main_data_begin) + " overruns the slot of " +
           std::to_string(f.slot_bytes) + " bytes");
    // The maximum keeps a faulty frame that ends early from lowering the mark and hiding an
    // overlap in the next one.
    prev_end = std::max(prev_end, end);
    // The rules below are narrower than the format: other valid streams may break them, so they
    // apply only on request.
    if (opt_.expect_encoder_rules) {
      if (h.mode == 1) {
        if (h.mode_extension != 1 && h.mode_extension != 3)
          fail("joint stereo mode_extension " + std::to_string(h.mode_extension));
      } else if (h.mode_extension != 0) {
        fail("mode_extension " + std::to_string(h.mode_extension) + " outside joint stereo");
      }
      if (f.private_bits != 0) fail("private bits set");
      if (f.scfsi[0] != 0 || f.scfsi[1] != 0) fail("scfsi set");
      if (!h.protection_bit && !opt_.expect_crc) fail("CRC present");
      if (h.protection_bit && opt_.expect_crc) fail("no CRC");
    }
  }

  // These refer to the caller's objects, which have to outlive the Checker; errors and frames are
  // written straight into the caller's report.
  const std::vector<uint8_t>& stream_;
  const Layer3CheckOptions& opt_;
  Layer3StreamReport& rep_;
  size_t frame_ = 0;
  // Starts at 0, as if a long block came before the stream, so a first granule of type 2 or 3 is
  // reported when block switching is allowed.
  std::array<int, 2> prev_type_{};  // block type of each channel's last granule
};

}  // namespace

Layer3StreamReport check_layer3_stream(const std::vector<uint8_t>& stream,
                                       const Layer3CheckOptions& options) {
  Layer3StreamReport report;
  Checker(stream, options, report).run();
  return report;
}

std::string layer3_report_text(const Layer3StreamReport& report) {
  // The counts share the first line; each error follows on an indented line of its own, and a
  // clean report has no line break.
  std::ostringstream out;
  out << report.frames.size() << " frames, " << report.trailing_bytes << " trailing bytes";
  for (const std::string& e : report.errors) out << "\n  " << e;
  return out.str();
}

}  // namespace velqa::test
