// The note on standard error for a free-format stream: a total bitrate that
// is not in the Layer's bitrate list is coded as free format, which many
// decoders do not read, so the user is told and shown the nearest standard
// bitrates.
#pragma once

#include <string>

#include "velqa/velqa.h"

namespace velqa::frontend {

// The note for the stream of `effective` (the engine's effective
// configuration: per-channel bitrate, coded rate, mode, layer), one line
// ending in a newline; empty when the bitrate is a standard one.
std::string free_format_note(const EncodeConfig& effective);

}  // namespace velqa::frontend
