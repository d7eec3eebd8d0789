// Stream parameters, header template, Layer I/II bit writer, frame length and
// padding, and the one-line stream description.
#include "common/stream_params.h"

#include <cstdio>
#include <cstdlib>

namespace velqa::common {

namespace {

constexpr int32_t clamp_int(int32_t v, int32_t lo, int32_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Layer number 1..3 from the (already limited) layer code.
constexpr int32_t layer_of(const StreamParams& params) {
  return 4 - clamp_int(params.layer_code, 1, 3);
}

constexpr int32_t version_of(const StreamParams& params) { return params.id == 1 ? 1 : 0; }

constexpr int32_t rate_index_of(const StreamParams& params) {
  // Undoes the split made in stream_setup: id 1 with sampling_frequency 1 gives entry 5.
  return 4 * version_of(params) + (params.sampling_frequency & 3);
}

// An extension n means a bound of 4n + 4 subbands. A request of 12 gives 2, 16 or more gives 3,
// and below 4 the default applies.
constexpr int32_t mode_extension_for(int32_t nsbstereo, int32_t id) {
  int32_t ext = nsbstereo / 4 - 1;
  if (ext < 0) ext = id == 1 ? 0 : 1;  // default bound: 4 subbands MPEG-1, 8 MPEG-2
  return ext > 3 ? 3 : ext;
}

}  // namespace

// config.bitrate counts per channel, while the returned total covers the whole stream and may
// differ from the request after the limits. The id must be set before the mode extension and the
// bitrate limits, which depend on it.
int32_t stream_setup(const EncodeConfig& config, StreamParams& params) {
  params.protection_bit = config.crc != 0 ? 0 : 1;
  params.padding_bit = 0;
  params.private_bit = 0;
  params.copyright = 0;
  params.original_copy = 1;
  params.emphasis = 0;

  params.layer_code = clamp_int(4 - config.layer, 1, 3);

  // Nearest table rate; the lower index wins a tie.
  int32_t best = 0;
  for (int32_t i = 1; i < static_cast<int32_t>(SAMPLE_RATE_TABLE.size()); ++i) {
    if (std::abs(SAMPLE_RATE_TABLE[i] - config.sample_rate) <
        std::abs(SAMPLE_RATE_TABLE[best] - config.sample_rate)) {
      best = i;
    }
  }
  params.sampling_frequency = best % 4;
  params.id = best / 4;

  params.mode = config.mode;
  params.mode_extension = config.mode == 1 ? mode_extension_for(config.nsbstereo, params.id) : 0;

  const int32_t layer = layer_of(params);
  const int32_t id = version_of(params);
  int32_t total = config.bitrate;
  // The minimum holds per channel and so applies before the doubling; a request of 0 or less ends
  // up here.
  if (total < MIN_CHANNEL_BITRATE[layer - 1][id]) total = MIN_CHANNEL_BITRATE[layer - 1][id];
  // Capping before the doubling gives the same total and keeps requests near
  // the int32 limit from overflowing.
  if (total > MAX_TOTAL_BITRATE[layer - 1][id]) total = MAX_TOTAL_BITRATE[layer - 1][id];
  if (config.mode != 3) total *= 2;
  if (total > MAX_TOTAL_BITRATE[layer - 1][id]) total = MAX_TOTAL_BITRATE[layer - 1][id];

  params.bitrate_index = 0;  // free format unless the list holds the total
  const BitrateList& list = bitrate_list(layer, id, config.mode);
  for (int32_t i = 0; i < static_cast<int32_t>(list.size()); ++i) {
    // Index 0 is taken by free format, so list position 0 becomes index 1.
    if (list[i] == total) {
      params.bitrate_index = i + 1;
      break;
    }
  }
  params.total_bitrate = total;
  return total;
}

int32_t coded_sample_rate(const StreamParams& params) {
  return SAMPLE_RATE_TABLE[rate_index_of(params)];
}

int32_t allocation_table_index(const StreamParams& params) {
  const int32_t layer = layer_of(params);
  if (layer == 1) return 5;
  if (layer == 2 && params.id != 1) return 4;
  const int32_t mode = params.mode == 3 ? 3 : clamp_int(params.mode, 0, 2);
  const int32_t table = ALLOC_TABLE_SELECT[mode][clamp_int(params.sampling_frequency, 0, 2)]
                                          [clamp_int(params.bitrate_index, 0, 15)];
  // Only combinations outside Layer II reach a -1; keep the index usable.
  return table < 0 ? 0 : table;
}

int32_t allocation_sblimit(const StreamParams& params) {
  return ALLOC_SBLIMIT[allocation_table_index(params)];
}

int32_t allocation_bits(const StreamParams& params) {
  return ALLOC_BITS[allocation_table_index(params)];
}

// Bits left in an unpadded frame after the header, the CRC and the allocation fields. The division
// drops the fraction of a slot before the conversion to bits: Layer II at 192 kbit/s and 44100 Hz
// gives 626 bytes, or 5008 bits.
int32_t available_bits(const StreamParams& params, int32_t total_bitrate) {
  const int32_t layer = layer_of(params);
  const int32_t fs = coded_sample_rate(params);
  if (layer == 3 || fs <= 1) return 0;
  // The header, and the CRC behind it in a protected frame.
  const int32_t frame_bits =
      (layer == 1 ? (12000 * total_bitrate / fs) * 32 : (144000 * total_bitrate / fs) * 8) -
      crc_bits(params);
  const int32_t c = allocation_bits(params);
  switch (params.mode) {
    case 0:
      return frame_bits - 2 * c - 32;
    case 1: {
      // Second channel's allocation fields below the joint-stereo bound.
      const int32_t bound = 4 * params.mode_extension + 4;
      constexpr std::array<int32_t, 4> FIELD_WIDTH = {4, 4, 3, 2};
      const auto& groups = ALLOC_FIELD_GROUPS[allocation_table_index(params)];
      int32_t e = 0;
      int32_t sb = 0;
      for (int32_t g = 0; g < 4; ++g) {
        for (int32_t k = 0; k < groups[g]; ++k, ++sb) {
          // Below the bound each channel has its own field; from there on both share the one
          // already counted in c. With extension 1 the bound is 8, so subbands 0 to 7 add a second
          // field.
          if (sb < bound) e += FIELD_WIDTH[g];
        }
      }
      return frame_bits - c - e - 32;
    }
    case 2:
      // The two channels are independent here, so the result is the share of one channel, unlike
      // the other modes.
      return (frame_bits - 2 * c - 32) / 2;
    case 3:
      return frame_bits - c - 32;
    default:
      return 0;
  }
}

int32_t sfb21_start_line(const StreamParams& params) {
  const int32_t row = 3 * version_of(params) + clamp_int(params.sampling_frequency, 0, 2);
  return SFB_BOUNDARY_TABLE[row].long_bounds[21];
}

// The fields add up to 32 bits and their order is the header's layout. The masks matter because
// put_bits ORs the value in, and an oversized field would corrupt the ones before it.
void write_header(const StreamParams& params, HeaderTemplate& header) {
  BitWriter w;
  bits_init(w, header.data());
  put_bits(w, 0xFFF, 12);
  put_bits(w, static_cast<uint32_t>(params.id) & 1u, 1);
  put_bits(w, static_cast<uint32_t>(params.layer_code) & 3u, 2);
  put_bits(w, static_cast<uint32_t>(params.protection_bit) & 1u, 1);
  put_bits(w, static_cast<uint32_t>(params.bitrate_index) & 15u, 4);
  put_bits(w, static_cast<uint32_t>(params.sampling_frequency) & 3u, 2);
  put_bits(w, static_cast<uint32_t>(params.padding_bit) & 1u, 1);
  put_bits(w, static_cast<uint32_t>(params.private_bit) & 1u, 1);
  put_bits(w, static_cast<uint32_t>(params.mode) & 3u, 2);
  put_bits(w, static_cast<uint32_t>(params.mode_extension) & 3u, 2);
  put_bits(w, static_cast<uint32_t>(params.copyright) & 1u, 1);
  put_bits(w, static_cast<uint32_t>(params.original_copy) & 1u, 1);
  put_bits(w, static_cast<uint32_t>(params.emphasis) & 3u, 2);
  // put_bits leaves the latest bits in the accumulator, so without this the end of the header
  // would never reach memory.
  flush_bits(w);
}

void format_info_string(const StreamParams& params, std::span<char, INFO_STRING_ROOM> text) {
  static constexpr const char* LAYER_WORDS[4] = {"NOT VALID", "III", "II", "I"};
  static constexpr const char* MODE_WORDS[4] = {"STEREO", "JOINT", "DUAL", "MONO"};
  const char* layer_word = params.layer_code >= 0 && params.layer_code <= 3
                               ? LAYER_WORDS[params.layer_code]
                               : "NOT VALID";
  const char* mode_word =
      params.mode >= 0 && params.mode <= 3 ? MODE_WORDS[params.mode] : "NOT VALID";
  int n = std::snprintf(text.data(), text.size(), "Layer %s   %s   %ldHz   %dKb ", layer_word,
                        mode_word, static_cast<long>(coded_sample_rate(params)),
                        static_cast<int>(params.total_bitrate));
  if (n < 0) {
    text[0] = '\0';
    return;
  }
  if (params.mode == 1 && (params.layer_code == 2 || params.layer_code == 3) &&
      static_cast<size_t>(n) < text.size()) {
    std::snprintf(text.data() + n, text.size() - static_cast<size_t>(n), "  %d stereo bands ",
                  static_cast<int>(4 * params.mode_extension + 4));
  }
}

// The accumulator holds 32 - free_bits pending bits, so 32 means empty.
void bits_init(BitWriter& w, uint8_t* destination) {
  w.accumulator = 0;
  w.free_bits = 32;
  w.write_pointer = destination;
  w.start_pointer = destination;
}

// The value must not have bits set above count. The writer does not know the size of the
// destination, so the caller must provide enough room.
void put_bits(BitWriter& w, uint32_t value, int32_t count) {
  // Whole bytes leave from the top: with 20 bits pending, free_bits is 12 and the shift by 12
  // yields the oldest 8.
  while (w.free_bits < 16) {
    *w.write_pointer++ = static_cast<uint8_t>(w.accumulator >> (24 - w.free_bits));
    w.free_bits += 8;
  }
  // count <= 16 and at most 16 bits pending: nothing pending is shifted out.
  w.accumulator = (w.accumulator << count) | value;
  w.free_bits -= count;
}

void flush_bits(BitWriter& w) {
  while (w.free_bits < 24) {
    *w.write_pointer++ = static_cast<uint8_t>(w.accumulator >> (24 - w.free_bits));
    w.free_bits += 8;
  }
  if (w.free_bits < 32) {
    // The last 1..8 bits, left-aligned, zeros behind them.
    *w.write_pointer++ = static_cast<uint8_t>((w.accumulator & 0xFFu) << (w.free_bits - 24));
  }
  w.free_bits = 32;
}

// At 128 kbit/s and 44100 Hz in MPEG-1 Layer III, a frame is 417 bytes with remainder 42300, the
// part of a byte per frame that padding has to make up.
FramePadding frame_padding_setup(int32_t layer, int32_t id, int32_t total_bitrate, int32_t fs) {
  FramePadding p;
  if (fs <= 0) return p;
  p.sample_rate = fs;
  p.accumulator = fs;
  if (layer == 1) {
    p.frame_bytes = (12000 * total_bitrate / fs) * 4;
    p.remainder = 12000 * total_bitrate % fs;
    p.slot_bytes = 4;
  } else {
    // Layer III at the MPEG-2 rates has half-length (one-granule) frames.
    const int32_t scale = (layer == 3 && id == 0) ? 72000 : 144000;
    p.frame_bytes = scale * total_bitrate / fs;
    p.remainder = scale * total_bitrate % fs;
    p.slot_bytes = 1;
  }
  return p;
}

// Call this once per frame, as every call moves the state on. The answer is taken before the
// accumulator changes; each frame then subtracts the remainder, and a padded one adds sample_rate
// back.
bool next_frame_padded(FramePadding& p) {
  const bool padded = next_frame_will_pad(p);
  p.accumulator -= p.remainder;
  if (padded) p.accumulator += p.sample_rate;
  return padded;
}

}  // namespace velqa::common
