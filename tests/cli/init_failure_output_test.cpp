// Regression: a run whose engine set-up fails must not cost the user an
// existing output file. Found with option values at the int32 extremes:
// -A2147483647 (and any -A rate that is not coded, such as -A44000) printed
// "DECODER INIT FAIL" and exited 1, but the output had already been created
// and truncated to nothing. Odd input rates with such a rate fail the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"

namespace velqa::cli_test {
namespace {

TEST(InitFailure, ExistingOutputIsKept) {
  const std::vector<uint8_t> precious = {'o', 'l', 'd', ' ', 's', 't', 'r', 'e', 'a', 'm'};
  struct Case {
    int rate;
    std::string option;
  };
  for (const Case& c : {Case{44100, "-A2147483647"}, Case{44100, "-A44000"}, Case{47999, "-A22000"},
                        Case{12345, "-A8000"}}) {
    const std::string name = std::to_string(c.rate) + " " + c.option;
    ScratchDir dir;
    test::write_file(dir.file("in.wav"),
                     test::make_wav(test::sine(440, 8000, c.rate, 4000, 2), 2, c.rate));
    test::write_file(dir.file("out.mp3"), precious);
    const RunResult r = run_velqa({"in.wav", "out.mp3", c.option}, {dir.path()});
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.out, run_preamble("in.wav", "out.mp3") + format_line(2, 16, c.rate, 0) +
                         "\n DECODER INIT FAIL\n")
        << name;
    EXPECT_EQ(bytes_of(dir.file("out.mp3")), precious) << name;
  }
}

// Without an earlier output, a refused stream leaves no empty file behind.
TEST(InitFailure, NoOutputFileIsLeftBehind) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"),
                   test::make_wav(test::sine(440, 8000, 44100, 4000, 2), 2, 44100));
  const RunResult r = run_velqa({"in.wav", "out.mp3", "-A44000"}, {dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\n DECODER INIT FAIL"), std::string::npos) << r.out;
  EXPECT_FALSE(file_exists(dir.file("out.mp3")));
}

}  // namespace
}  // namespace velqa::cli_test
