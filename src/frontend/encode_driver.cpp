#include "frontend/encode_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "frontend/console_text.h"
#include "frontend/free_format.h"
#include "frontend/pcm_source.h"
#include "frontend/posix_io.h"
#include "frontend/terminal.h"
#include "frontend/wav_reader.h"

namespace velqa::frontend {
namespace {

using Buffer = std::unique_ptr<uint8_t[]>;

Buffer allocate(size_t bytes) { return Buffer(new (std::nothrow) uint8_t[bytes]); }

// 16-bit gives width flag 0, 8-bit width flag 1; anything else is refused.
std::optional<int32_t> check_format(const WavInfo& info) {
  if (info.channels != 1 && info.channels != 2) return std::nullopt;
  if (info.rate < 8000 || info.rate > 48000) return std::nullopt;
  if (info.type != 0) return std::nullopt;
  if (info.bits == 16) return 0;
  if (info.bits == 8) return 1;
  return std::nullopt;
}

// The output file, opened for writing only (a pipe or FIFO must see its
// reader go away) and without truncating it: a path naming the input itself
// (another spelling, a link) is refused before any harm, and an existing
// file keeps its bytes until the engine has accepted the stream.
struct OutputFile {
  UniqueFd fd;
  std::string path;      // the file this run created (a link's target), for discard
  bool created = false;  // did not exist before this run

  // Empties an existing file once the stream is set up.
  bool truncate() const {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    return !S_ISREG(st.st_mode) || ::ftruncate(fd.get(), 0) == 0;
  }
  // Takes back a file this run created, when nothing is to be written to it.
  void discard() {
    if (created) ::unlink(path.c_str());
    fd.reset();
  }
};

// The missing file that a dangling symbolic link (or chain of links) at
// `path` points to, which a creating open makes; `path` itself whenever it
// is no dangling link (links that resolve are opened as they are; /proc's
// links do not even name paths).
std::string final_link_target(const std::string& path) {
  struct stat resolved {};
  if (::stat(path.c_str(), &resolved) == 0 || errno != ENOENT) return path;
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on link chains
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size() - 1);
    if (n <= 0) return current;
    std::string next(target.data(), static_cast<size_t>(n));
    if (next[0] != '/') {
      const size_t slash = current.rfind('/');
      if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
    }
    current = std::move(next);
  }
  return current;
}

OutputFile open_output(const std::string& path, int input_fd) {
  constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  // A dangling link creates its target, as other programs do.
  const std::string target = final_link_target(path);
  OutputFile out{UniqueFd(::open(target.c_str(), CREATE, S_IRUSR | S_IWUSR)), target, true};
  if (!out.fd.valid() && errno == EEXIST) {
    out.fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    out.created = false;
  }
  if (!out.fd.valid()) return out;
  struct stat in_stat {};
  struct stat out_stat {};
  if (::fstat(input_fd, &in_stat) != 0 || ::fstat(out.fd.get(), &out_stat) != 0 ||
      (in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino)) {
    out.discard();
  }
  return out;
}

int64_t regular_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

void adjust_mode(EncodeConfig& config, const WavInfo& info) {
  if (config.mode < 0) config.mode = 0;
  if (info.channels == 1) {
    config.mode = 3;
  } else if (config.mode == 3) {
    config.mode = 0;  // mono coding of a stereo input is mono_downmix's job
  }
  config.sample_rate = info.rate;
}

// Encoded bytes waiting to be written.
struct PendingOutput {
  Buffer bytes;
  uint32_t count = 0;
  int64_t written = 0;  // bytes that reached the output so far

  // Writes everything pending. After a failed write the bytes not written
  // stay pending (moved to the front).
  bool flush(int fd) {
    const size_t done = write_full(fd, {bytes.get(), count});
    written += static_cast<int64_t>(done);
    if (done == count) {
      count = 0;
      return true;
    }
    std::memmove(bytes.get(), bytes.get() + done, count - done);
    count -= static_cast<uint32_t>(done);
    return false;
  }
};

void print_counts(std::FILE* console, const char* format, int64_t frames, int64_t bytes_in,
                  int64_t bytes_out) {
  std::fprintf(console, format, frames, bytes_in, bytes_out);
}

constexpr const char* PROGRESS_FORMAT =
    "\r frames %6" PRId64 "   bytes in %8" PRId64 "    bytes out %8" PRId64;
constexpr const char* SUMMARY_FORMAT =
    "\n frames %6" PRId64 "   bytes in %8" PRId64 "    bytes out %8" PRId64;

struct LoopOutcome {
  int64_t frames = 0;
  bool read_failed = false;
  bool write_failed = false;
};

// Finishes the stream through the engine's flush: the rest of the input (or
// nothing) padded with silence, the filterbanks' delay and the frames held
// back for the Layer III reservoir. Each call adds at most FRAME_OUTPUT_ROOM
// bytes, so the same buffer and write rule as the loop serve. Returns false
// after a failed write (the message is printed).
bool finish_stream(Encoder& encoder, std::span<const uint8_t> rest, PendingOutput& output,
                   int output_fd, int64_t& total_out, std::FILE* console) {
  for (;;) {
    const uint32_t produced = encoder_flush(
        encoder, rest, {output.bytes.get() + output.count, OUTPUT_BUFFER_SIZE - output.count});
    if (produced == 0) return true;
    output.count += produced;
    total_out += produced;
    if (output.count > OUTPUT_FLUSH_THRESHOLD && !output.flush(output_fd)) {
      print_text(MSG_FILE_WRITE_ERROR, console);
      return false;
    }
  }
}

// What the loop works with besides the engine.
struct LoopContext {
  int32_t need = 0;
  int32_t sample_bytes = 2;  // bytes of one sample: 1 for 8-bit input, 2 for 16-bit
  PcmSource* source = nullptr;
  uint8_t* input = nullptr;
  PendingOutput* output = nullptr;
  int output_fd = -1;
  const StopKey* stop_key = nullptr;
  std::FILE* console = stdout;
};

// The input side of the loop: the buffer and whether the input has ended
// (its end, its limit or a read error; nothing more is read then).
struct InputState {
  int32_t start = 0;
  int32_t count = 0;
  bool ended = false;
  bool failed = false;

  // Refills the buffer when fewer than `need` bytes wait: moves the rest to
  // the front and reads an even count behind it.
  void refill(const LoopContext& c) {
    if (count >= c.need || ended) return;
    std::memmove(c.input, c.input + start, static_cast<size_t>(count));
    start = 0;
    const auto want = static_cast<size_t>((INPUT_BUFFER_SIZE - count) & ~1);
    const ReadResult got = c.source->read({c.input + count, want});
    count += static_cast<int32_t>(got.bytes);
    failed = got.error;
    ended = got.error || got.bytes < want;
  }
};

LoopOutcome run_loop(Encoder& encoder, const LoopContext& c) {
  LoopOutcome outcome;
  int64_t total_in = 0;
  int64_t total_out = 0;
  InputState in;
  PendingOutput& output = *c.output;
  bool stopped_by_key = false;
  for (;;) {
    // After a read error the bytes read so far are still coded; the
    // failure is reported once they are.
    in.refill(c);
    if (in.count < c.need) break;  // the rest goes to the flush
    const CountPair counts =
        encoder_frame(encoder, {c.input + in.start, static_cast<size_t>(in.count)},
                      {output.bytes.get() + output.count, OUTPUT_BUFFER_SIZE - output.count});
    const uint32_t consumed = consumed_bytes(counts);
    const uint32_t produced = produced_bytes(counts);
    if (consumed == 0 && produced == 0) break;  // an engine that makes no progress would hang us
    in.count -= static_cast<int32_t>(consumed);
    in.start += static_cast<int32_t>(consumed);
    output.count += produced;
    ++outcome.frames;
    total_in += consumed;
    total_out += produced;

    if (output.count > OUTPUT_FLUSH_THRESHOLD && !output.flush(c.output_fd)) {
      print_text(MSG_FILE_WRITE_ERROR, c.console);
      outcome.write_failed = true;
      break;
    }
    if (c.stop_key->pressed()) {  // the key itself is drained at clean-up
      stopped_by_key = true;
      break;
    }
    if (outcome.frames % 32 == 1) {
      print_counts(c.console, PROGRESS_FORMAT, outcome.frames, total_in, total_out);
      std::fflush(c.console);
    }
  }
  // The end of the stream: at the end of the input (or after a read error)
  // the whole samples left over, fewer than one call, are coded as well;
  // after the stop key the stream ends with the last call, so what was read
  // ahead is left out. A failed write leaves nothing worth finishing.
  if (!outcome.write_failed) {
    std::span<const uint8_t> rest;
    if (!stopped_by_key && in.count < c.need)
      rest = {c.input + in.start, static_cast<size_t>(in.count - in.count % c.sample_bytes)};
    outcome.write_failed = !finish_stream(encoder, rest, output, c.output_fd, total_out, c.console);
  }
  // The last write comes before the summary so that "bytes out" is what
  // reached the file; its failure is reported behind the summary. After an
  // earlier failure nothing more is tried: the output cannot take more, and
  // the failure is reported once.
  const bool last_write_failed =
      !outcome.write_failed && output.count > 0 && !output.flush(c.output_fd);
  outcome.read_failed = in.failed;
  if (in.failed) print_text(MSG_FILE_READ_ERROR, c.console);
  print_counts(c.console, SUMMARY_FORMAT, outcome.frames, total_in, output.written);
  if (last_write_failed) {
    print_text(MSG_FILE_WRITE_ERROR, c.console);
    outcome.write_failed = true;
  }
  return outcome;
}

EncodeResult fail(std::string_view message, std::FILE* console) {
  print_text(message, console);
  return EncodeResult{0, true};
}

}  // namespace

bool names_standard_output(const std::string& path) {
  struct stat named {};
  struct stat out {};
  if (::stat(path.c_str(), &named) != 0 || ::fstat(STDOUT_FILENO, &out) != 0) return false;
  if (named.st_dev != out.st_dev || named.st_ino != out.st_ino) return false;
  return !S_ISCHR(out.st_mode) || ::isatty(STDOUT_FILENO);  // not the null device
}

EncodeResult encode_file(const std::string& input_path, const std::string& output_path,
                         const EncodeConfig& config, int32_t algor_select, int32_t mono_downmix,
                         const DriverOptions& options) {
  std::FILE* const console = options.console;
  EncodeConfig local = config;
  std::fprintf(console, "\n PCM input file: %s", input_path.c_str());
  std::fprintf(console, "\nMPEG ouput file: %s", output_path.c_str());
  std::fflush(console);

  // Declared first so that it ends last: pending keys are drained after the
  // buffers are freed and the files closed.
  const StopKey stop_key;

  PendingOutput output{allocate(OUTPUT_BUFFER_SIZE)};
  if (!output.bytes) return fail(MSG_CANNOT_ALLOCATE_BUFFER, console);
  const Buffer input = allocate(INPUT_BUFFER_SIZE);
  if (!input) return fail(MSG_CANNOT_ALLOCATE_BUFFER, console);

  const UniqueFd input_fd(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input_fd.valid()) return fail(MSG_CANNOT_OPEN_INPUT_FILE, console);

  WavInfo info;
  WavLayout layout;
  if (read_wav_header(input_fd.get(), info, &layout) == 0) {
    // The console line first, then why (on standard error, also when the
    // console is standard output).
    const EncodeResult failed = fail(MSG_UNRECOGNIZED_PCM_FILE_TYPE, console);
    std::fflush(console);
    std::fprintf(stderr, "\nvelqa: %s: %s\n", input_path.c_str(), layout.fault.c_str());
    return failed;
  }
  std::fprintf(console, "\n pcm file:  channels = %d  bits = %d,  rate = %ld  type = %d",
               info.channels, info.bits, static_cast<long>(info.rate), info.type);

  const std::optional<int32_t> width_flag = check_format(info);
  if (!width_flag) return fail(MSG_UNSUPPORTED_PCM_FILE_TYPE, console);

  OutputFile output_file = open_output(output_path, input_fd.get());
  if (!output_file.fd.valid()) return fail(MSG_CANNOT_CREATE_OUTPUT_FILE, console);

  adjust_mode(local, info);
  Encoder encoder;
  const int32_t need = encoder_init(encoder, local, *width_flag, algor_select, mono_downmix);
  if (need <= 0) {
    output_file.discard();  // a refused stream leaves the output as it was
    // The engine's own buffers are buffers too: out of memory is not a
    // refused configuration.
    const bool no_memory = encoder_status(encoder) == EncoderStatus::kOutOfMemory;
    return fail(no_memory ? MSG_CANNOT_ALLOCATE_BUFFER : MSG_DECODER_INIT_FAIL, console);
  }
  if (!output_file.truncate()) return fail(MSG_CANNOT_CREATE_OUTPUT_FILE, console);
  const UniqueFd& output_fd = output_file.fd;

  std::array<char, INFO_STRING_ROOM> text{};
  encoder_info_string(encoder, text);
  text.back() = '\0';
  std::fprintf(console, "\n %s", text.data());
  encoder_query_config(encoder, local);
  print_text("\n", console);
  std::fflush(console);
  const std::string note = free_format_note(encoder);
  if (!note.empty()) {
    std::fputs(note.c_str(), stderr);
    std::fflush(stderr);
  }

  PcmSource source(input_fd.get(), std::move(layout.read_ahead),
                   pcm_byte_limit(layout, regular_file_size(input_fd.get())), options.read_pcm);
  const LoopContext context{need,    *width_flag == 1 ? 1 : 2, &source,   input.get(),
                            &output, output_fd.get(),          &stop_key, console};
  const LoopOutcome outcome = run_loop(encoder, context);
  return EncodeResult{outcome.frames, outcome.write_failed || outcome.read_failed};
}

}  // namespace velqa::frontend
