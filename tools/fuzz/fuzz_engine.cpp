// libFuzzer harness for the whole engine: a configuration (every EncodeConfig
// field over its full int32 range, width_flag, algor_select, mono_downmix)
// followed by PCM for a few encoder_frame calls. Input and output buffers are
// sized exactly, so any read or write beyond them is caught by ASan.
#include <velqa/velqa.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velqa::EncodeConfig config;
  int32_t* fields[] = {&config.mode,          &config.bitrate,   &config.sample_rate,
                       &config.nsbstereo,     &config.filter_select, &config.bandwidth_hz,
                       &config.max_subbands,  &config.stereo_blend_lines, &config.npass,
                       &config.psy_lines,     &config.layer};
  for (int32_t* f : fields) *f = take_int(data, size);
  const int32_t width_flag = take_int(data, size);
  const int32_t algor_select = take_int(data, size);
  const int32_t mono_downmix = take_int(data, size);

  velqa::Encoder encoder;
  const int32_t need = velqa::encoder_init(encoder, config, width_flag, algor_select, mono_downmix);
  if (need <= 0) return 0;
  if (need > 1 << 20) std::abort();  // a set-up never asks for more than a few calls' worth

  velqa::EncodeConfig effective;
  velqa::encoder_query_config(encoder, effective);
  char text[velqa::kInfoStringRoom];
  velqa::encoder_info_string(encoder, text);
  if (std::memchr(text, 0, sizeof text) == nullptr) std::abort();

  std::vector<uint8_t> input(static_cast<size_t>(need));
  std::vector<uint8_t> output(velqa::kFrameOutputRoom);
  for (int call = 0; call < 4; ++call) {
    for (size_t i = 0; i < input.size(); ++i) input[i] = size ? data[(call * input.size() + i) % size] : 0;
    const velqa::CountPair r = velqa::encoder_frame(encoder, input, output);
    if (velqa::consumed_bytes(r) > static_cast<uint32_t>(need)) std::abort();
    if (velqa::produced_bytes(r) > velqa::kFrameOutputRoom) std::abort();
  }
  return 0;
}
