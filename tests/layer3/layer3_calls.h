// The Layer III test programs' one loop of frame-coder calls: a set-up state
// driven over interleaved 16-bit PCM, then (optionally) flushed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "layer3/layer3.h"
#include "layer3/layer3_state.h"

namespace velqa::layer3::test {

struct CallRun {
  std::vector<uint8_t> stream;
  uint32_t max_call_bytes = 0;  // most bytes a single call wrote
  int32_t calls = 0;            // layer3_frame_coder calls
};

// Codes `pcm`, zero-padded to whole calls of need / 2 samples, checking that
// every call takes `need` bytes and writes at most FRAME_OUTPUT_ROOM; with
// `flush` the frames still waiting at the end are written too.
inline CallRun run_calls(Layer3State& state, int32_t need, std::vector<int16_t> pcm,
                         bool flush = true) {
  CallRun run;
  const size_t call_samples = static_cast<size_t>(need) / 2;
  pcm.resize((pcm.size() + call_samples - 1) / call_samples * call_samples, 0);
  std::vector<uint8_t> input(static_cast<size_t>(need));
  std::vector<uint8_t> out(FRAME_OUTPUT_ROOM);
  const auto keep = [&](uint32_t n) {
    run.max_call_bytes = std::max(run.max_call_bytes, n);
    run.stream.insert(run.stream.end(), out.begin(), out.begin() + n);
  };
  for (size_t at = 0; at < pcm.size(); at += call_samples) {
    for (size_t i = 0; i < call_samples; ++i) {
      const auto v = static_cast<uint16_t>(pcm[at + i]);
      input[2 * i] = static_cast<uint8_t>(v & 0xFF);
      input[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    const CountPair r = layer3_frame_coder(state, input.data(), out.data());
    EXPECT_EQ(consumed_bytes(r), static_cast<uint32_t>(need));
    EXPECT_LE(produced_bytes(r), FRAME_OUTPUT_ROOM);
    keep(produced_bytes(r));
    ++run.calls;
  }
  if (flush) {
    for (uint32_t n; (n = layer3_flush(state, out.data())) != 0;) keep(n);
  }
  return run;
}

}  // namespace velqa::layer3::test
