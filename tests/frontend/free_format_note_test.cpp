// The free-format note as text, from the engine's bitrate report: nothing
// for a standard bitrate, one or two named neighbours, and a closed sentence
// when the report names none.
#include <gtest/gtest.h>

#include <string>

#include "frontend/free_format.h"

namespace velqa::frontend {
namespace {

TEST(FreeFormatNoteText, FollowsTheReport) {
  const std::string head =
      "velqa: note: 12 kbit/s is not a standard bitrate, so the stream is free format, which many "
      "players cannot read (ffmpeg and tools built on it read none)";
  struct Case {
    BitrateReport report;
    std::string note;
  };
  // total, free, lower, lower -B, upper, upper -B, lowest, highest
  const Case cases[] = {
      {{48, 0, 40, 20, 56, 28, 48, 320}, ""},
      {{12, 1, 8, 8, 16, 16, 8, 160},
       head + "; nearest standard bitrates: 8 kbit/s (-B8) and 16 kbit/s (-B16)\n"},
      {{12, 1, 0, 0, 16, 16, 12, 160}, head + "; nearest standard bitrate: 16 kbit/s (-B16)\n"},
      {{12, 1, 8, 4, 0, 0, 8, 12}, head + "; nearest standard bitrate: 8 kbit/s (-B4)\n"},
      {{12, 1, 0, 0, 0, 0, 12, 12}, head + ".\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(free_format_note(c.report), c.note);
}

TEST(FreeFormatNoteText, NothingWithoutAStream) {
  const Encoder none;
  EXPECT_EQ(free_format_note(none), "");
}

}  // namespace
}  // namespace velqa::frontend
