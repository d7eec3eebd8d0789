// Test helper: reads an Info (or Xing) tag frame at the start of a Layer III
// stream with nothing of the encoder's code, and checks it against the
// frames that follow it: frame and byte counts, the table of contents (rising,
// every entry the place of the frame at its share of the frames), the music
// CRC, the tag's own CRC and the frame's CRC in a protected stream.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velqa::test {

struct InfoTag {
  bool found = false;
  size_t frame_bytes = 0;       // the tag frame's length
  size_t name_offset = 0;       // where "Info" or "Xing" begins
  std::string name;             // "Info" or "Xing"
  bool side_info_zero = false;  // zero up to the name
  bool granules_empty = false;  // every granule's part2_3_length and big_values zero
  bool frame_crc_ok = true;     // the frame's CRC (true when not protected)
  uint32_t flags = 0;
  uint32_t frames = 0;
  uint32_t bytes = 0;
  std::array<uint8_t, 100> toc{};
  uint32_t quality = 0;
  std::string encoder;  // 9 bytes
  int revision = 0, method = 0;
  int lowpass_hz = 0;
  int bitrate_kbps = 0;
  int delay = 0, padding = 0;  // 12 bits each
  int misc = 0;
  uint32_t music_length = 0;
  uint16_t music_crc = 0;
  uint16_t tag_crc = 0;
  bool tag_crc_ok = false;  // tag_crc matches the frame's bytes before it
};

// The tag frame at the start of `stream` (found false without one).
InfoTag read_info_tag(const std::vector<uint8_t>& stream);

// The stream's frames behind its tag frame, as their headers give them.
struct TaggedStream {
  InfoTag tag;
  std::vector<size_t> frame_offsets;  // from the stream's start
  int samples_per_frame = 0;
  bool frames_whole = false;  // the frames fill the stream to its last byte
};
TaggedStream walk_tagged_stream(const std::vector<uint8_t>& stream);

// Every disagreement between the tag and the frames behind it, one line each;
// empty when the tag matches. `exact_toc`: each entry is the share of the
// very frame at its place (else of a frame at most frames / 2048 earlier).
std::vector<std::string> check_info_tag(const std::vector<uint8_t>& stream, bool exact_toc = true);

// The length of the ID3v2 tag at the start of `bytes` (header and body), 0
// when there is none.
size_t id3v2_length(const std::vector<uint8_t>& bytes);

// `bytes` without a leading ID3v2 tag and a trailing ID3v1 tag.
std::vector<uint8_t> without_id3(const std::vector<uint8_t>& bytes);

// CRC-16 with the reflected generator 0xA001, starting at 0.
uint16_t crc16_reflected(const uint8_t* data, size_t size, uint16_t crc = 0);

}  // namespace velqa::test
