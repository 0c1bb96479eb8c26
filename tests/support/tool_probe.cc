// Test support: stands in for the inference tool and reports how it was started. Prints its
// arguments, its environment and its open descriptors on standard output, one line on standard
// error, then sleeps for the run length, read in milliseconds.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  long run_ms = 0;
  for (int i = 0; i < argc; ++i) {
    std::printf("arg: %s\n", argv[i]);
    if (std::strcmp(argv[i], "--time-to-run") == 0 && i + 1 < argc) run_ms = std::atol(argv[i + 1]);
  }
  for (char** entry = environ; *entry != nullptr; ++entry) std::printf("env: %s\n", *entry);

  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 2;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(fds)) continue;
    std::printf("fd: %s\n", entry->d_name);
  }
  closedir(fds);
  std::fflush(stdout);
  std::fprintf(stderr, "probe stderr\n");

  std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
  std::printf("probe done\n");
  return 0;
}
