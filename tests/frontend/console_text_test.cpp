/*
 * Pins the encoder's console output byte for byte, so any change in wording, spacing or line
 * breaks fails here. The banner and help printers write to stdout, so their output is captured
 * into a string and then compared; the prompt and error messages are constants and are compared
 * directly. Texts open with their own newline and do not end with one, which leaves the cursor on
 * the last line printed.
 */
#include "frontend/console_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velqa::frontend {
namespace {

// Takes any callable without arguments. The flush pushes text still held in the stdio buffer into
// the capture before it is read back. GoogleTest allows one stdout capture at a time, so calls
// must not be nested.
template <typename F>
std::string captured(F print) {
  testing::internal::CaptureStdout();
  print();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(ConsoleText, BannerIsTitleNoticeAndUsage) {
  const std::string banner = captured(print_banner);
  const std::string title = "\n  file-file MPEG Layer I/II/III audio encode v3.0/32\n";
  const std::string usage =
      "\n\n useage: velqa wave_file mpeg_file  -Llayer -Bbitrate -Mmode\n"
      "            -Nnsbstereo -Sfilter_select -Pnpass -Aalgor_select -Help";
  // Stops the test before the unsigned subtractions below could wrap around on a short banner, and
  // guarantees at least one character for the notice.
  ASSERT_GT(banner.size(), title.size() + usage.size());
  EXPECT_EQ(banner.substr(0, title.size()), title);
  EXPECT_EQ(banner.substr(banner.size() - usage.size()), usage);
  // The notice between them: one line that starts with a blank.
  const std::string notice =
      banner.substr(title.size(), banner.size() - title.size() - usage.size());
  ASSERT_FALSE(notice.empty());
  EXPECT_EQ(notice[0], ' ');
  // The line breaks around the notice belong to the end of the title and the start of the usage
  // text, so the notice itself has none.
  EXPECT_EQ(notice.find('\n'), std::string::npos);
  EXPECT_EQ(notice.find('\r'), std::string::npos);
}

TEST(ConsoleText, HelpTextByteForByte) {
  const std::vector<std::string> lines = {
      "layer",
      "          layer = 1 for Layer I, = 2 for Layer II, default = Layer III",
      "bitrate",
      "          Per channel bitrate in kbits per second.",
      "          Encoder will choose if -1. (default)",
      "mode",
      "          Select encoding mode:  stereo=0 joint=1 dual=2 mono=3.",
      "nsbstereo",
      "          Applies to joint stereo mode only.  Number of subbands to",
      "          encode in true stereo.  Valid values are 4, 8, 12, and 16.",
      "          The encoder limits choices to valid values.  The encoder",
      "          will make a default selection if nsbstereo = -1.",
      "filter_select (floating point velqa only)",
      "          Selects input filtering:  no filter = 0,  DC blocking",
      "          filter = 1.",
      "          if filter = -1 the encoder will choose (default)",
      "npass (floating point velqa only)",
      "          Number of times acoustic model is run per frame.  Valid",
      "          numbers are 0, 1, 2.  If npass = -1 encoder will choose.",
      "algor_select  0 = track input, 1=MPEG-1, 2=MPEG-2, xxxxx=sample_rate",
  };
  std::string want;
  // The newline goes before each line, so the help starts with one and ends right after
  // "sample_rate".
  for (const std::string& line : lines) want += "\n" + line;
  EXPECT_EQ(captured(print_help), want);
}

// The underscores in the open-input message are part of the expected text.
TEST(ConsoleText, MessagesAndPrompt) {
  EXPECT_EQ(STOP_KEY_PROMPT, "\n\n  <press any key to stop encoder>");
  EXPECT_EQ(MSG_CANNOT_ALLOCATE_BUFFER, "\n CANNOT ALLOCATE BUFFER");
  EXPECT_EQ(MSG_CANNOT_OPEN_INPUT_FILE, "\n CANNOT_OPEN_INPUT_FILE");
  EXPECT_EQ(MSG_UNRECOGNIZED_PCM_FILE_TYPE, "\n UNRECOGNIZED PCM FILE TYPE");
  EXPECT_EQ(MSG_UNSUPPORTED_PCM_FILE_TYPE, "\n UNSUPPORTED PCM FILE TYPE");
  EXPECT_EQ(MSG_CANNOT_CREATE_OUTPUT_FILE, "\n CANNOT CREATE OUTPUT FILE");
  EXPECT_EQ(MSG_DECODER_INIT_FAIL, "\n DECODER INIT FAIL");
  EXPECT_EQ(MSG_FILE_WRITE_ERROR, "\n FILE WRITE ERROR");
}

}  // namespace
}  // namespace velqa::frontend
