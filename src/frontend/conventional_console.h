// The console of the conventional command line: everything on standard
// error (standard output stays free for the stream). A one-line progress
// while standard error is a terminal, a one-line summary at the end, and
// one line per failure naming the file and the reason.
#pragma once

#include <chrono>
#include <cstdio>

#include "frontend/frame_counter.h"
#include "frontend/long_options.h"
#include "frontend/run_report.h"

namespace velqa::frontend {

class ConventionalConsole final : public RunConsole {
 public:
  // `to` is standard error (a test may pass a file); `show_progress` when it
  // is a terminal.
  ConventionalConsole(std::FILE* to, Verbosity verbosity, bool show_progress);

  void paths(const std::string& input, const std::string& output) override;
  void input_format(const InputFacts& input) override;
  void failed(const FailureDetail& detail) override;
  void stream_ready(const std::string& description, const EncodeConfig& effective,
                    const BitrateReport& bitrate) override;
  void progress(const RunTotals& so_far) override;
  void written(std::span<const uint8_t> bytes) override;
  void write_failed(const FailureDetail& detail) override;
  void read_failed(const FailureDetail& detail) override;
  void finished(const RunTotals& totals) override;

 private:
  using Clock = std::chrono::steady_clock;

  void line(const std::string& text);  // clears the progress line first
  void clear_progress();
  double input_seconds(int64_t bytes) const;

  std::FILE* to_;
  Verbosity verbosity_;
  bool show_progress_;
  std::string input_path_;
  std::string output_path_;
  InputFacts input_;
  int32_t block_bytes_ = 0;
  FrameCounter frames_;
  Clock::time_point start_{};
  Clock::time_point last_progress_{};
  bool progress_shown_ = false;
  size_t progress_width_ = 0;
};

}  // namespace velqa::frontend
