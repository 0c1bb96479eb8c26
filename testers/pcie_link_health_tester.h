#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "device/link_health.h"
#include "testers/test_observer.h"
#include "testers/tester.h"

/// Errors of the three kinds counted at one PCI function during one test; each absent when the
/// kernel did not publish it at both ends of the test.
struct AerDelta {
  std::optional<std::uint64_t> correctable;
  std::optional<std::uint64_t> nonfatal;
  std::optional<std::uint64_t> fatal;
};

/// What one module's link went through during one test.
struct LinkHealthTestRun {
  std::string test_name;  // the test's display name
  double minutes = 0;     // of load: the test's duration, start to end, as the driver saw it
  AerDelta module;
  std::optional<AerDelta> port;  // absent when no port sits above the module
  qit::LinkState before;
  qit::LinkState after;
};

class LinkHealthTestResult : public TestDetails {
 public:
  ~LinkHealthTestResult() override = default;

  std::optional<std::string> port;  // the location of the port above the module
  std::string counters;             // "available", "partly available" or "not available"
  std::vector<LinkHealthTestRun> tests;
  LinkHealthParameters test_parameters;
};

/// The failures `tests` show for the module at `device` with `limits`, in test order, each
/// naming its test and what was counted; empty when the module's link held. A test shorter than
/// a minute counts as a minute when correctable errors are judged per minute of load.
std::vector<std::string> link_health_failures(const std::vector<LinkHealthTestRun>& tests,
                                              const std::string& device,
                                              const std::optional<std::string>& port,
                                              const LinkHealthParameters& limits);

/// "8.0 GT/s x4" from a trained link; "unknown" for what the kernel did not say.
std::string link_text(const qit::LinkState& link);

/// Watches the PCIe link of every module through the other tests: before the first and after
/// each one it reads the kernel's error counters of the module and of the port above it, and the
/// link's speed and width. It loads nothing itself. A module fails when a non-fatal or fatal
/// error was counted, when its link trained down, or when its correctable errors exceed the
/// limit per minute of load.
class PcieLinkHealthTester : public Tester, public TestObserver {
 public:
  using Reader = std::function<qit::LinkHealth(const std::string& location)>;

  /// `read` gives a module's link health now (by default from the platform's PCI tree).
  PcieLinkHealthTester(std::vector<qit::DeviceID> device_ids, LinkHealthParameters parameters,
                       std::shared_ptr<IDeviceFactory> factory, Reader read = nullptr);

  std::string name() const override;
  /// Judges what the looks so far showed and adds one record per module; true when all passed.
  bool run(Result& result) override;
  void run_single_device(qit::Device device, bool all_devices_supported) override;

  /// Looks at every module before the first test; remembers when `test` started.
  void test_starting(const std::string& test) override;
  /// Looks at every module again, and says on the console what was counted during `test`.
  void test_ended(const std::string& test) override;

 private:
  struct Watch {
    qit::LinkHealth first;
    qit::LinkHealth last;
    std::vector<LinkHealthTestRun> tests;
  };

  void look_at_every_module_first();
  std::shared_ptr<LinkHealthTestResult> record_of(const std::string& location) const;

  LinkHealthParameters parameters_;
  Reader read_;
  std::map<std::string, Watch> watches_;  // by module location, once looked at
  double test_started_at_ = 0;
};
