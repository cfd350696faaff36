// Small helpers shared by the touch tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace touch::testing {

// A fresh folder per test, removed afterwards whatever happened.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "touch-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The messages of a touch log, without their time stamps.
inline std::vector<std::string> logMessages(const std::string& path) {
  std::vector<std::string> messages;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    messages.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return messages;
}

}  // namespace touch::testing
