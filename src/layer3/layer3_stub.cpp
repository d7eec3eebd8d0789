// Placeholder entries until the Layer III coder lands: set-up fails.
#include "layer3/layer3.h"
#include "layer3/layer3_state.h"

namespace velqa::layer3 {
int32_t layer3_setup(Layer3State&, const EncodeConfig&, encoder::StreamParams&, EncodeConfig&) {
  return 0;
}
CountPair layer3_frame_coder(Layer3State&, const uint8_t*, uint8_t*) { return 0; }
}  // namespace velqa::layer3
