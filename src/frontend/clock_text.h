// Durations as people read them on a console.
#pragma once

#include <cstdint>
#include <string>

namespace velqa::frontend {

// "m:ss.s", or "h:mm:ss.s" from an hour on; tenths cut, not rounded (a
// stream never claims more than it holds). Negative values count as 0.
std::string clock_text(double seconds);

// Seconds of audio in `bytes` PCM bytes of `block_bytes` per sample frame
// at `rate` Hz; 0 when the format is unknown.
double audio_seconds(int64_t bytes, int32_t block_bytes, int32_t rate);

}  // namespace velqa::frontend
