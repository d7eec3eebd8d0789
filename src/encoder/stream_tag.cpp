#include "encoder/stream_tag.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "encoder/encoder_state.h"
#include "layer3/quality/vbr.h"

namespace velqa {

namespace {

// The encoder string: the program's name and version, space-filled.
std::array<char, tag::ENCODER_STRING_BYTES> encoder_string() {
  std::array<char, tag::ENCODER_STRING_BYTES> text;
  text.fill(' ');
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "velqa%s", VELQA_SHORT_VERSION);
  std::memcpy(text.data(), buffer,
              static_cast<size_t>(std::clamp(n, 0, tag::ENCODER_STRING_BYTES)));
  return text;
}

// Music samples at the coded rate for `input_frames` at the input rate.
int64_t music_samples(const EncoderState& s, int64_t input_frames) {
  if (s.input_rate == s.coded_rate) return input_frames;
  return std::llround(static_cast<double>(input_frames) * s.coded_rate / s.input_rate);
}

int32_t frames_per_block(const EncoderState& s) { return s.params.id == 1 ? 1 : 2; }

tag::GaplessCounts counts_for(const StreamTag& t, int64_t frames, int64_t music) {
  tag::GaplessCounts c;
  c.leading = t.leading;
  if (frames < 0 || music < 0) return c;
  c.frames = frames;
  c.music_samples = music;
  const int64_t decoded = frames * t.layout.samples_per_frame;
  c.trailing = static_cast<int32_t>(std::max<int64_t>(0, decoded - t.leading - music));
  return c;
}

// The frames an input of `input_frames` gives, sized as the stream's padding
// rule will size them.
void predict(EncoderState& s, int64_t input_frames) {
  StreamTag& t = *s.tag;
  const int64_t blocks = stream_blocks(s, input_frames * s.input_frame_bytes);
  const int64_t frames = blocks * frames_per_block(s);
  common::FramePadding padding = s.layer3->padding;  // as yet untouched by any frame
  for (int64_t f = 0; f < frames; ++f)
    tag::index_add_size(t.expected, padding.frame_bytes + (common::next_frame_padded(padding)));
  t.expected_counts = counts_for(t, frames, music_samples(s, input_frames));
}

}  // namespace

void stream_tag_setup(EncoderState& s, const EncodeConfig& config) {
  s.tag.reset();
  if (!s.layer3) return;
  const layer3::Layer3Setup& st = s.layer3->setup;
  const bool wanted = config.info_tag > 0 || (config.info_tag < 0 && config.quality != 0);
  if (!wanted) return;
  auto t = std::make_unique<StreamTag>();
  if (!tag::tag_layout_setup(t->layout, s.params, st.header, st.side_info_bytes, st.frame_bytes))
    return;
  t->layout.lowpass_hz = s.layer3->lowpass_hz;
  if (layer3::vbr_requested(config)) {
    // "Xing", and the quality field as the level gives it (100 best); an
    // average bitrate gives the level its target starts at.
    t->layout.variable = 1;
    const float level = std::min(layer3::vbr_start_level(config, st.fs, st.channels), 9.0f);
    t->layout.quality =
        std::clamp(static_cast<int32_t>(std::lround(100.0f - 10.0f * level)), 0, 100);
    // The bitrate field: an average bitrate's target, else the frames'
    // lower bound (0: none).
    t->layout.bitrate_kbps = config.abr_kbps > 0 ? config.abr_kbps : config.vbr_min_kbps;
  }
  t->layout.source_rate = s.input_rate;
  t->layout.encoder = encoder_string();
  t->leading = std::max(0, static_cast<int32_t>(std::lround(s.decoded_delay - s.converter_lead)));
  t->expected_counts = counts_for(*t, -1, -1);
  const bool variable = t->layout.variable != 0;
  s.tag = std::move(t);
  if (config.expected_input_frames < 0) return;
  if (!variable) {
    predict(s, config.expected_input_frames);
    return;
  }
  // Frame sizes are not known ahead: the placeholder has the gapless data
  // and no counts (the finished tag has them).
  const int64_t blocks = stream_blocks(s, config.expected_input_frames * s.input_frame_bytes);
  s.tag->expected_counts = counts_for(*s.tag, blocks * frames_per_block(s),
                                      music_samples(s, config.expected_input_frames));
}

uint32_t stream_tag_placeholder(EncoderState& s, uint8_t* out) {
  if (!s.tag || s.tag->placeholder_written) return 0;
  s.tag->placeholder_written = true;
  return stream_tag_frame(s, out);
}

void stream_tag_record(EncoderState& s, std::span<const uint8_t> frames) {
  if (!s.tag) return;
  const int32_t free_bytes = s.layer3->setup.frame_bytes;
  while (!frames.empty()) {
    const int32_t length =
        frames.size() >= 4 ? tag::layer3_frame_length(frames.data(), free_bytes) : 0;
    if (length <= 0 || static_cast<size_t>(length) > frames.size()) return;  // not our frames
    tag::index_add_frame(s.tag->written, frames.first(static_cast<size_t>(length)));
    frames = frames.subspan(static_cast<size_t>(length));
  }
}

void stream_tag_input_ended(EncoderState& s, int64_t input_bytes) {
  if (!s.tag) return;
  s.tag->input_frames = (input_bytes + s.input_frame_bytes - 1) / s.input_frame_bytes;
}

tag::GaplessCounts stream_tag_counts(const EncoderState& s) {
  if (!s.tag) return tag::GaplessCounts{};
  const StreamTag& t = *s.tag;
  if (t.complete) return counts_for(t, t.written.frames, music_samples(s, t.input_frames));
  return t.expected_counts;
}

uint32_t stream_tag_frame(const EncoderState& s, uint8_t* out) {
  if (!s.tag || !s.tag->placeholder_written) return 0;
  const StreamTag& t = *s.tag;
  const tag::FrameIndex* index = t.complete                      ? &t.written
                                 : t.expected_counts.frames >= 0 ? &t.expected
                                                                 : nullptr;
  return static_cast<uint32_t>(tag::write_tag_frame(t.layout, index, stream_tag_counts(s), out));
}

}  // namespace velqa
