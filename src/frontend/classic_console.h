// The console of the classic command line: the fixed texts of a run on its
// console stream (standard output, or standard error when the stream goes
// to standard output), and on standard error one line more for the reason
// of a failure and for a stop by the key.
#pragma once

#include <cstdio>

#include "frontend/run_report.h"

namespace velqa::frontend {

class ClassicConsole final : public RunConsole {
 public:
  explicit ClassicConsole(std::FILE* console) : console_(console) {}

  void paths(const std::string& input, const std::string& output) override;
  void input_format(const InputFacts& input) override;
  void failed(const FailureDetail& detail) override;
  void stream_ready(const std::string& description, const EncodeConfig& effective,
                    const BitrateReport& bitrate) override;
  void progress(const RunTotals& so_far) override;
  void write_failed(const FailureDetail& detail) override;
  void read_failed(const FailureDetail& detail) override;
  void finished(const RunTotals& totals) override;

 private:
  // The reason line on standard error, behind what the console shows.
  void reason(const FailureDetail& detail);

  std::FILE* console_;
  InputFacts input_;
};

}  // namespace velqa::frontend
