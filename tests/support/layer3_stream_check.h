// Test helper: walks an MPEG-1 or MPEG-2 (low sampling frequency) Layer III
// stream frame by frame, parses every header and side information block on
// its own (no encoder code) and checks the invariants a decoder relies on:
// frame lengths, padding, the bit reservoir (main_data_begin), the main data
// of each frame fitting between its start and the end of its own slot, the
// scalefactor bits fitting part2_3_length (short-block layouts included), the
// CRC of a protected frame, the side-information ranges, and, for streams with block switching, the
// block types of every channel in a valid window sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mpeg_decode.h"

namespace velqa::test {

struct Layer3GranuleSide {
  int part2_3_length = 0;
  int big_values = 0;
  int global_gain = 0;
  int scalefac_compress = 0;
  int window_switching_flag = 0;
  int block_type = 0;        // read when window_switching_flag is set
  int mixed_block_flag = 0;  // read when window_switching_flag is set
  std::array<int, 3> subblock_gain{};
  std::array<int, 3> table_select{};
  int region0_count = 0;
  int region1_count = 0;
  int preflag = 0;  // MPEG-1 only
  int scalefac_scale = 0;
  int count1table_select = 0;
  int part2_bits = 0;  // scalefactor bits implied by scalefac_compress (and the block type)
};

struct Layer3FrameInfo {
  FrameHeader header;
  size_t offset = 0;        // byte offset of the header in the stream
  int frame_bytes = 0;      // header + side information + main-data slot
  int side_info_bytes = 0;  // 17/32 (MPEG-1), 9/17 (MPEG-2)
  int slot_bytes = 0;       // main-data bytes this frame carries
  int main_data_begin = 0;
  int private_bits = 0;
  std::array<int, 2> scfsi{};  // MPEG-1: 4 bits per channel
  int granules = 0;            // 2 (MPEG-1) or 1 (MPEG-2)
  int channels = 0;
  std::array<std::array<Layer3GranuleSide, 2>, 2> gr{};  // [granule][channel]
  int part2_3_bits = 0;                                  // sum over granules and channels
  int main_data_start = 0;  // position of this frame's main data in the main-data stream
};

struct Layer3StreamReport {
  bool ok = false;                  // parsed to the end with no violation
  std::vector<std::string> errors;  // first violations, "frame N: ..."
  std::vector<Layer3FrameInfo> frames;
  size_t trailing_bytes = 0;  // bytes after the last complete frame
  int max_main_data_begin = 0;
  int ms_frames = 0;                         // frames with the mid/side bit of the mode extension
  int intensity_frames = 0;                  // frames with the intensity bit
  std::array<int, 4> block_type_granules{};  // granules (per channel) by block type
};

struct Layer3CheckOptions {
  int free_format_kbps = 0;        // total bitrate of a free-format stream (bitrate_index 0)
  bool check_padding_rule = true;  // padding follows the accumulator rule starting at fs
  // A variable bitrate: the bitrate index may change from frame to frame
  // (never to free format); the padding rule is then not checked.
  bool variable_bitrate = false;
  // The reference coder's own choices: long blocks only (unless
  // allow_block_switching), no mixed blocks, no CRC, scfsi and private bits
  // 0, mode extension 1 or 3 in joint stereo and 0 in the other modes.
  bool expect_encoder_rules = true;
  // Streams with block switching: start, short and stop granules allowed,
  // and the window sequence of every channel checked.
  bool allow_block_switching = false;
  // The encoder was asked for CRC protection: with the encoder rules, every
  // frame must carry a CRC. A CRC present is checked either way.
  bool expect_crc = false;
  size_t max_errors = 20;
};

Layer3StreamReport check_layer3_stream(const std::vector<uint8_t>& stream,
                                       const Layer3CheckOptions& options = {});

// Joined error lines, for test failure messages.
std::string layer3_report_text(const Layer3StreamReport& report);

}  // namespace velqa::test
