#pragma once
// Tests that put tools of their own on PATH or change the current folder:
// both are put back when the test ends (CTest runs each case in its own
// process, so nothing else sees them meanwhile), and the test has a fresh
// temporary folder.

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

namespace vandrell::testing {

inline void touch(const std::filesystem::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ToolPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    setenv("PATH", saved_.c_str(), 1);
    std::filesystem::current_path(cwd_);
  }
  std::filesystem::path dir() const { return tmp_.path().toStdString(); }
  // A shell script at `p` that exits with 0, with the file mode given.
  static void make_tool(const std::filesystem::path& p, mode_t mode) {
    std::filesystem::create_directories(p.parent_path());
    touch(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), mode);
  }

 private:
  QTemporaryDir tmp_;
  std::string saved_;
  std::filesystem::path cwd_;
};

}  // namespace vandrell::testing
