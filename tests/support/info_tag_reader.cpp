/*
 * Decodes the tag frame of a Layer III stream from raw bytes and compares what it claims with the
 * frames that follow. check_info_tag calls walk_tagged_stream, which calls read_info_tag first and
 * starts its walk at the end of the tag frame, so without a tag nothing behind it is looked at.
 * Results travel in InfoTag and TaggedStream; no state is kept between calls. The reader expects a
 * frame header at byte 0, so ID3 tags have to be taken off first with without_id3.
 */
#include "info_tag_reader.h"

#include <algorithm>

#include "mpeg_decode.h"

namespace velqa::test {

namespace {

uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Layer III frame length from its header (0 when it names none or free format).
size_t frame_length(const FrameHeader& h) { return h.layer == 3 ? header_frame_bytes(h) : 0; }

// Reads `count` bits at bit `pos` of `p`.
uint32_t bits_at(const uint8_t* p, size_t pos, int count) {
  // Most significant bit first: position 0 is the top bit of p[0].
  uint32_t v = 0;
  for (int i = 0; i < count; ++i, ++pos) v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1u);
  return v;
}

// Whether every granule of the side information at `side` codes nothing:
// part2_3_length and big_values zero (a decoder then plays silence).
bool granules_empty(const uint8_t* side, bool mpeg1, int channels) {
  // Skips main_data_begin, the private bits and, in MPEG-1, 4 scfsi bits per channel: 9 + 3 + 8 =
  // 20 bits for MPEG-1 stereo. Two granules of two channels at 59 bits each then end at bit 256,
  // the last of the 32 bytes.
  size_t pos = mpeg1 ? 9 + (channels == 1 ? 5 : 3) + 4 * static_cast<size_t>(channels)
                     : 8 + (channels == 1 ? 1 : 2);
  const size_t granule_bits = mpeg1 ? 59 : 63;
  for (int g = 0; g < (mpeg1 ? 2 : 1); ++g) {
    for (int c = 0; c < channels; ++c, pos += granule_bits) {
      // Both fields open the channel's entry, so even the last entry is judged without touching
      // the two bytes that a tag name shares with it in a protected frame.
      if (bits_at(side, pos, 12) != 0 || bits_at(side, pos + 12, 9) != 0) return false;
    }
  }
  return true;
}

}  // namespace

uint16_t crc16_reflected(const uint8_t* data, size_t size, uint16_t crc) {
  uint32_t c = crc;
  for (size_t i = 0; i < size; ++i) {
    c ^= data[i];
    // Low bit first, hence the right shift: the single byte 0x01 from a start of 0 gives 0xC0C1.
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xA001u : c >> 1;
  }
  return static_cast<uint16_t>(c);
}

size_t id3v2_length(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 10 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3') return 0;
  size_t size = 0;
  // Each size byte holds 7 bits: 00 00 02 01 is 2 * 128 + 1 = 257, so the tag takes 267 bytes with
  // its 10-byte header.
  for (int i = 6; i < 10; ++i) size = (size << 7) | (bytes[static_cast<size_t>(i)] & 0x7Fu);
  return std::min(bytes.size(), 10 + size);
}

std::vector<uint8_t> without_id3(const std::vector<uint8_t>& bytes) {
  size_t end = bytes.size();
  if (end >= 128 && bytes[end - 128] == 'T' && bytes[end - 127] == 'A' && bytes[end - 126] == 'G')
    end -= 128;
  // A leading tag that claims to reach into the trailing one is cut at `end`, which keeps the
  // range from running backwards.
  const size_t start = std::min(id3v2_length(bytes), end);
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(start),
                              bytes.begin() + static_cast<long>(end));
}

InfoTag read_info_tag(const std::vector<uint8_t>& stream) {
  InfoTag t;
  FrameHeader h;
  if (stream.size() < 4 || !parse_frame_header(stream.data(), h)) return t;
  const size_t length = frame_length(h);
  if (length == 0 || length > stream.size()) return t;
  const int channels = h.mode == 3 ? 1 : 2;
  const size_t side = h.id ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
  const size_t crc_bytes = h.protection_bit ? 0 : 2;
  // Readers look for the name at 4 + side-information length, also in a
  // protected frame.
  const size_t at = 4 + side;
  // 156 is the tag with every optional field: 8 bytes of name and flags, 112 of counts, table and
  // quality, 36 from the encoder name to the tag CRC. The reads below rely on this check and test
  // no bounds themselves.
  if (at + 156 > length || at + 156 < 4 + crc_bytes + side) return t;
  const uint8_t* p = stream.data() + at;
  t.name.assign(reinterpret_cast<const char*>(p), 4);
  if (t.name != "Info" && t.name != "Xing") return t;
  t.found = true;
  t.frame_bytes = length;
  t.name_offset = at;
  // Every byte between the header (and CRC) and the name is zero; in a
  // protected frame the name's first two bytes end the side information.
  t.side_info_zero = true;
  for (size_t i = 4 + crc_bytes; i < at; ++i)
    if (stream[i] != 0) t.side_info_zero = false;
  t.granules_empty = granules_empty(stream.data() + 4 + crc_bytes, h.id == 1, channels);
  if (crc_bytes != 0) t.frame_crc_ok = frame_crc_matches(stream.data(), 8 * side);
  t.flags = be32(p + 4);
  // Fields present by flags, in order.
  const uint8_t* q = p + 8;
  if (t.flags & 1) t.frames = be32(q), q += 4;
  if (t.flags & 2) t.bytes = be32(q), q += 4;
  if (t.flags & 4) {
    for (int i = 0; i < 100; ++i) t.toc[static_cast<size_t>(i)] = q[i];
    q += 100;
  }
  if (t.flags & 8) t.quality = be32(q), q += 4;
  t.encoder.assign(reinterpret_cast<const char*>(q), 9);
  t.revision = q[9] >> 4;
  t.method = q[9] & 15;
  t.lowpass_hz = 100 * q[10];
  t.bitrate_kbps = q[20];
  // Two 12-bit numbers share three bytes: 24 04 6C gives delay 0x240 = 576 and padding 0x46C =
  // 1132.
  t.delay = (q[21] << 4) | (q[22] >> 4);
  t.padding = ((q[22] & 15) << 8) | q[23];
  t.misc = q[24];
  t.music_length = be32(q + 28);
  t.music_crc = be16(q + 32);
  t.tag_crc = be16(q + 34);
  // The tag CRC covers the frame from its first header byte through music_crc: 190 bytes in an
  // MPEG-1 stereo frame with every field present.
  const size_t before = static_cast<size_t>(q + 34 - stream.data());
  t.tag_crc_ok = crc16_reflected(stream.data(), before) == t.tag_crc;
  return t;
}

TaggedStream walk_tagged_stream(const std::vector<uint8_t>& stream) {
  TaggedStream w;
  w.tag = read_info_tag(stream);
  if (!w.tag.found) return w;
  size_t pos = w.tag.frame_bytes;
  while (pos + 4 <= stream.size()) {
    FrameHeader h;
    if (!parse_frame_header(stream.data() + pos, h)) break;
    const size_t length = frame_length(h);
    if (length == 0 || pos + length > stream.size()) break;
    w.samples_per_frame = h.id ? 1152 : 576;
    w.frame_offsets.push_back(pos);
    pos += length;
  }
  // An early break leaves pos short of the end, so a bad header, a free-format frame and a cut-off
  // last frame all show here.
  w.frames_whole = pos == stream.size();
  return w;
}

std::vector<std::string> check_info_tag(const std::vector<uint8_t>& stream, bool exact_toc) {
  std::vector<std::string> e;
  const TaggedStream w = walk_tagged_stream(stream);
  const InfoTag& t = w.tag;
  if (!t.found) return {"no tag frame"};
  if (!w.frames_whole) e.push_back("the frames behind the tag do not fill the stream");
  if (!t.side_info_zero) e.push_back("side information not zero");
  if (!t.granules_empty) e.push_back("a granule of the tag frame codes something");
  if (!t.frame_crc_ok) e.push_back("the tag frame's CRC does not match");
  if (t.flags != 15) e.push_back("flags " + std::to_string(t.flags));
  const size_t n = w.frame_offsets.size();
  if (t.frames != n)
    e.push_back("frame count " + std::to_string(t.frames) + ", frames " + std::to_string(n));
  if (t.bytes != stream.size())
    e.push_back("byte count " + std::to_string(t.bytes) + ", stream " +
                std::to_string(stream.size()));
  if (t.music_length != stream.size())
    e.push_back("music length " + std::to_string(t.music_length));
  if (!t.tag_crc_ok) e.push_back("tag CRC does not match");
  const uint16_t music =
      crc16_reflected(stream.data() + t.frame_bytes, stream.size() - t.frame_bytes);
  if (music != t.music_crc) e.push_back("music CRC does not match");
  for (size_t i = 1; i < 100; ++i)
    if (t.toc[i] < t.toc[i - 1])
      e.push_back("table of contents falls at entry " + std::to_string(i));
  // Each entry: the frame at i % of the frames, in 256ths of the stream.
  const size_t slack = exact_toc ? 0 : n / 2048;
  for (size_t i = 0; i < 100 && n > 0; ++i) {
    const size_t target = i * n / 100;
    bool matched = false;
    // With 5000 frames and slack allowed, entry 50 may stand for any frame from 2498 to 2500, but
    // must equal the share of one of them exactly.
    for (size_t f = target >= slack ? target - slack : 0; f <= target && !matched; ++f)
      matched = t.toc[i] == std::min<size_t>(255, w.frame_offsets[f] * 256 / stream.size());
    if (!matched) {
      e.push_back("table of contents entry " + std::to_string(i) + " is " +
                  std::to_string(t.toc[i]) + ", frame " + std::to_string(target) + " lies at " +
                  std::to_string(w.frame_offsets[target] * 256 / stream.size()));
      break;
    }
  }
  return e;
}

}  // namespace velqa::test
