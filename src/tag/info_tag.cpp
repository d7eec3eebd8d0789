#include "tag/info_tag.h"

#include <algorithm>
#include <cstring>

#include "common/frame_crc.h"

namespace velqa::tag {

namespace {

// CRC_TABLES[k][i]: the register after byte i and then k zero bytes, so
// that eight bytes fold in one step from eight independent look-ups
// (CRC_TABLES[0] is the byte-at-a-time table).
constexpr std::array<std::array<uint16_t, 256>, 8> CRC_TABLES = [] {
  std::array<std::array<uint16_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xA001u : c >> 1;
    t[0][i] = static_cast<uint16_t>(c);
  }
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i)
      t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu]);
  return t;
}();

// Flags of the fields present: frame count, byte count, table of contents,
// quality. All four are always written, so the extension sits at a fixed
// place (some readers look for it there).
constexpr uint32_t FLAG_FRAMES = 1;
constexpr uint32_t FLAG_BYTES = 2;
constexpr uint32_t FLAG_TOC = 4;
constexpr uint32_t FLAG_QUALITY = 8;
// The method nibble: 1 constant bitrate; 4 the variable bitrate whose frames
// each have their own size.
constexpr uint8_t METHOD_CONSTANT = 1;
constexpr uint8_t METHOD_VARIABLE = 4;

uint8_t* put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}
uint8_t* put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

// A count in a 32-bit field: saturated (a stream that long has no other way).
uint32_t field32(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 0xFFFFFFFF)); }

// Bits 2..4 of the misc byte by header mode: stereo 1, joint 3, dual 2, mono 0.
constexpr std::array<uint8_t, 4> STEREO_CODE = {1, 3, 2, 0};

// Bits 6..7 of the misc byte: the input rate.
uint8_t source_rate_code(int32_t rate) {
  if (rate <= 32000) return 0;
  if (rate <= 44100) return 1;
  if (rate <= 48000) return 2;
  return 3;
}

// The table of contents: entry i is the tag frame's bytes plus the offset of
// the frame at i % of the frames, as a fraction of the whole in 256ths.
void write_toc(const FrameIndex& index, int32_t tag_frame_bytes, uint8_t* toc) {
  const int64_t total = tag_frame_bytes + index.bytes;
  for (int32_t i = 0; i < TOC_ENTRIES; ++i) {
    const int64_t frame = i * index.frames / TOC_ENTRIES;
    const int64_t position = tag_frame_bytes + index_offset(index, frame);
    toc[i] = static_cast<uint8_t>(std::min<int64_t>(255, position * 256 / total));
  }
}

// Bytes of an unpadded Layer III frame.
int32_t frame_length_at(int32_t id, int32_t kbps, int32_t rate) {
  return common::frame_padding_setup(3, id, kbps, rate).frame_bytes;
}

}  // namespace

uint16_t tag_crc(std::span<const uint8_t> bytes, uint16_t crc) {
  const auto& t = CRC_TABLES;
  uint32_t c = crc;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    c ^= uint32_t{p[0]} | (uint32_t{p[1]} << 8);
    c = t[7][c & 0xFFu] ^ t[6][c >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
        t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) c = (c >> 8) ^ t[0][(c ^ *p) & 0xFFu];
  return static_cast<uint16_t>(c);
}

void index_add_size(FrameIndex& index, int32_t size) {
  if (index.frames % index.stride == 0) {
    if (index.kept == INDEX_CAPACITY) {
      for (int32_t k = 0; k < INDEX_CAPACITY / 2; ++k) index.offsets[k] = index.offsets[2 * k];
      index.kept = INDEX_CAPACITY / 2;
      index.stride *= 2;
    }
    if (index.frames % index.stride == 0) index.offsets[index.kept++] = index.bytes;
  }
  ++index.frames;
  index.bytes += size;
}

void index_add_frame(FrameIndex& index, std::span<const uint8_t> frame) {
  index_add_size(index, static_cast<int32_t>(frame.size()));
  index.music_crc = tag_crc(frame, index.music_crc);
}

int64_t index_offset(const FrameIndex& index, int64_t frame) {
  if (index.kept == 0) return 0;
  const int64_t k = std::min<int64_t>(frame / index.stride, index.kept - 1);
  return index.offsets[static_cast<size_t>(k)];
}

int32_t layer3_frame_length(const uint8_t* header, int32_t free_frame_bytes) {
  common::StreamParams p;
  if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0 || ((header[1] >> 1) & 3) != 1) return 0;
  p.id = (header[1] >> 3) & 1;
  p.layer_code = 1;
  p.sampling_frequency = (header[2] >> 2) & 3;
  const int32_t index = header[2] >> 4;
  const int32_t padding = (header[2] >> 1) & 1;
  const int32_t rate = common::coded_sample_rate(p);
  if (index == 15 || rate <= 1) return 0;
  if (index == 0) return free_frame_bytes > 0 ? free_frame_bytes + padding : 0;
  const int32_t kbps = common::bitrate_list(3, p.id, 0)[static_cast<size_t>(index - 1)];
  return frame_length_at(p.id, kbps, rate) + padding;
}

bool tag_layout_setup(TagLayout& layout, const common::StreamParams& params,
                      const common::HeaderTemplate& stream_header, int32_t side_info_bytes,
                      int32_t free_frame_bytes) {
  if (params.layer_code != 1) return false;
  layout = TagLayout{};
  layout.crc_bytes = params.protection_bit ? 0 : common::FRAME_CRC_BYTES;
  layout.side_info_bytes = side_info_bytes;
  layout.tag_offset = 4 + side_info_bytes;
  layout.samples_per_frame = params.id == 1 ? 1152 : 576;
  layout.bitrate_kbps = params.total_bitrate;
  layout.mode = params.mode;
  const int32_t need = 4 + layout.crc_bytes + side_info_bytes + TAG_BYTES;
  const int32_t rate = common::coded_sample_rate(params);
  int32_t index = params.bitrate_index;
  int32_t bytes = 0;
  if (index == 0) {
    bytes = free_frame_bytes;
  } else {
    const common::BitrateList& list = common::bitrate_list(3, params.id, params.mode);
    for (; index <= static_cast<int32_t>(list.size()); ++index) {
      bytes = frame_length_at(params.id, list[static_cast<size_t>(index - 1)], rate);
      if (bytes >= need) break;
    }
  }
  if (bytes < need || index > 14) return false;
  layout.frame_bytes = bytes;
  layout.header = stream_header;
  layout.header[2] = static_cast<uint8_t>((layout.header[2] & 0x0D) | (index << 4));  // no padding
  layout.header[3] = static_cast<uint8_t>(layout.header[3] & ~0x30);  // no mode extension
  return true;
}

int32_t write_tag_frame(const TagLayout& layout, const FrameIndex* index,
                        const GaplessCounts& counts, uint8_t* out) {
  std::memset(out, 0, static_cast<size_t>(layout.frame_bytes));
  std::memcpy(out, layout.header.data(), layout.header.size());
  const bool known = index != nullptr && index->frames > 0;
  const int64_t total_bytes = known ? layout.frame_bytes + index->bytes : 0;
  uint8_t* p = out + layout.tag_offset;
  std::memcpy(p, layout.variable ? "Xing" : "Info", 4);
  p = put32(p + 4, FLAG_FRAMES | FLAG_BYTES | FLAG_TOC | FLAG_QUALITY);
  p = put32(p, known ? field32(index->frames) : 0);
  p = put32(p, field32(total_bytes));
  if (known) write_toc(*index, layout.frame_bytes, p);
  p += TOC_ENTRIES;
  p = put32(p, static_cast<uint32_t>(layout.quality));

  // The extension.
  std::memcpy(p, layout.encoder.data(), ENCODER_STRING_BYTES);
  p += ENCODER_STRING_BYTES;
  *p++ = layout.variable ? METHOD_VARIABLE : METHOD_CONSTANT;  // revision 0
  *p++ = static_cast<uint8_t>(std::clamp((layout.lowpass_hz + 50) / 100, 0, 255));
  p += 4 + 2 + 2;  // peak and the two replay gains: not measured
  *p++ = 0;        // encoding flags
  *p++ = static_cast<uint8_t>(std::clamp(layout.bitrate_kbps, 0, 255));
  const int32_t delay = std::clamp(counts.leading - DECODER_DELAY, 0, GAPLESS_FIELD_MAX);
  const int32_t padding =
      counts.frames >= 0 ? std::clamp(counts.trailing + DECODER_DELAY, 0, GAPLESS_FIELD_MAX) : 0;
  *p++ = static_cast<uint8_t>(delay >> 4);
  *p++ = static_cast<uint8_t>(((delay & 15) << 4) | (padding >> 8));
  *p++ = static_cast<uint8_t>(padding & 0xFF);
  *p++ = static_cast<uint8_t>((source_rate_code(layout.source_rate) << 6) |
                              (STEREO_CODE[static_cast<size_t>(layout.mode & 3)] << 2));
  *p++ = 0;  // gain
  p += 2;    // preset and surround
  p = put32(p, field32(total_bytes));
  p = put16(p, known ? index->music_crc : 0);
  // A protected frame's CRC covers the header and the side information (with
  // the name's first two bytes), and the tag's CRC the frame's CRC.
  if (layout.crc_bytes != 0) common::write_frame_crc(out, 8 * layout.side_info_bytes);
  const auto before = static_cast<size_t>(p - out);
  put16(p, tag_crc(std::span<const uint8_t>(out, before)));
  return layout.frame_bytes;
}

}  // namespace velqa::tag
