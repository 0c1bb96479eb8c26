#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include "tests/support/log_capture.h"

// The summaries write into the working directory: each test runs in a fresh temporary one,
// with the program's logger captured.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_dir_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "qit_reports_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_dir_ = pattern;
    std::filesystem::current_path(work_dir_);
  }

  void TearDown() override {
    std::filesystem::current_path(original_dir_);
    std::filesystem::remove_all(work_dir_);
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  /// What was logged, one "<level> <message>" line each.
  std::string logged() { return log_.sink().text(); }

  qit::testing::LogCapture log_;
  std::filesystem::path work_dir_;

 private:
  std::filesystem::path original_dir_;
};
