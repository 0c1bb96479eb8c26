// Test support: a program that keeps inference tools running as the integration tool does, for
// tests that end it from outside (signals, SIGKILL) or from inside (a runner that ends the
// program). Usage: runner_host NETWORK LOCATION...
// Starts, for each module in turn, an inference runner without throttling on NETWORK, each from
// a thread that ends right after the start; prints "running" once all run, then waits to be
// ended. Its entry point is set up like the tool's own.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/interrupts.h"
#include "app/logger.h"
#include "device/device.h"
#include "inference/infer_runner_without_throttling.h"
#include "inference/throttling_guard.h"
#include "inference/throttling_restore.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: runner_host NETWORK LOCATION...\n");
    return 2;
  }
  qit::create_logger();
  qit::start_throttling_guard();
  static auto* interrupts = new qit::InterruptHandler(
      [] {
        qit::stop_all_inference();
        return true;
      },
      qit::restore_throttling);
  (void)interrupts;

  std::vector<std::unique_ptr<qit::InferRunnerWithoutThrottling>> runners;
  for (int i = 2; i < argc; ++i) {
    std::thread([&, location = std::string(argv[i])] {
      auto device = std::make_shared<qit::Device>(qit::DeviceID(location));
      runners.push_back(std::make_unique<qit::InferRunnerWithoutThrottling>(
          device, nullptr, qit::InferMode::hw_only));
      runners.back()->run(argv[1], "", "", 100000);
    }).join();
  }
  std::printf("running\n");
  std::fflush(stdout);
  while (true) pause();
}
