// Test helper: runs the decoders and tag readers installed beside the tests
// (ffmpeg, ffprobe, mpg123, madplay, GStreamer) on streams written to
// scratch files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velqa::test {

// Whether `program` is on the PATH.
bool tool_present(const std::string& program);

struct ToolOutput {
  int exit_code = -1;        // -1 when it could not run or ended by a signal
  std::vector<uint8_t> out;  // standard output
  std::string err;           // standard error
};

// Runs `command` through the shell and collects both outputs.
ToolOutput run_tool(const std::string& command);

// A scratch file that is removed when the object ends.
class ScratchFile {
 public:
  // The file's name ends in `extension` (".mp3": some tools go by it).
  ScratchFile(const std::string& stem, const std::vector<uint8_t>& bytes,
              const std::string& extension = ".mp3");
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Interleaved 16-bit little-endian samples from raw bytes.
std::vector<int16_t> s16_samples(const std::vector<uint8_t>& bytes);

}  // namespace velqa::test
