// libFuzzer harness for the whole engine: a configuration (every EncodeConfig
// field over its full int32 range, width_flag, algor_select, mono_downmix)
// followed by PCM for a few encoder_frame calls (one per 512 PCM bytes given,
// 1 to 12; the bytes repeat as needed), then the end-of-stream flush when the
// engine has one. Input and output buffers are sized exactly, so any read or
// write beyond them is caught by ASan. Beyond memory errors the harness
// aborts on broken promises: a `need` or an output count out of range, an
// unterminated description, effective values outside their ranges, and
// output that does not consist of whole frames whose headers agree with the
// effective configuration.
#include <velqa/velqa.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

int32_t take_int(const uint8_t*& data, size_t& size) {
  uint32_t v = 0;
  const size_t n = size < 4 ? size : 4;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return static_cast<int32_t>(v);
}

// Aborts with the broken promise named, so that a crash file explains itself.
#define check(ok) check_at((ok), #ok, __LINE__)
void check_at(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_engine.cpp:%d: broken promise: %s\n", line, what);
  std::abort();
}

bool is_coded_rate(int32_t rate) {
  for (int32_t r : {22050, 24000, 16000, 44100, 48000, 32000})
    if (rate == r) return true;
  return false;
}

// Walks the frames of one call's output: each starts with a sync word and a
// header of the effective layer, mode and version, and the bytes end on a
// frame boundary as far as the header's length can be computed (free format
// frames are only checked at their start).
void check_frames(std::span<const uint8_t> out, const velqa::EncodeConfig& effective) {
  static constexpr int32_t KBPS[2][3][16] = {
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}}};
  size_t pos = 0;
  while (pos < out.size()) {
    check(out.size() - pos >= 4);
    const uint8_t* h = out.data() + pos;
    check(h[0] == 0xFF && (h[1] & 0xE0) == 0xE0);
    const int id = (h[1] >> 3) & 1;
    check(((h[1] >> 4) & 1) == 1);  // no MPEG-2.5
    const int layer = 4 - ((h[1] >> 1) & 3);
    check(layer == effective.layer);
    const int bitrate_index = h[2] >> 4;
    const int sf = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    check(bitrate_index != 15 && sf != 3);
    check((h[3] >> 6) == effective.mode);
    check(id == (effective.sample_rate >= 32000 ? 1 : 0));
    if (bitrate_index == 0) return;  // free format: no length in the header
    const int32_t kbps = KBPS[id][layer - 1][bitrate_index];
    const int32_t rate = effective.sample_rate;
    size_t length = 0;
    if (layer == 1) {
      length = static_cast<size_t>((12000 * kbps / rate + padding) * 4);
    } else {
      const int32_t slots = (layer == 3 && id == 0) ? 72000 : 144000;
      length = static_cast<size_t>(slots * kbps / rate + padding);
    }
    check(length >= 4 && pos + length <= out.size());
    pos += length;
  }
}

// The end-of-stream entry, when the engine has one: given a rest of fewer
// than `need` bytes and called until it reports no more bytes, its output
// checked like a frame call's; afterwards encoder_frame must do nothing.
template <typename E>
requires requires(E& e, std::span<const uint8_t> in, std::span<uint8_t> out) {
  encoder_flush(e, in, out);
}
void flush_stream(E& encoder, std::span<const uint8_t> rest, std::span<const uint8_t> input,
                  std::vector<uint8_t>& output, const velqa::EncodeConfig& effective) {
  for (int call = 0;; ++call) {
    // Silence to carry the last samples through the filters, then at most
    // the reservoir ring's 32 waiting frames.
    check(call < 256);
    const uint32_t produced = encoder_flush(encoder, rest, std::span<uint8_t>(output));
    if (produced == 0) break;
    check(produced <= velqa::FRAME_OUTPUT_ROOM);
    check_frames({output.data(), produced}, effective);
  }
  check(encoder_flush(encoder, rest, std::span<uint8_t>(output)) == 0);
  check(velqa::encoder_frame(encoder, input, output) == 0);
}
template <typename E>
void flush_stream(E&, std::span<const uint8_t>, std::span<const uint8_t>, std::vector<uint8_t>&,
                  const velqa::EncodeConfig&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velqa::EncodeConfig config;
  int32_t* fields[] = {
      &config.mode,          &config.bitrate,      &config.sample_rate,  &config.nsbstereo,
      &config.filter_select, &config.bandwidth_hz, &config.max_subbands, &config.stereo_blend_lines,
      &config.npass,         &config.psy_lines,    &config.layer};
  for (int32_t* f : fields) *f = take_int(data, size);
  const int32_t width_flag = take_int(data, size);
  const int32_t algor_select = take_int(data, size);
  const int32_t mono_downmix = take_int(data, size);

  velqa::Encoder encoder;
  const int32_t need = velqa::encoder_init(encoder, config, width_flag, algor_select, mono_downmix);
  if (need <= 0) return 0;
  check(need <= 1 << 20);  // a set-up never asks for more than a few calls' worth

  velqa::EncodeConfig effective;
  velqa::encoder_query_config(encoder, effective);
  check(effective.layer >= 1 && effective.layer <= 3);
  check(effective.mode >= 0 && effective.mode <= 3);
  check(is_coded_rate(effective.sample_rate));
  char text[velqa::INFO_STRING_ROOM];
  velqa::encoder_info_string(encoder, text);
  check(std::memchr(text, 0, sizeof text) != nullptr);

  std::vector<uint8_t> input(static_cast<size_t>(need));
  std::vector<uint8_t> output(velqa::FRAME_OUTPUT_ROOM);
  const size_t calls = size / 512 < 1 ? 1 : (size / 512 > 12 ? 12 : size / 512);
  for (size_t call = 0; call < calls; ++call) {
    for (size_t i = 0; i < input.size(); ++i)
      input[i] = size ? data[(call * input.size() + i) % size] : 0;
    const velqa::CountPair r = velqa::encoder_frame(encoder, input, output);
    check(velqa::consumed_bytes(r) <= static_cast<uint32_t>(need));
    check(velqa::produced_bytes(r) <= velqa::FRAME_OUTPUT_ROOM);
    check_frames({output.data(), velqa::produced_bytes(r)}, effective);
  }
  // The rest handed to the flush: fewer than `need` bytes, as many as the
  // first PCM byte says (in 256ths of `need`).
  const size_t rest_bytes = size ? input.size() * data[0] / 256 : 0;
  flush_stream(encoder, std::span<const uint8_t>(input.data(), rest_bytes), input, output,
               effective);
  return 0;
}
