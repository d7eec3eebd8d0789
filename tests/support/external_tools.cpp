/*
 * Runs shell commands for the tests, gathers their exit code and both outputs, and keeps the
 * scratch files such commands read. Standard output arrives through a pipe while standard error
 * goes to a scratch file read after the command ends, so the two cannot block each other.
 */
#include "external_tools.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "mpeg_decode.h"

namespace velqa::test {

namespace {

// The process id separates test programs running side by side, the counter separates calls within
// one.
std::string unique_path(const std::string& stem) {
  static std::atomic<int> counter{0};
  return testing::TempDir() + "velqa_" + stem + "_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
}

}  // namespace

bool tool_present(const std::string& program) {
  // Only the exit status matters; the quotes keep a name with spaces whole.
  return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

ToolOutput run_tool(const std::string& command) {
  ToolOutput r;
  const std::string err_path = unique_path("stderr");
  FILE* p = popen((command + " 2>'" + err_path + "'").c_str(), "r");
  if (p == nullptr) return r;
  unsigned char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;)
    r.out.insert(r.out.end(), chunk, chunk + n);
  const int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_path);
  r.err.assign(std::istreambuf_iterator<char>(err), {});
  std::remove(err_path.c_str());
  return r;
}

ScratchFile::ScratchFile(const std::string& stem, const std::vector<uint8_t>& bytes,
                         const std::string& extension)
    : path_(unique_path(stem) + extension) {
  write_file(path_, bytes);
}

ScratchFile::~ScratchFile() { std::remove(path_.c_str()); }

std::vector<int16_t> s16_samples(const std::vector<uint8_t>& bytes) {
  // An odd last byte is dropped: 5 bytes give 2 samples.
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  return s;
}

}  // namespace velqa::test
