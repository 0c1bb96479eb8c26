#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <quarvelrt/quarvelrt.h>

#include "sim/model/description.h"
#include "sim/model/network_file.h"
#include "sim/model/virtual_clock.h"

namespace quarvelsim {

/// The frames of one configured network group: inputs written so far and how far each output
/// has been read. Reads wait for the matching input frames.
class Pipeline {
 public:
  /// `faults` are the module's: corrupted outputs and failing activations, writes and reads.
  Pipeline(std::string network, NetworkGroupLayout layout, const Faults& faults,
           const VirtualClock& clock);

  const NetworkGroupLayout& layout() const { return layout_; }

  quarvelrt::quarvel_status activate();
  void deactivate();
  /// Appends the whole frames in `buffer` to input `index`.
  quarvelrt::quarvel_status write(std::size_t index, const quarvelrt::MemoryView& buffer);
  /// Reads output `index`'s next frame once every input has the matching frame; times out after
  /// READ_TIMEOUT_S virtual seconds but never before READ_TIMEOUT_MIN_REAL_S real seconds (so that
  /// thread start-up at a high time scale does not count), and ends when the group is deactivated.
  quarvelrt::quarvel_status read(std::size_t index, quarvelrt::MemoryView buffer);

  static constexpr double READ_TIMEOUT_S = 10;
  static constexpr double READ_TIMEOUT_MIN_REAL_S = 0.5;

 private:
  const std::string network_;
  const NetworkGroupLayout layout_;
  const Faults faults_;
  const VirtualClock clock_;

  std::mutex mutex_;
  std::condition_variable input_arrived_;
  bool active_ = false;
  std::vector<std::vector<std::vector<std::uint8_t>>> inputs_;  // per input stream, its frames
  std::vector<std::size_t> outputs_read_;                       // per output stream, frames read
};

/// A network group configured on a simulated module.
class SimNetworkGroup : public quarvelrt::ConfiguredNetworkGroup {
 public:
  explicit SimNetworkGroup(std::shared_ptr<Pipeline> pipeline);
  ~SimNetworkGroup() override;

  const std::string& name() const override { return pipeline_->layout().name; }
  std::vector<std::reference_wrapper<quarvelrt::InputStream>> get_input_streams() override;
  std::vector<std::reference_wrapper<quarvelrt::OutputStream>> get_output_streams() override;
  quarvelrt::Expected<std::unique_ptr<quarvelrt::ActivatedNetworkGroup>> activate() override;

 private:
  class Input;
  class Output;

  std::shared_ptr<Pipeline> pipeline_;
  std::vector<std::unique_ptr<Input>> inputs_;
  std::vector<std::unique_ptr<Output>> outputs_;
};

}  // namespace quarvelsim
