// Bad input to the program, run as a process: headers with garbage chunk
// lengths, inputs and outputs that cannot be opened, files cut off in the
// middle of a sample frame and option values at the int32 extremes. Every
// run must end with its message and exit status, leave the files it refuses
// to touch as they were, and never crash (no signal, nothing on standard
// error but the reason of a refusal, where a sanitizer would report).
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
using frontend::fixtures::data_chunk;
using frontend::fixtures::fmt16;
using frontend::fixtures::put_u16;
using frontend::fixtures::riff;

const std::vector<uint8_t> PRECIOUS = {'o', 'l', 'd', ' ', 's', 't', 'r', 'e', 'a', 'm', 0, 255};

const std::string UNRECOGNIZED = "\n UNRECOGNIZED PCM FILE TYPE\n";
const std::string CANNOT_OPEN = "\n CANNOT_OPEN_INPUT_FILE\n";
const std::string CANNOT_CREATE = "\n CANNOT CREATE OUTPUT FILE\n";
const std::string INIT_FAIL = "\n DECODER INIT FAIL\n";

std::vector<uint8_t> pcm16(size_t frames, int channels) {
  std::vector<uint8_t> bytes;
  for (int16_t s : test::sine(440, 9000, 44100, frames, channels))
    put_u16(bytes, static_cast<uint16_t>(s));
  return bytes;
}

// Standard error holds the reason line of a failure and nothing else.
void expect_no_crash(const RunResult& r, const std::string& name, const std::string& reason = "") {
  EXPECT_EQ(r.signal, 0) << name;
  EXPECT_EQ(r.err, reason) << name;
}

struct Summary {
  bool found = false;
  long frames = -1, in = -1, out = -1;
};

// The summary line: the last "\n frames" line, followed by the final "\n".
Summary summary_of(const std::string& out) {
  Summary s;
  const size_t at = out.rfind("\n frames ");
  if (at == std::string::npos) return s;
  if (std::sscanf(out.c_str() + at, "\n frames %ld bytes in %ld bytes out %ld", &s.frames, &s.in,
                  &s.out) != 3) {
    return s;
  }
  s.found =
      out.compare(at, std::string::npos, counts_line('\n', s.frames, s.in, s.out) + "\n") == 0;
  return s;
}

// A run that coded a stream: exit 0, the summary last, and an output that
// decodes cleanly (or is empty when nothing was coded).
void expect_coded(const RunResult& r, const std::string& out_path, const std::string& head,
                  const std::string& name, long frames) {
  expect_no_crash(r, name);
  EXPECT_EQ(r.exit_code, 0) << name << r.out;
  EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << name << r.out;
  const Summary s = summary_of(r.out);
  ASSERT_TRUE(s.found) << name << r.out;
  if (frames >= 0) {
    EXPECT_EQ(s.frames, frames) << name;
  }
  const std::vector<uint8_t> stream = bytes_of(out_path);
  EXPECT_EQ(static_cast<long>(stream.size()), s.out) << name;
  if (s.out == 0) return;
  const test::DecodedStream d = test::decode_mpeg(stream);
  EXPECT_TRUE(d.ok) << name << ": " << d.log;
  EXPECT_EQ(d.errors, 0) << name;
  EXPECT_GT(d.frames, 0u) << name;
}

// Headers whose chunk lengths are garbage. A length that runs past the end
// of the file hides every chunk behind it: without a format chunk or
// without a data chunk the file is not recognised (libsndfile, asked next,
// refuses them too), and why is said on standard error; a data length past
// the end is not believed and the audio runs to the end of the file.
TEST(BadInput, GarbageChunkLengths) {
  const std::vector<uint8_t> audio = pcm16(10 * 1152, 2);
  const std::string no_format = "no format chunk";
  const std::string no_data =
      "no data chunk: no chain of chunks from the start of the file leads to one";
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::string reason;  // empty: coded to the end
  };
  const std::vector<Case> cases = {
      {"huge length ahead of fmt",
       {{"JUNK", {1, 2, 3, 4}, 0xFFFFFFF0u}, fmt16(), {"data", audio}},
       no_format},
      {"negative length ahead of fmt",
       {{"JUNK", {1, 2, 3, 4}, 0x80000000u}, fmt16(), {"data", audio}},
       no_format},
      {"length past the end ahead of fmt",
       {{"JUNK", {1, 2, 3, 4}, 200000u}, fmt16(), {"data", audio}},
       no_format},
      {"fmt body cut short",
       {{"fmt ", {1, 0, 2, 0, 0x44, 0xAC}, 16u}},
       "its format chunk is cut short"},
      {"huge fmt length", {{"fmt ", fmt16().body, 0xFFFFFFFFu}, {"data", audio}}, no_data},
      {"negative fmt length", {{"fmt ", fmt16().body, 0x80000000u}, {"data", audio}}, no_data},
      {"length past the end between fmt and data",
       {fmt16(), {"LIST", {1, 2, 3, 4}, 150000u}, {"data", audio}},
       no_data},
      {"huge data length", {fmt16(), {"data", audio, 0xFFFFFFF0u}}, ""},
      {"negative data length", {fmt16(), {"data", audio, 0x80000000u}}, ""},
      {"data length one past the end", {fmt16(), {"data", audio, uint32_t(audio.size() + 1)}}, ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    test::write_file(dir.file("in.wav"), riff(c.chunks));
    test::write_file(dir.file("out.mp3"), PRECIOUS);
    const RunResult r = run_velqa({"in.wav", "out.mp3"}, {dir.path()});
    const std::string head = run_preamble("in.wav", "out.mp3");
    if (c.reason.empty()) {
      expect_coded(r, dir.file("out.mp3"), head + format_line(2, 16, 44100, 0), c.name, 10);
      continue;
    }
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, head + UNRECOGNIZED) << c.name;
    // The WAV reader's reason, then libsndfile's (which refuses these too).
    const std::string start = "velqa: 'in.wav' is not a WAV file: " + c.reason +
                              ", and libsndfile cannot read it either (";
    EXPECT_EQ(r.err.substr(0, start.size()), start) << c.name << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 2), ")\n") << c.name;
    EXPECT_EQ(bytes_of(dir.file("out.mp3")), PRECIOUS) << c.name;
  }
}

// Inputs that cannot be read: a directory (it opens, but reading it fails,
// so the header is not recognised), a file without read permission and a
// path through a regular file. The output is never created or changed.
TEST(BadInput, InputsThatCannotBeRead) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
    std::string reason;
    bool needs_unprivileged = false;
  };
  const std::vector<Case> cases = {
      {"directory", "folder", UNRECOGNIZED,
       "velqa: 'folder' is not a WAV file: read error: Is a directory\n"},
      {"path through a regular file", "in.wav/in.wav", CANNOT_OPEN,
       "velqa: cannot open 'in.wav/in.wav': Not a directory\n"},
      {"no read permission", "locked.wav", CANNOT_OPEN,
       "velqa: cannot open 'locked.wav': Permission denied\n", true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    test::write_file(dir.file("in.wav"),
                     test::make_wav(test::sine(440, 8000, 44100, 4000, 2), 2, 44100));
    test::write_file(dir.file("locked.wav"), bytes_of(dir.file("in.wav")));
    ASSERT_EQ(chmod(dir.file("locked.wav").c_str(), 0), 0);
    test::write_file(dir.file("out.mp3"), PRECIOUS);
    RunOptions options{dir.path()};
    if (c.needs_unprivileged && geteuid() == 0) {
      // Root reads any file: run as "nobody", who may enter the folder.
      options.run_as_uid = 65534;
      ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }
    const RunResult r = run_velqa({c.input, "out.mp3"}, options);
    // The unprivileged case comes last, so a skip leaves no case untried.
    if (r.exit_code == 125 || r.exit_code == 126 || r.exit_code == 127)
      GTEST_SKIP() << c.name << ": cannot run the program as an unprivileged user here";
    expect_no_crash(r, c.name, c.reason);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, run_preamble(c.input, "out.mp3") + c.message) << c.name;
    EXPECT_EQ(bytes_of(dir.file("out.mp3")), PRECIOUS) << c.name;
    EXPECT_EQ(bytes_of(dir.file("locked.wav")), bytes_of(dir.file("in.wav"))) << c.name;
  }
}

// Outputs that cannot be created: in a read-only folder (as root, which may
// write anywhere, the program runs as "nobody") and under a regular file,
// which fails for root too. Nothing appears and the regular file stays as it
// was.
TEST(BadInput, OutputsThatCannotBeCreated) {
  struct Case {
    const char* name;
    std::string output;
    std::string reason;
    bool needs_unprivileged = false;
  };
  const std::vector<Case> cases = {
      {"under a regular file", "file/sub.mp3",
       "velqa: cannot create 'file/sub.mp3': Not a directory\n"},
      {"under a regular file, deeper", "file/a/b.mp3",
       "velqa: cannot create 'file/a/b.mp3': Not a directory\n"},
      {"read-only folder", "locked/out.mp3",
       "velqa: cannot create 'locked/out.mp3': Permission denied\n", true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    test::write_file(dir.file("in.wav"),
                     test::make_wav(test::sine(440, 8000, 44100, 4000, 2), 2, 44100));
    test::write_file(dir.file("file"), PRECIOUS);
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0555), 0);
    RunOptions options{dir.path()};
    if (c.needs_unprivileged && geteuid() == 0) {
      options.run_as_uid = 65534;
      ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
      ASSERT_EQ(chmod(dir.file("in.wav").c_str(), 0644), 0);
    }
    const RunResult r = run_velqa({"in.wav", c.output}, options);
    // The unprivileged case comes last, so a skip leaves no case untried.
    if (r.exit_code == 125 || r.exit_code == 126 || r.exit_code == 127)
      GTEST_SKIP() << c.name << ": cannot run the program as an unprivileged user here";
    expect_no_crash(r, c.name, c.reason);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out,
              run_preamble("in.wav", c.output) + format_line(2, 16, 44100, 0) + CANNOT_CREATE)
        << c.name;
    EXPECT_EQ(bytes_of(dir.file("file")), PRECIOUS) << c.name;
    EXPECT_FALSE(file_exists(dir.file("locked/out.mp3"))) << c.name;
  }
}

// A file cut off in the middle of a sample frame (its data chunk still
// declares the full length): the whole calls are coded, the rest up to the
// cut goes into the end of the stream, and the stream decodes.
TEST(BadInput, TruncatedInTheMiddleOfASampleFrame) {
  struct Case {
    const char* name;
    int channels, rate, bits;
    size_t whole_frames;  // sample frames before the cut
    size_t extra_bytes;   // bytes of the cut sample frame
    long calls;           // encode calls expected, -1 when converted
  };
  const std::vector<Case> cases = {
      {"stereo 16-bit, 1 byte of a frame", 2, 44100, 16, 10 * 1152 + 300, 1, 10},
      {"stereo 16-bit, 3 bytes of a frame", 2, 44100, 16, 10 * 1152 + 300, 3, 10},
      {"mono 16-bit, 1 byte of a frame", 1, 44100, 16, 7 * 1152 + 5, 1, 7},
      {"stereo 8-bit at 22050 Hz, 1 byte of a frame", 2, 22050, 8, 6 * 1152 + 77, 1, -1},
      {"stereo 16-bit, cut inside the first call", 2, 44100, 16, 700, 3, 0},
  };
  for (const Case& c : cases) {
    const size_t frame_bytes = static_cast<size_t>(c.channels * c.bits / 8);
    std::vector<uint8_t> audio;
    if (c.bits == 16) {
      audio = pcm16(c.whole_frames + 1, c.channels);
    } else {
      for (size_t i = 0; i < (c.whole_frames + 1) * frame_bytes; ++i)
        audio.push_back(static_cast<uint8_t>(128 + (i % 64) - 32));
    }
    const auto declared = static_cast<uint32_t>(audio.size());
    audio.resize(c.whole_frames * frame_bytes + c.extra_bytes);
    const frontend::fixtures::Chunk format{
        "fmt ", frontend::fixtures::format_body(1, c.channels, c.rate, frame_bytes, c.bits)};
    ScratchDir dir;
    test::write_file(dir.file("in.wav"), riff({format, {"data", audio, declared}}));
    const RunResult r = run_velqa({"in.wav", "out.mp3"}, {dir.path()});
    const std::string head =
        run_preamble("in.wav", "out.mp3") + format_line(c.channels, c.bits, c.rate, 0);
    expect_coded(r, dir.file("out.mp3"), head, c.name, c.calls);
    // Nothing before the cut is lost (every rate here is coded as it is).
    const test::DecodedStream d = test::decode_mpeg(bytes_of(dir.file("out.mp3")));
    EXPECT_GE(d.samples_per_channel(), c.whole_frames) << c.name;
  }
}

// Option values at the int32 extremes, for each Layer: each run codes a
// stream that decodes, or (an explicit coded rate that does not exist)
// fails with the engine's set-up message. None crashes.
TEST(BadInput, OptionValuesAtTheInt32Extremes) {
  struct Case {
    const char* option;
    bool fails;
    long calls = 12;  // -1: through the converter, which reads a little ahead
  };
  const std::vector<Case> cases = {
      {"-B-2147483648", false}, {"-B2147483647", false},     {"-B99999999999", false},
      {"-N99999", false},       {"-N-2147483648", false},    {"-N2147483647", false},
      {"-F-5", false},          {"-F-2147483648", false},    {"-F2147483647", false},
      {"-Z100000", false},      {"-Z2147483647", false},     {"-Z-2147483648", false},
      {"-A2147483647", true},   {"-A-2147483648", false},    {"-T-1", false},
      {"-T2147483647", false},  {"-T-2147483648", false},    {"-P2147483647", false},
      {"-P-2147483648", false}, {"-S2147483647", false},     {"-S-2147483648", false},
      {"-M-2147483648", false}, {"-M2147483647", false, -1},
  };
  ScratchDir dir;
  test::write_file(dir.file("in.wav"),
                   test::make_wav(test::sine(440, 9000, 44100, 12 * 1152, 2), 2, 44100));
  const std::string head = run_preamble("in.wav", "out.mp3") + format_line(2, 16, 44100, 0);
  struct LayerArg {
    const char* option;
    int layer;
  };
  for (const LayerArg& layer : {LayerArg{"-L1", 1}, LayerArg{"-L2", 2}, LayerArg{"-L3", 3},
                                LayerArg{"-L2147483647", 3}, LayerArg{"-L-2147483648", 3}}) {
    for (const Case& c : cases) {
      const std::string name = std::string(layer.option) + " " + c.option;
      const RunResult r = run_velqa({"in.wav", "out.mp3", layer.option, c.option}, {dir.path()});
      if (c.fails) {
        expect_no_crash(
            r, name,
            "velqa: the encoder cannot set this stream up: algor_select names no coded sample "
            "rate\n");
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_EQ(r.out, head + INIT_FAIL) << name;
        continue;
      }
      expect_coded(r, dir.file("out.mp3"), head, name, c.calls);
      const std::vector<uint8_t> stream = bytes_of(dir.file("out.mp3"));
      test::FrameHeader h;
      ASSERT_TRUE(stream.size() >= 4 && test::parse_frame_header(stream.data(), h)) << name;
      EXPECT_EQ(h.layer, layer.layer) << name;
    }
  }
}

}  // namespace
}  // namespace velqa::cli_test
