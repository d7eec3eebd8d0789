// The program finishes every stream: the input left over after the last
// whole call, the filterbank delay and the Layer III reservoir reach the
// file, at the end of the input and after the stop key.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "velqa/velqa.h"

namespace velqa::cli_test {
namespace {

constexpr long CALL = 1152;

long codec_delay(int layer) { return layer == 3 ? LAYER3_DECODED_DELAY : LAYER12_DECODED_DELAY; }

// "frames", "bytes in" and "bytes out" of the summary line.
struct Summary {
  long frames = -1, in = -1, out = -1;
};
Summary summary_of(const std::string& out) {
  Summary s;
  const size_t at = out.rfind("\n frames ");
  if (at == std::string::npos) return s;
  if (std::sscanf(out.c_str() + at + 1, " frames %ld bytes in %ld bytes out %ld", &s.frames, &s.in,
                  &s.out) != 3)
    return Summary{};
  return s;
}

double tail_rms(const test::DecodedStream& d, long end, long window) {
  double sum = 0;
  for (long i = end - window; i < end; ++i) {
    const double v = d.pcm[static_cast<size_t>(i) * d.channels];
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(window));
}

// Decodes the file with ffmpeg, when it is installed; the sample count, or -1.
long ffmpeg_samples(const std::string& path, int channels) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return -1;
  const std::string pcm = path + ".pcm";
  const std::string cmd = "ffmpeg -v error -y -i '" + path + "' -f s16le '" + pcm + "'";
  if (std::system(cmd.c_str()) != 0) return -2;
  return static_cast<long>(test::read_file(pcm).size()) / (2 * channels);
}

// Inputs shorter than one call and longer ones with a partial call behind:
// everything, to the last input sample, is in the file; the summary counts
// the whole calls as frames and bytes in, and every byte written as bytes out.
TEST(FlushCli, TheEndOfTheInputIsCoded) {
  struct Case {
    const char* layer_option;
    int layer;
    long frames;  // input sample frames, stereo 44100 Hz
  };
  const Case cases[] = {{"-L1", 1, 1000},
                        {"-L2", 2, 1000},
                        {"-L3", 3, 1000},
                        {"-L1", 1, 40 * CALL + 250},
                        {"-L3", 3, 40 * CALL + 250}};
  for (const Case& c : cases) {
    const std::string what = std::string(c.layer_option) + " " + std::to_string(c.frames);
    ScratchDir dir;
    test::write_file(dir.file("in.wav"),
                     test::make_wav(test::sine(440, 12000, 44100, c.frames, 2), 2, 44100));
    const RunResult r = run_velqa({"in.wav", "out.mp3", c.layer_option}, {dir.path()});
    ASSERT_FALSE(engine_unavailable(r)) << "the Layer coder refused the stream";
    EXPECT_EQ(r.exit_code, 0) << what;
    const std::vector<uint8_t> stream = bytes_of(dir.file("out.mp3"));
    const Summary s = summary_of(r.out);
    EXPECT_EQ(s.frames, c.frames / CALL) << what;
    EXPECT_EQ(s.in, c.frames / CALL * 4608) << what;
    EXPECT_EQ(s.out, static_cast<long>(stream.size())) << what;

    const test::DecodedStream d = test::decode_mpeg(stream);
    ASSERT_TRUE(d.ok) << what << d.log;
    EXPECT_EQ(d.errors, 0) << what;
    const long end = c.frames + codec_delay(c.layer);  // just behind the last input sample
    ASSERT_GE(static_cast<long>(d.samples_per_channel()), end) << what;
    EXPECT_GT(tail_rms(d, end, 220), 12000 / std::sqrt(2.0) * 0.79) << what;  // the last 5 ms

    const long ffmpeg = ffmpeg_samples(dir.file("out.mp3"), 2);
    EXPECT_NE(ffmpeg, -2) << what << ": ffmpeg refused the stream";
    if (ffmpeg >= 0) {
      EXPECT_GE(ffmpeg, end) << what;
    }
  }
}

// No PCM bytes: no frames at all.
TEST(FlushCli, NoAudioGivesAnEmptyFile) {
  for (const char* layer : {"-L1", "-L2", "-L3"}) {
    ScratchDir dir;
    test::write_file(dir.file("in.wav"), test::make_wav({}, 2, 44100));
    const RunResult r = run_velqa({"in.wav", "out.mp3", layer}, {dir.path()});
    ASSERT_FALSE(engine_unavailable(r)) << "the Layer coder refused the stream";
    EXPECT_EQ(r.exit_code, 0) << layer;
    const Summary s = summary_of(r.out);
    EXPECT_EQ(s.frames, 0) << layer;
    EXPECT_EQ(s.out, 0) << layer;
    ASSERT_TRUE(file_exists(dir.file("out.mp3"))) << layer;
    EXPECT_TRUE(bytes_of(dir.file("out.mp3")).empty()) << layer;
  }
}

// The stop key: what the calls took reaches the file in full.
TEST(FlushCli, AStopByKeyKeepsTheEnd) {
  struct Pty {
    int master = -1, slave = -1;
    bool open_pair() {
      master = posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
      const char* name = ptsname(master);
      slave = name ? open(name, O_RDWR | O_NOCTTY) : -1;
      return slave >= 0;
    }
    ~Pty() {
      if (slave >= 0) close(slave);
      if (master >= 0) close(master);
    }
  } pty;
  ASSERT_TRUE(pty.open_pair());
  auto* old_sigpipe = signal(SIGPIPE, SIG_IGN);
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0600), 0);
  const std::vector<uint8_t> wav =
      test::make_wav(test::sine(440, 12000, 44100, 40 * CALL, 2), 2, 44100);
  const size_t first_part = 44 + 20 * 4608 + 1000;

  Child child = start_velqa({"in.wav", "out.mp3"}, {dir.path(), Stdin::Terminal, pty.slave});
  int writer = -1;
  for (int tries = 0; tries < 2000 && writer < 0; ++tries) {
    writer = open(dir.file("in.wav").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(writer, 0);
  fcntl(writer, F_SETFL, 0);
  // Half of the audio, then the rest only after the key.
  std::promise<void> go;
  std::thread feeder([&, released = go.get_future()]() mutable {
    if (write(writer, wav.data(), first_part) == static_cast<ssize_t>(first_part)) {
      released.wait();
      (void)!write(writer, wav.data() + first_part, wav.size() - first_part);
    }
    close(writer);
  });
  std::string seen;
  bool running = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!running && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {
      child.out_fd, POLLIN, 0
    };
    if (poll(&p, 1, 1000) <= 0) continue;
    char chunk[1024];
    const ssize_t n = read(child.out_fd, chunk, sizeof chunk);
    if (n <= 0) break;
    seen.append(chunk, static_cast<size_t>(n));
    running = seen.find("\r frames      1 ") != std::string::npos;
  }
  if (running) {
    EXPECT_EQ(write(pty.master, "k", 1), 1);
  }
  go.set_value();
  const RunResult r = finish(child, seen);
  feeder.join();
  signal(SIGPIPE, old_sigpipe);
  ASSERT_FALSE(engine_unavailable(r)) << "the Layer coder refused the stream";
  ASSERT_TRUE(running) << r.out;

  const Summary s = summary_of(r.out);
  ASSERT_GE(s.frames, 1);
  ASSERT_LT(s.frames, 40);
  EXPECT_EQ(s.in, s.frames * 4608);
  const std::vector<uint8_t> stream = bytes_of(dir.file("out.mp3"));
  EXPECT_EQ(s.out, static_cast<long>(stream.size()));
  const test::DecodedStream d = test::decode_mpeg(stream);
  ASSERT_TRUE(d.ok) << d.log;
  // The calls' samples, the delay behind them, and no more than that needs.
  const long end = s.frames * CALL + LAYER3_DECODED_DELAY;
  const long decoded = static_cast<long>(d.samples_per_channel());
  ASSERT_GE(decoded, end);
  EXPECT_LT(decoded - CALL, end);
  EXPECT_GT(tail_rms(d, end, 220), 12000 / std::sqrt(2.0) * 0.79);
}

}  // namespace
}  // namespace velqa::cli_test
