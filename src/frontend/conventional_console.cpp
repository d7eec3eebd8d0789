/*
 * Reports a run as message lines plus one progress line that is redrawn in place, all on a single
 * stream. The callbacks build on each other: paths and input_format store what later texts need,
 * stream_ready starts the clock, and written feeds the coded bytes to a frame counter that
 * finished reads. Full lines go through line(), which first wipes a progress line still on screen.
 * Verbosity decides what is printed, but the stored state is updated at every level.
 */
#include "frontend/conventional_console.h"

#include <cstdio>

#include "frontend/clock_text.h"

namespace velqa::frontend {
namespace {

// The progress line appears once a run has taken this long (seconds; the
// speed and time left mean little before) and is redrawn at most this often.
constexpr double PROGRESS_DELAY_S = 0.1;
// Limits redraws to about five a second, however fast the calls come.
constexpr double PROGRESS_INTERVAL_S = 0.2;

// A path of "-" stands for a standard stream and is shown by the given name; other paths are
// quoted.
std::string named(const std::string& path, const char* standard_name) {
  return path == "-" ? std::string(standard_name) : "'" + path + "'";
}

// Each unit is kept up to ten of the next one: 10239 prints as "10239 bytes", 10240 as "10.0 KiB".
std::string size_text(int64_t bytes) {
  char text[32];
  if (bytes < 10 * 1024) {
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  } else if (bytes < 10 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return text;
}

// Audio time over wall time: 60 s coded in 2 s gives "30.0x". Without measurable wall time there
// is no ratio to give, hence the dash.
std::string speed_text(double audio_s, double wall_s) {
  char text[32];
  if (wall_s <= 0) return "-";
  std::snprintf(text, sizeof text, "%.1fx", audio_s / wall_s);
  return text;
}

const char* mode_name(int32_t mode) {
  static constexpr const char* NAMES[] = {"stereo", "joint stereo", "dual channel", "mono"};
  return mode >= 0 && mode <= 3 ? NAMES[mode] : "?";
}

}  // namespace

ConventionalConsole::ConventionalConsole(std::FILE* to, Verbosity verbosity, bool show_progress)
    : to_(to),
      verbosity_(verbosity),
      show_progress_(show_progress && verbosity != Verbosity::kQuiet) {}

// Overwrites the line with as many blanks as its widest text had and returns to column 0. The
// width is kept, so a later redraw still pads to it.
void ConventionalConsole::clear_progress() {
  if (!progress_shown_) return;
  std::fprintf(to_, "\r%*s\r", static_cast<int>(progress_width_), "");
  progress_shown_ = false;
}

// Adds no newline, so the caller's text has to bring its own.
void ConventionalConsole::line(const std::string& text) {
  clear_progress();
  std::fputs(text.c_str(), to_);
  std::fflush(to_);
}

// Depends on the block size and rate that input_format stores.
double ConventionalConsole::input_seconds(int64_t bytes) const {
  return audio_seconds(bytes, block_bytes_, input_.info.rate);
}

void ConventionalConsole::paths(const std::string& input, const std::string& output) {
  input_path_ = input;
  output_path_ = output;
}

void ConventionalConsole::input_format(const InputFacts& input) {
  // Stored before the verbosity check, because progress and finished need the facts at the other
  // levels too.
  input_ = input;
  const WavInfo& info = input.info;
  block_bytes_ = input.frame_bytes();
  if (verbosity_ != Verbosity::kVerbose) return;
  char text[160];
  std::snprintf(text, sizeof text, "velqa: %s: %d channel%s, %d-bit, %d Hz",
                named(input_path_, "standard input").c_str(), info.channels,
                info.channels == 1 ? "" : "s", info.bits, static_cast<int>(info.rate));
  std::string out = text;
  // The duration is left out when the length is unknown (negative) or the format gives no usable
  // sizes.
  if (input.pcm_bytes >= 0 && block_bytes_ > 0 && info.bits > 0)
    out += ", " + clock_text(input_seconds(input.pcm_bytes));
  line(out + "\n");
}

void ConventionalConsole::failed(const FailureDetail& detail) { line(failure_line(detail)); }

void ConventionalConsole::stream_ready(const std::string& description,
                                       const EncodeConfig& effective,
                                       const BitrateReport& bitrate) {
  const int32_t total = bitrate.total_bitrate;
  // Has to be set before the first written call: the frame counter gets the total bitrate here for
  // free-format streams.
  frames_.set_free_format_bitrate(total);
  // Elapsed time and speed count from here, so opening the files and setting up the encoder are
  // not included.
  start_ = Clock::now();
  if (verbosity_ != Verbosity::kVerbose) return;
  char text[400];
  std::snprintf(
      text, sizeof text,
      "velqa: %s -> %s: %s\n"
      "velqa: settings: Layer %d, %s, %d Hz, %d kbit/s%s (-B%d), %s coder, "
      "bandwidth %d Hz, -N%d -S%d -P%d -Z%d -T%d\n",
      named(input_path_, "standard input").c_str(), named(output_path_, "standard output").c_str(),
      description.c_str(), static_cast<int>(effective.layer), mode_name(effective.mode),
      static_cast<int>(effective.sample_rate), static_cast<int>(total),
      bitrate.free_format != 0 ? " free format" : "", static_cast<int>(effective.bitrate),
      effective.quality ? "quality" : "reference", static_cast<int>(effective.bandwidth_hz),
      static_cast<int>(effective.nsbstereo), static_cast<int>(effective.filter_select),
      static_cast<int>(effective.npass), static_cast<int>(effective.psy_lines),
      static_cast<int>(effective.stereo_blend_lines));
  line(text);
}

void ConventionalConsole::progress(const RunTotals& so_far) {
  if (!show_progress_) return;
  const Clock::time_point now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (elapsed < PROGRESS_DELAY_S) return;
  // The first draw waits only for the start delay; the interval applies once a line is on screen,
  // and again not at all after line() has wiped it.
  if (progress_shown_ &&
      std::chrono::duration<double>(now - last_progress_).count() < PROGRESS_INTERVAL_S)
    return;
  last_progress_ = now;
  const double done = input_seconds(so_far.bytes_in);
  std::string text = " ";
  // Percentage and total need a known, non-empty input; otherwise only the time done is shown.
  if (input_.pcm_bytes > 0) {
    const double fraction =
        static_cast<double>(so_far.bytes_in) / static_cast<double>(input_.pcm_bytes);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    text += std::string(percent) + "  " + clock_text(done) + " of " +
            clock_text(input_seconds(input_.pcm_bytes));
  } else {
    text += clock_text(done);
  }
  text += "  elapsed " + clock_text(elapsed) + "  speed " + speed_text(done, elapsed);
  if (input_.pcm_bytes > 0 && so_far.bytes_in > 0) {
    // Assumes the rest runs at the average speed so far: 10 s for 25 of 100 bytes leaves 10 * 75 /
    // 25 = 30 s. The check above keeps the divisor from being zero.
    const double left = elapsed * static_cast<double>(input_.pcm_bytes - so_far.bytes_in) /
                        static_cast<double>(so_far.bytes_in);
    text += "  left " + clock_text(left);
  }
  // Pads a shorter text with blanks so that no tail of a longer earlier one remains; the width
  // therefore never shrinks.
  if (text.size() < progress_width_) text.resize(progress_width_, ' ');
  progress_width_ = text.size();
  std::fprintf(to_, "\r%s", text.c_str());
  std::fflush(to_);
  progress_shown_ = true;
}

void ConventionalConsole::written(std::span<const uint8_t> bytes) { frames_.feed(bytes); }

void ConventionalConsole::write_failed(const FailureDetail& detail) { line(failure_line(detail)); }

void ConventionalConsole::read_failed(const FailureDetail& detail) { line(failure_line(detail)); }

void ConventionalConsole::finished(const RunTotals& totals) {
  clear_progress();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  // Uses the bytes coded, whereas the progress line goes by the bytes read in.
  const double coded = input_seconds(totals.coded_bytes);
  // Comes before the quiet check, so an interrupted run is reported at every verbosity.
  if (totals.stopped) {
    std::string text = "velqa: interrupted at " + clock_text(coded);
    if (input_.pcm_bytes >= 0) text += " of " + clock_text(input_seconds(input_.pcm_bytes));
    line(text + "; " + named(output_path_, "the stream") + " holds the first " + clock_text(coded) +
         "\n");
  }
  if (verbosity_ == Verbosity::kQuiet) return;
  // The average bitrate rests on the duration of the frames counted in the output, not on the
  // input's length: 480000 bytes over 30 s give 128 kbit/s. With no frames counted it stays 0
  // rather than dividing by zero.
  const double stream_s = frames_.seconds();
  const double kbps =
      stream_s > 0 ? static_cast<double>(totals.bytes_out) * 8 / stream_s / 1000 : 0;
  char taken[32];
  // Short runs are given in milliseconds, since 0.04 s would otherwise print as "0.0 s".
  if (elapsed < 1) {
    std::snprintf(taken, sizeof taken, "%d ms", static_cast<int>(elapsed * 1000));
  } else {
    std::snprintf(taken, sizeof taken, "%.1f s", elapsed);
  }
  char text[300];
  std::snprintf(text, sizeof text,
                "velqa: %s: %s of audio in %lld frames, %.1f kbit/s, %s, in %s (%s)\n",
                named(output_path_, "standard output").c_str(), clock_text(coded).c_str(),
                static_cast<long long>(frames_.frames()), kbps, size_text(totals.bytes_out).c_str(),
                taken, speed_text(coded, elapsed).c_str());
  line(text);
}

}  // namespace velqa::frontend
