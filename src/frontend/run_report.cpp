/*
 * Turns the details of a failed run into the line a console prints. The kind of failure picks the
 * wording; the reason comes from errno where a system call failed and from the explanation
 * otherwise, so whoever fills in the details must set the field that the kind reads.
 */
#include "frontend/run_report.h"

#include <cstring>

namespace velqa::frontend {
namespace {

std::string quoted(const std::string& path, const char* standard_name) {
  return path == "-" ? std::string(standard_name) : "'" + path + "'";
}

}  // namespace

std::string failure_line(const FailureDetail& d) {
  // strerror() may reuse its buffer, so the text is copied at once.
  const std::string system_reason = d.error_number != 0 ? std::strerror(d.error_number) : "";
  std::string line = "velqa: ";
  switch (d.what) {
    // No failure gives an empty string, without the prefix or the newline.
    case Failure::kNone:
      return {};
    case Failure::kAllocation:
      line += "out of memory";
      break;
    case Failure::kOpenInput:
      line += "cannot open " + quoted(d.path, "standard input") + ": " + system_reason;
      break;
    case Failure::kUnrecognised:
      line += quoted(d.path, "standard input") + " is not a WAV file: " + d.explanation;
      break;
    case Failure::kUnsupported:
      line += quoted(d.path, "standard input") + ": unsupported format: " + d.explanation;
      break;
    case Failure::kCreateOutput:
      // Without an errno no system call failed, so the explanation carries the reason.
      if (d.error_number == 0) {
        line += "cannot write " + quoted(d.path, "standard output") + ": " + d.explanation;
      } else {
        line += "cannot create " + quoted(d.path, "standard output") + ": " + system_reason;
      }
      break;
    case Failure::kEngineRefused:
      line += "the encoder cannot set this stream up: " + d.explanation;
      break;
    case Failure::kBitrateUnavailable:
      line += d.explanation;
      break;
    case Failure::kWrite:
      line += "cannot write " + quoted(d.path, "standard output") + ": " + system_reason;
      break;
    case Failure::kRead:
      line += "cannot read " + quoted(d.path, "standard input") + ": " + system_reason;
      break;
  }
  return line + "\n";
}

}  // namespace velqa::frontend
