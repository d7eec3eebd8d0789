// The Info tag of a Layer III stream on the engine's side: whether the
// stream has one, the placeholder written ahead of the stream's first frame,
// the audio frames recorded as the calls write them, and the finished tag
// once the flush has ended.
#pragma once

#include <cstdint>
#include <span>

#include "tag/info_tag.h"
#include "velqa/velqa.h"

namespace velqa {

struct EncoderState;

// The tag of one stream (only a stream with a tag has one).
struct StreamTag {
  tag::TagLayout layout;
  // The audio frames the calls have written.
  tag::FrameIndex written;
  // The frames and gapless data the caller's expected input length gives
  // (frames negative when it gave none): what the placeholder says.
  tag::FrameIndex expected;
  tag::GaplessCounts expected_counts;
  // Decoded samples before the music: the Layer's delay, less the lead of
  // the rate converter's filter.
  int32_t leading = 0;
  // Input sample frames of the whole stream, fixed when the flush begins;
  // negative before.
  int64_t input_frames = -1;
  bool placeholder_written = false;  // the stream's first bytes are the tag frame
  bool complete = false;             // the flush has ended: the counts are final
};

// Whether `config` asks for a tag on the stream `s` has just set up, and if
// so its set-up (s.tag). Layer III only; a free-format stream whose frames
// cannot hold the tag gets none.
void stream_tag_setup(EncoderState& s, const EncodeConfig& config);

// Writes the placeholder tag frame at `out` when the stream's first bytes
// are due and it has a tag; returns the bytes written (0 otherwise).
uint32_t stream_tag_placeholder(EncoderState& s, uint8_t* out);

// Records the audio frames a call wrote (whole frames, back to back).
void stream_tag_record(EncoderState& s, std::span<const uint8_t> frames);

// The flush has begun: `input_bytes` is the whole stream's input.
void stream_tag_input_ended(EncoderState& s, int64_t input_bytes);

// The gapless data as it stands: final once `complete`, else what the
// expected input length gives.
tag::GaplessCounts stream_tag_counts(const EncoderState& s);

// Writes the tag frame as it stands at `out` (FRAME_OUTPUT_ROOM bytes of
// room): finished after the flush, else the placeholder. Returns its length,
// 0 when the stream has no tag frame.
uint32_t stream_tag_frame(const EncoderState& s, uint8_t* out);

}  // namespace velqa
