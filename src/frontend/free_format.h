// The note on standard error for a free-format stream: a total bitrate that
// is not in the Layer's bitrate list is coded as free format, which many
// decoders do not read, so the user is told and shown the nearest standard
// bitrates with the -B values that give them.
#pragma once

#include <string>

#include "velqa/velqa.h"

namespace velqa::frontend {

// The note for a stream with the engine's bitrate report `report`, one line
// ending in a newline; empty when the bitrate is a standard one.
std::string free_format_note(const BitrateReport& report);

// The note for the stream set up on `encoder`.
std::string free_format_note(const Encoder& encoder);

}  // namespace velqa::frontend
