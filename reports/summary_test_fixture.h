#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "app/logger.h"

// The summaries write into the working directory: each test runs in a fresh temporary one,
// with the program's logger writing "<level> <message>" lines into `log`.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_dir_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "qit_reports_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_dir_ = pattern;
    std::filesystem::current_path(work_dir_);

    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(qit::LOGGER_NAME, sink);
    logger->set_level(spdlog::level::trace);
    spdlog::drop(qit::LOGGER_NAME);
    spdlog::register_logger(logger);
  }

  void TearDown() override {
    spdlog::drop(qit::LOGGER_NAME);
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

  std::ostringstream log;
  std::filesystem::path work_dir_;

 private:
  std::filesystem::path original_dir_;
};
