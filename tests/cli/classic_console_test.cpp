// The classic command line's console, compared with stored text: standard
// output, standard error and the exit status of a set of command lines, so
// that any change of them shows as plainly as a changed stream digest.
//
// The text is in tests/data/classic_console.txt. After a deliberate change,
// VELQA_UPDATE_CONSOLE_TEXT=1 rewrites it from the program's output (then
// read the difference before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "frontend/wav_fixtures.h"

namespace velqa::cli_test {
namespace {

using frontend::fixtures::format_body;
using frontend::fixtures::riff;

const std::string STORED = std::string(VELQA_TEST_DATA_DIR) + "/classic_console.txt";

// The command lines, run in a folder holding the files below.
const std::vector<std::vector<std::string>> COMMAND_LINES = {
    {"in.wav", "out.mp3"},
    {"in.wav", "out.mp2", "-L2", "-B96"},
    {"in.wav", "out.mp1", "-l1", "-M0", "-B192"},
    {"mono.wav", "out.mp3", "-M0"},
    {"in.wav", "out.mp3", "-M3", "-A2"},
    {"eight.wav", "out.mp3"},
    {"short.wav", "out.mp3"},
    {"in.wav", "out.mp3", "-B100"},
    {"-Q5", "in.wav", "out.mp3", "-L", "extra.mp3"},
    {"-H"},
    {"in.wav", "-help", "out.mp3"},
    {},
    {"absent.wav", "out.mp3"},
    {"bits24.wav", "out.mp3"},
    {"nochannels.wav", "out.mp3"},
    {"text.wav", "out.mp3"},
    {"in.wav", "in.wav"},
    {"in.wav", "out.mp3", "-A44000"},
    {"in.wav", "-"},
    {"-B", "128", "in.wav", "out.mp3"},
    {"in.wav", "out.mp3", "-l", "2"},
};

void write_inputs(const ScratchDir& dir) {
  test::write_file(dir.file("in.wav"),
                   test::make_wav(test::sine(440, 8000, 44100, 40 * 1152, 2), 2, 44100));
  test::write_file(dir.file("mono.wav"),
                   test::make_wav(test::sine(440, 8000, 22050, 10 * 1152, 1), 1, 22050));
  std::vector<uint8_t> eight(2 * 20 * 1152);
  for (size_t i = 0; i < eight.size(); ++i) eight[i] = static_cast<uint8_t>(128 + (i % 50) - 25);
  test::write_file(dir.file("eight.wav"), test::make_wav8(eight, 2, 32000));
  test::write_file(dir.file("short.wav"),
                   test::make_wav(test::sine(440, 8000, 44100, 1000, 2), 2, 44100));
  test::write_file(dir.file("bits24.wav"), riff({{"fmt ", format_body(1, 2, 44100, 6, 24)},
                                                 {"data", std::vector<uint8_t>(6000, 1)}}));
  test::write_file(dir.file("nochannels.wav"), riff({{"fmt ", format_body(1, 0, 44100, 6, 24)},
                                                     {"data", std::vector<uint8_t>(6000, 1)}}));
  test::write_file(dir.file("text.wav"), {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v', '\n'});
}

// A text as stored: one "|" line per line of the text (split at its
// newlines), carriage returns and backslashes escaped.
std::string stored_form(const std::string& text) {
  if (text.empty()) return {};
  std::string out = "|";
  for (const char c : text) {
    if (c == '\n') {
      out += "\n|";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out + "\n";
}

std::string case_text(const std::vector<std::string>& args, const RunResult& r) {
  std::string head = "$ velqa";
  for (const std::string& a : args) head += " " + a;
  std::string out = r.out;
  // A stream on standard output is no console text: only its size is kept.
  if (!args.empty() && args.size() >= 2 && args[1] == "-")
    out = "(a stream of " + std::to_string(r.out.size()) + " bytes)";
  return head + "\nexit " + std::to_string(r.exit_code) + "\nstdout\n" + stored_form(out) +
         "stderr\n" + stored_form(r.err) + "end\n";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stored cases, each from its "$ velqa" line to its "end" line.
std::vector<std::string> stored_cases(const std::string& text) {
  std::vector<std::string> cases;
  for (size_t at = text.find("$ velqa"); at != std::string::npos; at = text.find("\n$ velqa", at)) {
    if (text[at] == '\n') ++at;
    const size_t end = text.find("\nend\n", at);
    if (end == std::string::npos) break;
    cases.push_back(text.substr(at, end + 5 - at));
    at = end;
  }
  return cases;
}

TEST(ClassicConsole, MatchesTheStoredText) {
  ScratchDir dir;
  write_inputs(dir);
  std::vector<std::string> actual;
  for (const std::vector<std::string>& args : COMMAND_LINES) {
    const RunResult r = run_velqa(args, {dir.path()});
    ASSERT_EQ(r.signal, 0);
    actual.push_back(case_text(args, r));
    unlink(dir.file("out.mp3").c_str());
  }
  const char* update = std::getenv("VELQA_UPDATE_CONSOLE_TEXT");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream out(STORED, std::ios::binary);
    out << "# The classic command line's console for a set of command lines (see\n"
           "# tests/cli/classic_console_test.cpp): the exit status, then standard output\n"
           "# and standard error, one \"|\" line per line of text (\\r is a carriage return).\n";
    for (const std::string& c : actual) out << "\n" << c;
    ASSERT_TRUE(out.good()) << STORED;
  }
  const std::vector<std::string> stored = stored_cases(read_text(STORED));
  ASSERT_EQ(stored.size(), actual.size()) << STORED;
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(actual[i], stored[i]);
}

}  // namespace
}  // namespace velqa::cli_test
