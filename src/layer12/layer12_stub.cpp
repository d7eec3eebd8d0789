// Placeholder entries until the Layer I/II coder lands: set-up fails.
#include "layer12/layer12.h"
#include "layer12/layer12_state.h"

namespace velqa::layer12 {
int32_t layer12_setup(Layer12State&, const EncodeConfig&, encoder::StreamParams&, EncodeConfig&) {
  return 0;
}
CountPair layer1_frame_coder(Layer12State&, const uint8_t*, uint8_t*) { return 0; }
CountPair layer2_frame_coder(Layer12State&, const uint8_t*, uint8_t*) { return 0; }
}  // namespace velqa::layer12
