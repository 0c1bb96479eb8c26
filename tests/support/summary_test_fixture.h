#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

// The summaries write into the working directory: each test runs in a fresh temporary one,
// with the program's logger captured.
class SummaryTest : public ::testing::Test {
 protected:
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

  qit::testing::ScopedWorkDir work_dir_{"qit_reports"};
  qit::testing::LogCapture log_;
};
