// The Info tag frame: the first frame of a Layer III stream, a valid frame of
// the stream's own version, rate and mode whose side information is all zero
// (a decoder that does not know the tag plays it as silence), carrying in
// its main-data area the stream's frame and byte counts, a table of contents
// for seeking, and the gapless data: how many decoded samples come before
// the music and after it.
//
// Layout from 4 + side-information length: "Info" (constant bitrate) or
// "Xing" (variable), four flag bytes, frame count, byte count, 100 table
// entries, quality; then the 36-byte extension: encoder string (9), revision
// and method, lowpass (100 Hz), peak, two gains, flags, bitrate, delay and
// padding (12 bits each), misc, gain, preset, music length, music CRC, and
// the CRC of every byte of the frame before it. All numbers are big-endian.
//
// The frames that follow the tag are counted as they are written (their
// sizes as they come, so a variable bitrate needs nothing more); the tag is
// written from those counts.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/stream_params.h"

namespace velqa::tag {

// A standard decoder's own delay: its output lags the MPEG audio frames'
// coded samples by this many samples. The tag's delay and padding leave it
// out (a decoder adds it back when it trims).
inline constexpr int32_t DECODER_DELAY = 529;
inline constexpr int32_t TOC_ENTRIES = 100;
// Bytes from the tag's name to the end of its extension: name, flags, frame
// count, byte count, table of contents, quality (120), extension (36).
inline constexpr int32_t TAG_BYTES = 156;
inline constexpr int32_t ENCODER_STRING_BYTES = 9;
// Largest value of the 12-bit delay and padding fields.
inline constexpr int32_t GAPLESS_FIELD_MAX = 4095;
// Frame offsets the index keeps: a power of two. Beyond it every other one is
// dropped and the spacing doubled, so the offset the table of contents uses
// lies less than frames / (CAPACITY / 2) frames before the exact one.
inline constexpr int32_t INDEX_CAPACITY = 4096;

// CRC-16 with the generator 0x8005 taken bit-reversed (0xA001), the register
// starting at `crc` (0 for a new sum), bytes least significant bit first: the
// sum the tag's two CRC fields hold.
uint16_t tag_crc(std::span<const uint8_t> bytes, uint16_t crc = 0);

// The audio frames behind the tag frame, as they are written.
struct FrameIndex {
  int64_t frames = 0;      // frames recorded
  int64_t bytes = 0;       // their bytes
  uint16_t music_crc = 0;  // tag_crc of their bytes (frames recorded with their bytes only)
  int64_t stride = 1;      // frames between kept offsets, a power of two
  int32_t kept = 0;        // entries of `offsets` in use
  // offsets[k]: bytes of the frames before frame k * stride.
  std::array<int64_t, INDEX_CAPACITY> offsets{};
};

// Records one frame of `size` bytes.
void index_add_size(FrameIndex& index, int32_t size);
// Records one frame and adds its bytes to the music CRC.
void index_add_frame(FrameIndex& index, std::span<const uint8_t> frame);
// Bytes of the frames before frame `frame` (0 <= frame < index.frames), or
// of the nearest earlier kept frame when that one's offset was dropped.
int64_t index_offset(const FrameIndex& index, int64_t frame);

// Length in bytes of the Layer III frame whose header is at `header`
// (bitrate index 0: free format, whose unpadded length is
// `free_frame_bytes`); 0 when the header names no Layer III frame.
int32_t layer3_frame_length(const uint8_t* header, int32_t free_frame_bytes);

// What the tag says that is fixed when the stream is set up.
struct TagLayout {
  common::HeaderTemplate header{};  // the tag frame's header (its bitrate, no padding)
  int32_t frame_bytes = 0;          // the tag frame's length
  // Where the name begins: behind the header and the side information's
  // length, also in a protected stream (decoders look for the name there),
  // where its first two bytes fall on the side information's last two: they
  // leave every granule empty (part2_3_length and big_values stay zero) and
  // count in the frame's CRC.
  int32_t tag_offset = 0;
  int32_t crc_bytes = 0;          // 2 in a protected stream
  int32_t side_info_bytes = 0;    // 17/32 (MPEG-1), 9/17 (MPEG-2)
  int32_t samples_per_frame = 0;  // 1152 (MPEG-1), 576 (MPEG-2)
  int32_t variable = 0;           // 1: "Xing" (variable bitrate), 0: "Info"
  int32_t lowpass_hz = 0;         // the coder's upper audio frequency
  int32_t bitrate_kbps = 0;       // the stream's total bitrate
  int32_t mode = 0;               // header mode
  int32_t source_rate = 0;        // input rate in Hz
  int32_t quality = 0;            // the quality field (0..100)
  std::array<char, ENCODER_STRING_BYTES> encoder{};
};

// Fills `layout` for a stream with `params` whose frames begin with
// `stream_header`, carry `side_info_bytes` of side information and, in free
// format, are `free_frame_bytes` long unpadded. The tag frame takes the
// stream's bitrate, or the next one up whose frame holds the tag; in free
// format the stream's own length. False when no frame can hold it (free
// format below the tag's size) or the stream is not Layer III.
bool tag_layout_setup(TagLayout& layout, const common::StreamParams& params,
                      const common::HeaderTemplate& stream_header, int32_t side_info_bytes,
                      int32_t free_frame_bytes);

// The gapless data of a stream: where the music lies in a standard decoder's
// output of every audio frame (frames x samples_per_frame samples).
struct GaplessCounts {
  int64_t frames = -1;         // audio frames; negative: unknown
  int64_t music_samples = -1;  // samples of the music; negative: unknown
  int32_t leading = 0;         // decoded samples before the music
  // frames x samples_per_frame - leading - music_samples (0 when unknown).
  int32_t trailing = 0;
};

// Writes the tag frame (layout.frame_bytes bytes) at `out`. `index` holds the
// audio frames (nullptr, or no frames: the counts are unknown and written
// as 0); `counts` the gapless data. Returns layout.frame_bytes.
int32_t write_tag_frame(const TagLayout& layout, const FrameIndex* index,
                        const GaplessCounts& counts, uint8_t* out);

}  // namespace velqa::tag
