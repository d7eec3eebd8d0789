// Complete runs of the program on generated WAV files. These need a Layer
// coder in the engine; while none can set up a stream they are skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli_support.h"
#include "frontend/wav_fixtures.h"

namespace velqa::cli_test {
namespace {

using frontend::fixtures::Chunk;
using frontend::fixtures::fmt16;
using frontend::fixtures::riff;

constexpr int CALL_SAMPLES = 1152;

std::vector<int16_t> music(int rate, size_t frames, int channels) {
  std::vector<int16_t> a = test::sine(440, 6000, rate, frames, channels);
  const std::vector<int16_t> b = test::sine(1250, 3000, rate, frames, channels);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int16_t>(a[i] + b[i]);
  return a;
}

std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out;
  for (int16_t s : samples) frontend::fixtures::put_u16(out, static_cast<uint16_t>(s));
  return out;
}

// A stereo 44.1 kHz file of `calls` encode calls plus `extra` bytes.
std::vector<uint8_t> stereo_calls(size_t calls, size_t extra_bytes = 0) {
  std::vector<uint8_t> wav = test::make_wav(music(44100, calls * CALL_SAMPLES, 2), 2, 44100);
  wav.resize(wav.size() + extra_bytes, 0);
  return wav;
}

struct Counts {
  long frames = -1, in = -1, out = -1;
};

// The console output of a run, taken apart behind the format line.
struct RunLines {
  bool parsed = false;
  std::string info;              // the stream description
  std::vector<Counts> progress;  // "\r frames ..." lines
  Counts summary;
  std::string tail;  // everything behind the summary line
};

// Reads one counts line starting with `lead` at `pos`; the line must be
// exactly what the program's format gives for the numbers read.
bool read_counts(const std::string& text, size_t& pos, char lead, Counts& c) {
  if (pos >= text.size() || text[pos] != lead) return false;
  int used = 0;
  if (std::sscanf(text.c_str() + pos + 1, " frames %ld bytes in %ld bytes out %ld%n", &c.frames,
                  &c.in, &c.out, &used) != 3) {
    return false;
  }
  const std::string line = counts_line(lead, c.frames, c.in, c.out);
  if (text.compare(pos, line.size(), line) != 0) return false;
  pos += line.size();
  return true;
}

RunLines split_run(const std::string& out, const std::string& head) {
  RunLines lines;
  if (out.compare(0, head.size(), head) != 0) return lines;
  size_t pos = head.size();
  if (out.compare(pos, 2, "\n ") != 0) return lines;
  const size_t info_end = out.find('\n', pos + 2);
  if (info_end == std::string::npos) return lines;
  lines.info = out.substr(pos + 2, info_end - pos - 2);
  pos = info_end + 1;
  for (Counts c; read_counts(out, pos, '\r', c);) lines.progress.push_back(c);
  if (!read_counts(out, pos, '\n', lines.summary)) return lines;
  lines.tail = out.substr(pos);
  lines.parsed = true;
  return lines;
}

std::string stereo_head(const std::string& in = "in.wav", const std::string& out = "out.mp3") {
  return run_preamble(in, out) + format_line(2, 16, 44100, 0);
}

#define SKIP_WITHOUT_ENGINE(r) \
  ASSERT_FALSE(engine_unavailable(r)) << "the Layer coder refused the stream"

TEST(EncodeRun, InputShorterThanOneCallIsCodedWithoutProgress) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), test::make_wav(music(44100, 1000, 2), 2, 44100));
  const RunResult r = run_velqa({"in.wav", "out.mp3"}, {dir.path()});
  SKIP_WITHOUT_ENGINE(r);
  EXPECT_EQ(r.exit_code, 0);
  const RunLines lines = split_run(r.out, stereo_head());
  ASSERT_TRUE(lines.parsed) << r.out;
  EXPECT_TRUE(lines.progress.empty());
  // No whole call: 0 frames and 0 bytes in; the end of the input is still
  // coded, so bytes out is the size of a short, complete stream.
  ASSERT_TRUE(file_exists(dir.file("out.mp3")));
  const auto stream = bytes_of(dir.file("out.mp3"));
  EXPECT_FALSE(stream.empty());
  EXPECT_EQ(r.out, stereo_head() + "\n " + lines.info + "\n" +
                       counts_line('\n', 0, 0, static_cast<long>(stream.size())) + "\n");
  EXPECT_TRUE(test::decode_mpeg(stream).ok);
}

// Progress after calls 1 and 33, the summary after 40; the exit status is
// 0, not the number of calls. Standard input that is not a terminal is
// never read, whatever it holds.
TEST(EncodeRun, FortyCallsWithAnyNonTerminalInput) {
  for (Stdin input : {Stdin::DevNull, Stdin::Closed, Stdin::PipeWithKeys}) {
    ScratchDir dir;
    test::write_file(dir.file("in.wav"), stereo_calls(40, 1000));
    const RunResult r = run_velqa({"in.wav", "out.mp3"}, {dir.path(), input});
    SKIP_WITHOUT_ENGINE(r);
    const int which = static_cast<int>(input);
    EXPECT_EQ(r.exit_code, 0) << which;
    const RunLines lines = split_run(r.out, stereo_head());
    ASSERT_TRUE(lines.parsed) << r.out;
    ASSERT_EQ(lines.progress.size(), 2u) << which;
    EXPECT_EQ(lines.progress[0].frames, 1);
    EXPECT_EQ(lines.progress[0].in, 4608);
    EXPECT_EQ(lines.progress[1].frames, 33);
    EXPECT_EQ(lines.progress[1].in, 33 * 4608);
    const std::vector<uint8_t> stream = bytes_of(dir.file("out.mp3"));
    EXPECT_EQ(lines.summary.frames, 40) << which;
    EXPECT_EQ(lines.summary.in, 40 * 4608) << which;  // the 1000 bytes behind are never coded
    EXPECT_EQ(lines.summary.out, static_cast<long>(stream.size())) << which;
    EXPECT_EQ(lines.tail, "\n");
    const test::DecodedStream decoded = test::decode_mpeg(stream);
    EXPECT_TRUE(decoded.ok) << decoded.log;
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_GT(decoded.frames, 0u);
  }
}

// The data chunk's length is honoured when it is plausible, so metadata
// behind the data is not coded as sound.
TEST(EncodeRun, DataLengthLimitsTheAudio) {
  const std::vector<uint8_t> audio = pcm_bytes(music(44100, 10 * CALL_SAMPLES, 2));
  const Chunk trailer{"LIST", std::vector<uint8_t>(3 * 4608, 0x55)};
  struct Case {
    const char* name;
    std::optional<uint32_t> declared;
    long frames;
  };
  const Case cases[] = {
      {"exact length", std::nullopt, 10},
      {"odd length", 46081, 10},
      {"shorter length", 46080 - 4608, 9},
      {"length 0: read to the end", 0, 13},
      {"streaming length: read to the end", 0xFFFFFFFFu, 13},
      {"length past the end: read to the end", 100000, 13},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    test::write_file(dir.file("in.wav"), riff({fmt16(), {"data", audio, c.declared}, trailer}));
    const RunResult r = run_velqa({"in.wav", "out.mp3"}, {dir.path()});
    SKIP_WITHOUT_ENGINE(r);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    const RunLines lines = split_run(r.out, stereo_head());
    ASSERT_TRUE(lines.parsed) << c.name << r.out;
    EXPECT_EQ(lines.summary.frames, c.frames) << c.name;
    EXPECT_EQ(lines.summary.in, c.frames * 4608) << c.name;
  }
}

TEST(EncodeRun, DataChunkBehindLargeMetadataIsFound) {
  const std::vector<uint8_t> audio = pcm_bytes(music(44100, 10 * CALL_SAMPLES, 2));
  ScratchDir dir;
  // The same audio with and without 5000 bytes of metadata ahead of it.
  test::write_file(dir.file("plain.wav"), riff({fmt16(), {"data", audio}}));
  test::write_file(dir.file("tagged.wav"), riff({{"LIST", std::vector<uint8_t>(5000, 'x')},
                                                 fmt16(),
                                                 {"bext", std::vector<uint8_t>(700, 'y')},
                                                 {"data", audio}}));
  const RunResult plain = run_velqa({"plain.wav", "plain.mp3"}, {dir.path()});
  SKIP_WITHOUT_ENGINE(plain);
  const RunResult tagged = run_velqa({"tagged.wav", "tagged.mp3"}, {dir.path()});
  EXPECT_EQ(tagged.exit_code, 0);
  EXPECT_EQ(split_run(tagged.out, stereo_head("tagged.wav", "tagged.mp3")).summary.frames, 10);
  EXPECT_FALSE(bytes_of(dir.file("plain.mp3")).empty());
  EXPECT_EQ(bytes_of(dir.file("tagged.mp3")), bytes_of(dir.file("plain.mp3")));
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A write that fails (a full device, a file-size limit, a full file system)
// is reported once, and the summary's "bytes out" is what reached the
// output. The message comes before the summary when a write in the run
// fails, behind it when only the last write does.
TEST(EncodeRun, WriteErrorIsReportedOnceWithTheBytesThatReachedTheFile) {
  struct Case {
    const char* name;
    size_t calls;
    const char* output;    // "full/out.mp3": a 64 KiB file system mounted at full/
    long file_size_limit;  // RLIMIT_FSIZE, or -1
    bool in_the_run;       // a write in the run fails, not only the last one
  };
  const Case cases[] = {
      {"/dev/full, only the last write", 20, "/dev/full", -1, false},
      {"/dev/full, a write in the run", 200, "/dev/full", -1, true},
      {"file-size limit of 16 KiB", 200, "out.mp3", 16384, true},
      {"file-size limit of 100 KiB", 400, "out.mp3", 102400, true},
      {"file-size limit, only the last write", 20, "out.mp3", 4096, false},
      {"a full file system of 64 KiB", 400, "full/out.mp3", -1, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    test::write_file(dir.file("in.wav"), stereo_calls(c.calls));
    RunResult r;
    long file_size = 0;
    const std::string output = c.output;
    if (output == "full/out.mp3") {
      // A tmpfs in a mount namespace of its own (util-linux unshare, as a
      // user of a user namespace: no root needed); the file is copied out
      // for the test to see.
      if (access("/usr/bin/unshare", X_OK) != 0) {
        ADD_FAILURE() << c.name << ": needs /usr/bin/unshare (util-linux)";
        continue;
      }
      ASSERT_EQ(mkdir(dir.file("full").c_str(), 0700), 0);
      RunOptions options{dir.path()};
      options.program = "/usr/bin/unshare";
      const std::string script =
          "mount -t tmpfs -o size=64k tmpfs full || exit 99\n" + velqa_shell_command() +
          " in.wav full/out.mp3\nstatus=$?\ncp full/out.mp3 copy.mp3\nexit $status\n";
      r = run_velqa({"-r", "-m", "sh", "-c", script}, options);
      ASSERT_NE(r.exit_code, 99) << "no tmpfs could be mounted: " << r.err;
      file_size = static_cast<long>(bytes_of(dir.file("copy.mp3")).size());
      EXPECT_GT(file_size, 32768) << c.name;  // the file system filled up, more or less
    } else {
      RunOptions options{dir.path()};
      options.file_size_limit = c.file_size_limit;
      r = run_velqa({"in.wav", output}, options);
      if (output != "/dev/full") file_size = static_cast<long>(bytes_of(dir.file(output)).size());
    }
    SKIP_WITHOUT_ENGINE(r);
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(occurrences(r.out, "FILE WRITE ERROR"), 1u) << c.name << r.out;
    if (c.file_size_limit >= 0) {
      EXPECT_EQ(file_size, c.file_size_limit) << c.name;
    }
    // The console is a run's, with the one message in its place.
    const std::string message(frontend::MSG_FILE_WRITE_ERROR);
    std::string out = r.out;
    const size_t at = out.find(message);
    if (at != std::string::npos && c.in_the_run) out.erase(at, message.size());
    const RunLines lines = split_run(out, stereo_head("in.wav", output));
    ASSERT_TRUE(lines.parsed) << c.name << r.out;
    EXPECT_EQ(lines.summary.out, file_size) << c.name;
    if (c.in_the_run) {
      EXPECT_LT(lines.summary.frames, static_cast<long>(c.calls)) << c.name;
      EXPECT_EQ(r.out.compare(at, message.size() + 8, message + "\n frames"), 0) << c.name;
      EXPECT_EQ(lines.tail, "\n") << c.name;
    } else {
      EXPECT_EQ(lines.summary.frames, static_cast<long>(c.calls)) << c.name;
      EXPECT_EQ(lines.tail, message + "\n") << c.name;
    }
  }
}

// A pipe cannot seek back behind the header: the audio the header read
// took along is still coded, and the data length still holds.
TEST(EncodeRun, PipeInputCodesLikeAFile) {
  const std::vector<uint8_t> audio = pcm_bytes(music(44100, 30 * CALL_SAMPLES, 2));
  const std::vector<uint8_t> wav =
      riff({fmt16(), {"data", audio}, {"LIST", std::vector<uint8_t>(5 * 4608, 0x77)}});
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), wav);
  const RunResult from_file = run_velqa({"in.wav", "file.mp3"}, {dir.path()});
  SKIP_WITHOUT_ENGINE(from_file);
  RunOptions piped{dir.path(), Stdin::Bytes};
  piped.stdin_bytes = wav;
  const RunResult from_pipe = run_velqa({"/dev/stdin", "pipe.mp3"}, piped);
  EXPECT_EQ(from_pipe.exit_code, 0);
  const RunLines lines = split_run(from_pipe.out, stereo_head("/dev/stdin", "pipe.mp3"));
  ASSERT_TRUE(lines.parsed) << from_pipe.out;
  EXPECT_EQ(lines.summary.frames, 30);
  EXPECT_FALSE(bytes_of(dir.file("file.mp3")).empty());
  EXPECT_EQ(bytes_of(dir.file("pipe.mp3")), bytes_of(dir.file("file.mp3")));
}

struct StreamShape {
  int layer = 0, mode = 0;
};

StreamShape first_header(const std::vector<uint8_t>& stream) {
  test::FrameHeader h;
  if (stream.size() < 4 || !test::parse_frame_header(stream.data(), h)) return {};
  return {h.layer, h.mode};
}

// Modes above 3 are taken as 3: a stereo input is then coded as mono,
// exactly as with -M3.
TEST(EncodeRun, ModeAboveThreeCodesMono) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_calls(12));
  const RunResult m3 = run_velqa({"in.wav", "m3.mp3", "-M3"}, {dir.path()});
  SKIP_WITHOUT_ENGINE(m3);
  const RunResult m7 = run_velqa({"in.wav", "m7.mp3", "-m7"}, {dir.path()});
  EXPECT_EQ(m3.exit_code, 0);
  EXPECT_EQ(m7.exit_code, 0);
  const std::vector<uint8_t> stream = bytes_of(dir.file("m7.mp3"));
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(first_header(stream).mode, 3);
  EXPECT_EQ(stream, bytes_of(dir.file("m3.mp3")));
}

TEST(EncodeRun, MonoInputIsCodedMonoWhateverTheMode) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"),
                   test::make_wav(music(44100, 12 * CALL_SAMPLES, 1), 1, 44100));
  const RunResult r = run_velqa({"in.wav", "out.mp3", "-M0"}, {dir.path()});
  SKIP_WITHOUT_ENGINE(r);
  EXPECT_EQ(r.exit_code, 0);
  const RunLines lines =
      split_run(r.out, run_preamble("in.wav", "out.mp3") + format_line(1, 16, 44100, 0));
  ASSERT_TRUE(lines.parsed) << r.out;
  EXPECT_EQ(lines.summary.in, 12 * 2304);
  EXPECT_EQ(first_header(bytes_of(dir.file("out.mp3"))).mode, 3);
}

struct LayerCase {
  const char* option;
  int layer;
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.option; }

class LayerOption : public testing::TestWithParam<LayerCase> {};

TEST_P(LayerOption, SelectsTheLayer) {
  ScratchDir dir;
  test::write_file(dir.file("in.wav"), stereo_calls(12));
  const RunResult r = run_velqa({"in.wav", "out.mp3", GetParam().option}, {dir.path()});
  ASSERT_FALSE(engine_unavailable(r))
      << "the Layer " << GetParam().layer << " coder refused the stream";
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(first_header(bytes_of(dir.file("out.mp3"))).layer, GetParam().layer);
}

INSTANTIATE_TEST_SUITE_P(EncodeRun, LayerOption,
                         testing::Values(LayerCase{"-L1", 1}, LayerCase{"-l2", 2},
                                         LayerCase{"-L3", 3}, LayerCase{"-L", 3},
                                         LayerCase{"-L7", 3}),
                         [](const testing::TestParamInfo<LayerCase>& info) {
                           const std::string option = info.param.option + 1;
                           return option.size() > 1 ? option : option + "_without_value";
                         });

}  // namespace
}  // namespace velqa::cli_test
