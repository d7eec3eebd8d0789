#include "frontend/encode_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "frontend/free_format.h"
#include "frontend/pcm_source.h"
#include "frontend/posix_io.h"
#include "frontend/sndfile_reader.h"
#include "frontend/wav_reader.h"

namespace velqa::frontend {
namespace {

using Buffer = std::unique_ptr<uint8_t[]>;

Buffer allocate(size_t bytes) { return Buffer(new (std::nothrow) uint8_t[bytes]); }

// 16-bit gives width flag 0, 8-bit width flag 1; anything else is refused,
// with what was found in `found`.
std::optional<int32_t> check_format(const WavInfo& info, std::string& found) {
  char text[96];
  if (info.channels != 1 && info.channels != 2) {
    std::snprintf(text, sizeof text, "%d channels (1 or 2 are coded)", info.channels);
  } else if (info.rate < 8000 || info.rate > 48000) {
    std::snprintf(text, sizeof text, "a sample rate of %ld Hz (8000 to 48000 Hz are coded)",
                  static_cast<long>(info.rate));
  } else if (info.type != 0) {
    std::snprintf(text, sizeof text, "samples that are not integer PCM (format tag %s)",
                  info.type == 10 ? "7, mu-law" : "other than 1");
  } else if (info.bits == 16) {
    return 0;
  } else if (info.bits == 8) {
    return 1;
  } else {
    std::snprintf(text, sizeof text, "%d-bit samples (8- and 16-bit samples are coded)", info.bits);
  }
  found = text;
  return std::nullopt;
}

bool is_standard_stream(const std::string& path) { return path == STANDARD_STREAM_PATH; }

// A descriptor of its own for standard input or output, so that closing it
// leaves the process's standard streams open.
int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// The output file, opened for writing only (a pipe or FIFO must see its
// reader go away) and without truncating it: a path naming the input itself
// (another spelling, a link) is refused before any harm, and an existing
// file keeps its bytes until the engine has accepted the stream.
struct OutputFile {
  UniqueFd fd;
  std::string path;       // the file this run created (a link's target), for discard
  bool created = false;   // did not exist before this run
  bool standard = false;  // standard output: the shell's redirection decides about its bytes
  int error_number = 0;   // why it could not be opened; 0: it is the input itself

  // Empties an existing file once the stream is set up.
  bool truncate() const {
    if (standard) return true;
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

OutputFile open_output(const std::string& path, int input_fd, mode_t create_mode) {
  OutputFile out;
  if (is_standard_stream(path)) {
    out.fd = UniqueFd(duplicate(STDOUT_FILENO));
    out.standard = true;
  } else {
    constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // A dangling link creates its target, as other programs do.
    out.path = final_link_target(path);
    out.fd = UniqueFd(::open(out.path.c_str(), CREATE, create_mode));
    out.created = true;
    if (!out.fd.valid() && errno == EEXIST) {
      out.fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      out.created = false;
    }
  }
  if (!out.fd.valid()) {
    out.error_number = errno;
    return out;
  }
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

// Whether bytes already written to `fd` can be written again: a regular
// file, not opened for appending (where every write goes to the end);
// `start` receives where the next write goes.
bool rewritable_at(int fd, int64_t& start) {
  const int flags = ::fcntl(fd, F_GETFL);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  start = at >= 0 ? static_cast<int64_t>(at) : 0;
  return regular_file_size(fd) >= 0 && flags >= 0 && (flags & O_APPEND) == 0 && at >= 0;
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

// The per-channel bitrate of a total, once it is known whether the stream
// is mono (a mono input, or a stereo one coded as mono).
void apply_total_bitrate(EncodeConfig& config, const TotalBitrate& total, bool mono) {
  if (total.stereo <= 0 && total.mono <= 0) return;
  config.bitrate = mono ? total.mono : total.stereo / 2;
}

// The stream's total bitrate and whether it is a standard one.
struct StreamBitrate {
  int32_t total = 0;
  bool standard = false;
};

StreamBitrate stream_bitrate(const Encoder& encoder) {
  BitrateReport report;
  encoder_query_bitrate(encoder, report);
  return {report.total_bitrate, report.total_bitrate > 0 && report.free_format == 0};
}

// Why an exact total cannot be had: "a total of 200 kbit/s is not a
// bitrate of Layer III at 44100 Hz in stereo; it takes 48 56 ... 320 kbit/s".
std::string unavailable_bitrate_text(int32_t asked, const EncodeConfig& effective,
                                     const std::string& reachable) {
  static constexpr const char* LAYER_NAMES[] = {"I", "II", "III"};
  const int32_t layer = effective.layer == 1 || effective.layer == 2 ? effective.layer : 3;
  char text[160];
  std::snprintf(text, sizeof text, "a total of %d kbit/s is not a bitrate of Layer %s at %d Hz %s",
                static_cast<int>(asked), LAYER_NAMES[layer - 1],
                static_cast<int>(effective.sample_rate),
                effective.mode == 3 ? "in mono" : "in stereo");
  std::string out = text;
  if (!reachable.empty()) out += "; it takes " + reachable + " kbit/s";
  return out;
}

// The totals an exact request could have had for this stream: each one the
// engine, asked for it, gives as a standard bitrate. Every standard bitrate
// is a multiple of 8 kbit/s up to 448.
std::string reachable_totals(const EncodeConfig& asked, const SndfileInput* other,
                             int32_t width_flag, int32_t algor_select, int32_t mono_downmix,
                             bool mono) {
  constexpr int32_t STEP_KBPS = 8;
  constexpr int32_t HIGHEST_KBPS = 448;
  std::string list;
  for (int32_t total = STEP_KBPS; total <= HIGHEST_KBPS; total += STEP_KBPS) {
    EncodeConfig trial = asked;
    trial.bitrate = mono ? total : total / 2;
    Encoder scratch;
    const int32_t need = other
                             ? other->init_encoder(scratch, trial, algor_select, mono_downmix)
                             : encoder_init(scratch, trial, width_flag, algor_select, mono_downmix);
    if (need <= 0) continue;
    const StreamBitrate got = stream_bitrate(scratch);
    if (!got.standard || got.total != total) continue;
    if (!list.empty()) list.push_back(' ');
    list.append(std::to_string(total));
  }
  return list;
}

// Encoded bytes waiting to be written.
struct PendingOutput {
  Buffer bytes;
  uint32_t count = 0;
  int64_t written = 0;   // bytes that reached the output so far
  int error_number = 0;  // of the failed write
  RunConsole* console = nullptr;
  // Stream bytes at the start the console does not see: the Info tag frame,
  // which holds no audio.
  int64_t unseen = 0;

  // Writes everything pending. After a failed write the bytes not written
  // stay pending (moved to the front).
  bool flush(int fd) {
    const size_t done = write_full(fd, {bytes.get(), count});
    if (done < count) error_number = errno;
    written += static_cast<int64_t>(done);
    const size_t skip = static_cast<size_t>(std::min<int64_t>(unseen, static_cast<int64_t>(done)));
    unseen -= static_cast<int64_t>(skip);
    if (done > skip) console->written({bytes.get() + skip, done - skip});
    if (done == count) {
      count = 0;
      return true;
    }
    std::memmove(bytes.get(), bytes.get() + done, count - done);
    count -= static_cast<uint32_t>(done);
    return false;
  }
};

// The ID3 tags and the Info tag frame of a run, and what their end needs.
struct StreamTags {
  const TextTags* texts = nullptr;  // null: no ID3 tags
  // The output is a regular file written at offsets (not appended to), and
  // the stream begins at `start` in it.
  bool rewritable = false;
  int64_t start = 0;
  bool tagged = false;         // the stream begins with an Info tag frame
  std::vector<uint8_t> id3v2;  // as written in front of the stream
  bool id3v2_gapless = false;  // it holds the gapless data
};

// What the loop works with besides the engine.
struct LoopContext {
  int32_t need = 0;
  int32_t sample_bytes = 2;  // bytes of one sample: 1 for 8-bit input, 2 for 16-bit, 4 float
  PcmInput* source = nullptr;
  uint8_t* input = nullptr;
  int32_t input_size = INPUT_BUFFER_SIZE;  // bytes at `input`
  PendingOutput* output = nullptr;
  int output_fd = -1;
  StopRequest* stop = nullptr;
  RunConsole* console = nullptr;
  const std::string* input_path = nullptr;
  const std::string* output_path = nullptr;
  const StreamTags* tags = nullptr;
};

struct LoopOutcome {
  RunTotals totals;
  bool read_failed = false;
  bool write_failed = false;
};

void report_write_failure(const LoopContext& c) {
  c.console->write_failed({Failure::kWrite, *c.output_path, c.output->error_number, {}});
}

// Finishes the stream through the engine's flush: the rest of the input (or
// nothing) padded with silence, the filterbanks' delay and the frames held
// back for the Layer III reservoir. Each call adds at most FRAME_OUTPUT_ROOM
// bytes, so the same buffer and write rule as the loop serve. Returns false
// after a failed write (reported).
bool finish_stream(Encoder& encoder, std::span<const uint8_t> rest, const LoopContext& c,
                   RunTotals& totals) {
  PendingOutput& output = *c.output;
  for (;;) {
    const uint32_t produced = encoder_flush(
        encoder, rest, {output.bytes.get() + output.count, OUTPUT_BUFFER_SIZE - output.count});
    if (produced == 0) return true;
    output.count += produced;
    totals.bytes_out += produced;
    if (output.count > OUTPUT_FLUSH_THRESHOLD && !output.flush(c.output_fd)) {
      report_write_failure(c);
      return false;
    }
  }
}

// The input side of the loop: the buffer and whether the input has ended
// (its end, its limit or a read error; nothing more is read then).
struct InputState {
  int32_t start = 0;
  int32_t count = 0;
  bool ended = false;
  bool failed = false;
  bool stopped = false;  // a stop request cut a read short
  int error_number = 0;

  // Refills the buffer when fewer than `need` bytes wait: moves the rest to
  // the front and reads an even count behind it.
  void refill(const LoopContext& c) {
    if (count >= c.need || ended) return;
    std::memmove(c.input, c.input + start, static_cast<size_t>(count));
    start = 0;
    const auto want = static_cast<size_t>((c.input_size - count) & ~1);
    const ReadResult got = c.source->read({c.input + count, want});
    if (got.error) error_number = errno;
    count += static_cast<int32_t>(got.bytes);
    failed = got.error;
    stopped = got.stopped;
    ended = got.error || got.bytes < want;
  }
};

// Writes `bytes` at `offset` of the output; false when that fails.
bool write_at(int fd, std::span<const uint8_t> bytes, int64_t offset) {
  return write_full_at(fd, bytes, offset) == bytes.size();
}

// The end of the tags, once every stream byte is written: on output that
// can be rewritten the finished tag frame over the placeholder and the
// ID3v2 tag with the final gapless data over the first one; then the ID3v1
// tag. False after a failed write (errno in the output's error_number).
bool finish_tags(Encoder& encoder, const LoopContext& c) {
  const StreamTags& tags = *c.tags;
  PendingOutput& output = *c.output;
  const auto failed = [&output] {
    output.error_number = errno;
    return false;
  };
  if (tags.rewritable && tags.tagged) {
    std::array<uint8_t, FRAME_OUTPUT_ROOM> frame{};
    const uint32_t n = encoder_tag_frame(encoder, frame);
    const int64_t at = tags.start + static_cast<int64_t>(tags.id3v2.size());
    if (n > 0 && !write_at(c.output_fd, {frame.data(), n}, at)) return failed();
    if (tags.id3v2_gapless) {
      GaplessInfo gapless;
      encoder_gapless_info(encoder, gapless);
      const std::vector<uint8_t> final_tag = render_id3v2(*tags.texts, &gapless);
      if (final_tag.size() == tags.id3v2.size() && !write_at(c.output_fd, final_tag, tags.start))
        return failed();
    }
  }
  if (tags.texts != nullptr && tags.texts->id3v1) {
    const std::vector<uint8_t> v1 = render_id3v1(*tags.texts);
    if (write_full(c.output_fd, v1) != v1.size()) return failed();
    output.written += static_cast<int64_t>(v1.size());
  }
  return true;
}

LoopOutcome run_loop(Encoder& encoder, const LoopContext& c) {
  LoopOutcome outcome;
  RunTotals& totals = outcome.totals;
  InputState in;
  PendingOutput& output = *c.output;
  if (c.stop) c.stop->encode_starts();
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
    ++totals.calls;
    totals.bytes_in += consumed;
    totals.bytes_out += produced;

    if (output.count > OUTPUT_FLUSH_THRESHOLD && !output.flush(c.output_fd)) {
      report_write_failure(c);
      outcome.write_failed = true;
      break;
    }
    if (c.stop && c.stop->requested()) {
      totals.stopped = true;
      break;
    }
    totals.coded_bytes = totals.bytes_in;
    c.console->progress(totals);
  }
  totals.coded_bytes = totals.bytes_in;
  if (in.stopped) totals.stopped = true;  // the request came while the input was awaited
  // The end of the stream: at the end of the input (or after a read error)
  // the whole samples left over, fewer than one call, are coded as well;
  // after a stop the stream ends with the last call, so what was read ahead
  // is left out. A failed write leaves nothing worth finishing.
  if (!outcome.write_failed) {
    std::span<const uint8_t> rest;
    if (!totals.stopped && in.count < c.need)
      rest = {c.input + in.start, static_cast<size_t>(in.count - in.count % c.sample_bytes)};
    totals.coded_bytes += static_cast<int64_t>(rest.size());
    outcome.write_failed = !finish_stream(encoder, rest, c, totals);
  }
  // The last write comes before the summary so that "bytes out" is what
  // reached the file; its failure is reported behind the summary. After an
  // earlier failure nothing more is tried: the output cannot take more, and
  // the failure is reported once.
  const bool last_write_failed =
      !outcome.write_failed &&
      ((output.count > 0 && !output.flush(c.output_fd)) || !finish_tags(encoder, c));
  outcome.read_failed = in.failed;
  if (in.failed) c.console->read_failed({Failure::kRead, *c.input_path, in.error_number, {}});
  totals.bytes_out = output.written;
  c.console->finished(totals);
  if (last_write_failed) {
    report_write_failure(c);
    outcome.write_failed = true;
  }
  return outcome;
}

EncodeResult fail(RunConsole& console, FailureDetail detail) {
  const Failure what = detail.what;
  console.failed(detail);
  return EncodeResult{0, true, what, false};
}

void print_note(const std::string& note) {
  if (note.empty()) return;
  std::fputs(note.c_str(), stderr);
  std::fflush(stderr);
}

// Why an input that neither reader takes is refused: the WAV reader's
// reason and libsndfile's. An input that cannot be read at all is not
// offered to libsndfile.
std::string unrecognised_reason(const WavLayout& layout, const std::string& sndfile_fault) {
  switch (layout.fault_kind) {
    case WavFault::kUnreadable:
      return layout.fault;
    case WavFault::kNotWav:
      return "no RIFF/WAVE header, and libsndfile cannot read it (" + sndfile_fault +
             "); velqa reads WAV, FLAC, AIFF, W64, RF64, CAF and Ogg files of 8- to 32-bit "
             "integer or float samples";
    default:
      return layout.fault + ", and libsndfile cannot read it either (" + sndfile_fault + ")";
  }
}

}  // namespace

bool names_standard_output(const std::string& path) {
  if (is_standard_stream(path)) return true;
  struct stat named {};
  struct stat out {};
  if (::stat(path.c_str(), &named) != 0 || ::fstat(STDOUT_FILENO, &out) != 0) return false;
  if (named.st_dev != out.st_dev || named.st_ino != out.st_ino) return false;
  return !S_ISCHR(out.st_mode) || ::isatty(STDOUT_FILENO);  // not the null device
}

EncodeResult encode_file(const std::string& input_path, const std::string& output_path,
                         const EncodeConfig& config, int32_t algor_select, int32_t mono_downmix,
                         const DriverOptions& options) {
  RunConsole& console = *options.console;
  EncodeConfig local = config;
  console.paths(input_path, output_path);

  PendingOutput output{allocate(OUTPUT_BUFFER_SIZE)};
  output.console = &console;
  if (!output.bytes) return fail(console, {Failure::kAllocation, {}, ENOMEM, {}});
  Buffer input = allocate(INPUT_BUFFER_SIZE);
  if (!input) return fail(console, {Failure::kAllocation, {}, ENOMEM, {}});

  const UniqueFd input_fd(is_standard_stream(input_path)
                              ? duplicate(STDIN_FILENO)
                              : ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input_fd.valid()) return fail(console, {Failure::kOpenInput, input_path, errno, {}});

  // The WAV reader first; what it refuses (or cannot code) goes to libsndfile.
  WavInfo info;
  WavLayout layout;
  const bool recognised = read_wav_header(input_fd.get(), info, &layout) != 0;
  std::string found;
  const std::optional<int32_t> checked = recognised ? check_format(info, found) : std::nullopt;
  const int32_t width_flag = checked ? *checked : 0;
  const int64_t file_size = regular_file_size(input_fd.get());
  const std::optional<uint64_t> limit = pcm_byte_limit(layout, file_size);
  InputFacts facts{info, -1};
  if (limit) {
    facts.pcm_bytes = static_cast<int64_t>(*limit);
  } else if (file_size >= layout.pcm_start) {
    facts.pcm_bytes = file_size - layout.pcm_start;
  }
  std::unique_ptr<SndfileInput> other;
  if (!checked) {
    std::string why;
    if (layout.fault_kind != WavFault::kUnreadable)
      other = SndfileInput::open(input_fd.get(), layout, why);
    if (!other && recognised) {
      console.input_format(facts);
      return fail(console, {Failure::kUnsupported, input_path, 0,
                            found + ", and libsndfile cannot read it (" + why + ")"});
    }
    if (!other)
      return fail(console,
                  {Failure::kUnrecognised, input_path, 0, unrecognised_reason(layout, why)});
    // The WAV reader's values where it read the header, libsndfile's
    // otherwise; the durations by the samples the engine gets.
    if (!recognised) facts.info = other->console_info();
    facts.pcm_bytes = other->engine_bytes();
    facts.block_bytes = other->channels() * other->sample_bytes();
  }
  console.input_format(facts);

  OutputFile output_file = open_output(output_path, input_fd.get(), options.create_mode);
  if (!output_file.fd.valid()) {
    return fail(console, {Failure::kCreateOutput, output_path, output_file.error_number,
                          output_file.error_number == 0 ? "it is the input file" : ""});
  }

  if (other) info = WavInfo{other->channels(), 0, other->rate(), 0};
  adjust_mode(local, info);
  apply_total_bitrate(local, options.total_bitrate, info.channels == 1 || mono_downmix != 0);
  StreamTags tags;
  tags.texts = options.tags;
  tags.rewritable = rewritable_at(output_file.fd.get(), tags.start);
  const int32_t frame_bytes = facts.frame_bytes();
  if (facts.pcm_bytes >= 0) local.expected_input_frames = facts.pcm_bytes / frame_bytes;
  // A tag frame that can neither be finished nor hold the counts from the
  // start helps no decoder (some take it for a silent frame): not by default.
  if (!tags.rewritable && facts.pcm_bytes < 0 && local.info_tag < 0) local.info_tag = 0;
  Encoder encoder;
  const int32_t need = other ? other->init_encoder(encoder, local, algor_select, mono_downmix)
                             : encoder_init(encoder, local, width_flag, algor_select, mono_downmix);
  if (need <= 0) {
    output_file.discard();  // a refused stream leaves the output as it was
    // The engine's own buffers are buffers too: out of memory is not a
    // refused configuration.
    const EncoderStatus status = encoder_status(encoder);
    if (status == EncoderStatus::kOutOfMemory)
      return fail(console, {Failure::kAllocation, {}, ENOMEM, {}});
    return fail(console, {Failure::kEngineRefused, {}, 0, status_string(status)});
  }
  EncodeConfig effective = local;
  encoder_query_config(encoder, effective);
  if (options.total_bitrate.exact) {
    const bool mono = effective.mode == 3;
    const int32_t asked = mono ? options.total_bitrate.mono : options.total_bitrate.stereo;
    const StreamBitrate got = stream_bitrate(encoder);
    if (!got.standard || got.total != asked) {
      output_file.discard();
      const std::string reachable =
          reachable_totals(local, other.get(), width_flag, algor_select, mono_downmix, mono);
      return fail(console, {Failure::kBitrateUnavailable,
                            {},
                            0,
                            unavailable_bitrate_text(asked, effective, reachable)});
    }
  }
  if (!output_file.truncate())
    return fail(console, {Failure::kCreateOutput, output_path, errno, {}});
  const UniqueFd& output_fd = output_file.fd;

  // The ID3v2 tag goes first, with the gapless data as they are known now.
  GaplessInfo gapless;
  encoder_gapless_info(encoder, gapless);
  tags.tagged = gapless.tagged != 0;
  output.unseen = gapless.tag_frame_bytes;
  if (tags.texts != nullptr) {
    // The gapless data only where they can be right: known ahead, or
    // written again at the end.
    tags.id3v2_gapless = tags.tagged && (tags.rewritable || gapless.frames >= 0);
    tags.id3v2 = render_id3v2(*tags.texts, tags.id3v2_gapless ? &gapless : nullptr);
    if (write_full(output_fd.get(), tags.id3v2) != tags.id3v2.size())
      return fail(console, {Failure::kWrite, output_path, errno, {}});
    output.written += static_cast<int64_t>(tags.id3v2.size());
  }

  std::array<char, INFO_STRING_ROOM> text{};
  encoder_info_string(encoder, text);
  text.back() = '\0';
  BitrateReport bitrate;
  encoder_query_bitrate(encoder, bitrate);
  console.stream_ready(text.data(), effective, bitrate);
  const std::string note = free_format_note(encoder);
  if (!note.empty()) {
    std::fputs(note.c_str(), stderr);
    std::fflush(stderr);
  }

  if (other) print_note(sndfile_input_note(input_path, *other));
  // Conversions to other rates may need more than the buffer holds.
  const int32_t input_size = std::max(INPUT_BUFFER_SIZE, 2 * need);
  if (input_size > INPUT_BUFFER_SIZE) {
    input = allocate(static_cast<size_t>(input_size));
    if (!input) return fail(console, {Failure::kAllocation, {}, ENOMEM, {}});
  }
  PcmSource wav_source(input_fd.get(), std::move(layout.read_ahead), limit, options.read_pcm);
  PcmInput* const source = other ? static_cast<PcmInput*>(other.get()) : &wav_source;
  const int32_t sample_bytes = other ? other->sample_bytes() : (width_flag == 1 ? 1 : 2);
  const LoopContext context{need,       sample_bytes, source,          input.get(),
                            input_size, &output,      output_fd.get(), options.stop,
                            &console,   &input_path,  &output_path,    &tags};
  const LoopOutcome outcome = run_loop(encoder, context);
  if (other) print_note(sndfile_clip_note(input_path, *other));
  EncodeResult result{outcome.totals.calls, outcome.write_failed || outcome.read_failed,
                      Failure::kNone, outcome.totals.stopped};
  if (outcome.write_failed) {
    result.failure = Failure::kWrite;
  } else if (outcome.read_failed) {
    result.failure = Failure::kRead;
  }
  return result;
}

}  // namespace velqa::frontend
