// The driver run in-process with a reader that fails on purpose: a read
// error mid-stream still codes every byte read before it, then reports.
#include "frontend/encode_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend/classic_console.h"
#include "support/mpeg_decode.h"

namespace velqa::frontend {
namespace {

// PCM bytes the failing reader still delivers before its error.
size_t read_budget = 0;

// Stands in for read_full and delivers at most read_budget bytes over all calls. The budget is
// shared state, so it must be set before each run that uses this reader.
ReadResult read_then_fail(int fd, std::span<uint8_t> buffer) {
  ReadResult r = read_full(fd, buffer.first(std::min(buffer.size(), read_budget)));
  read_budget -= r.bytes;
  // The error arrives together with the last bytes, not in a later empty read, so the driver has
  // to code this block before it acts on the error.
  if (read_budget == 0) r.error = true;
  return r;
}

// Rewinding lets the test read back what was written through the same handle. The character stays
// an int so that a 0xFF byte is not taken for EOF.
std::string text_of(std::FILE* file) {
  std::string text;
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
    text.push_back(static_cast<char>(c));
  return text;
}

TEST(EncodeFile, ReadErrorMidStreamCodesWhatWasReadThenReports) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char name[] = "/tmp/velqa_driver_XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string dir = name;
  const std::vector<uint8_t> wav =
      test::make_wav(test::sine(440, 8000, 44100, 40 * 1152, 2), 2, 44100);
  // 100000 PCM bytes: 21 whole calls of 4608 bytes and a rest for the flush.
  constexpr size_t READABLE = 100000;
  test::write_file(dir + "/in.wav", wav);
  // The reference input is the same file cut after its 44-byte header and the readable PCM bytes,
  // so its run ends by plain end of file at the point where the other one fails.
  test::write_file(dir + "/cut.wav", {wav.begin(), wav.begin() + 44 + READABLE});

  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  read_budget = READABLE;
  ClassicConsole failing_console(console);
  const EncodeResult failing =
      encode_file(dir + "/in.wav", dir + "/out.mp3", EncodeConfig{}, 0, 0,
                  DriverOptions{&failing_console, nullptr, read_then_fail, 0600, {}});
  std::FILE* reference_console = std::tmpfile();
  ASSERT_NE(reference_console, nullptr);
  ClassicConsole reference_run_console(reference_console);
  const EncodeResult reference =
      encode_file(dir + "/cut.wav", dir + "/ref.mp3", EncodeConfig{}, 0, 0,
                  DriverOptions{&reference_run_console, nullptr, read_full, 0600, {}});

  EXPECT_TRUE(failing.failed);
  EXPECT_FALSE(reference.failed);
  EXPECT_EQ(failing.frames, reference.frames);
  const std::vector<uint8_t> stream = test::read_file(dir + "/out.mp3");
  EXPECT_FALSE(stream.empty());
  EXPECT_EQ(stream, test::read_file(dir + "/ref.mp3")) << "not everything read was coded";
  const std::string text = text_of(console);
  // 21 * 4608 = 96768, so the remaining 3232 bytes are not in the reported count.
  EXPECT_NE(text.find("\n FILE READ ERROR\n frames     21 "), std::string::npos) << text;
  EXPECT_EQ(text_of(reference_console).find("ERROR"), std::string::npos);
  std::fclose(console);
  std::fclose(reference_console);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace velqa::frontend
