/*
 * Moves frames through a configured network group without any hardware. Writes to the input
 * streams queue whole frames in a Pipeline; a read from an output waits until every input has the
 * frame of the same number, then computes the result from them. Streams, group and activation
 * share one Pipeline, whose mutex guards the queues, the read counters and the active flag.
 * Reading and writing work only between activate() and the destruction of the object it returns.
 */
#include "sim/runtime/src/streams.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "sim/model/inference_output.h"

namespace quarvelsim {

using namespace quarvelrt;

Pipeline::Pipeline(std::string network, NetworkGroupLayout layout, const Faults& faults,
                   const VirtualClock& clock)
    : network_(std::move(network)), layout_(std::move(layout)), faults_(faults), clock_(clock) {}

quarvel_status Pipeline::activate() {
  if (faults_.activate_fails) return QUARVEL_INTERNAL_FAILURE;
  std::lock_guard lock(mutex_);
  // Only one activation can be in force at a time.
  if (active_) return QUARVEL_INVALID_OPERATION;
  active_ = true;
  // Every activation starts afresh: frames and counters left from the last one are dropped, so the
  // first frame written now is number 0 for every output.
  inputs_.assign(layout_.inputs.size(), {});
  outputs_read_.assign(layout_.outputs.size(), 0);
  return QUARVEL_SUCCESS;
}

void Pipeline::deactivate() {
  std::lock_guard lock(mutex_);
  active_ = false;
  // Wakes readers blocked in read(), which then see the cleared flag and report an aborted stream.
  input_arrived_.notify_all();
}

quarvel_status Pipeline::write(std::size_t index, const MemoryView& buffer) {
  const std::size_t frame_size = layout_.inputs.at(index).frame_size;
  // A buffer may hold several whole frames: with a frame size of 100, 300 bytes are three frames
  // and 250 are refused. The zero test has to come before the remainder, which would otherwise
  // divide by zero.
  if (buffer.data() == nullptr || buffer.size() == 0 || frame_size == 0 ||
      buffer.size() % frame_size != 0) {
    return QUARVEL_INVALID_ARGUMENT;
  }
  std::lock_guard lock(mutex_);
  if (!active_) return QUARVEL_INVALID_OPERATION;
  if (faults_.write_fails) return QUARVEL_PCIE_DRIVER_FAIL;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
  for (std::size_t offset = 0; offset < buffer.size(); offset += frame_size) {
    // Frames stay queued after they are read, because each output looks them up by number at its
    // own pace.
    inputs_[index].emplace_back(bytes + offset, bytes + offset + frame_size);
  }
  // Wakes all waiting readers, since several outputs may need the same frame.
  input_arrived_.notify_all();
  return QUARVEL_SUCCESS;
}

quarvel_status Pipeline::read(std::size_t index, MemoryView buffer) {
  const std::size_t frame_size = layout_.outputs.at(index).frame_size;
  if (buffer.data() == nullptr || buffer.size() < frame_size) return QUARVEL_INSUFFICIENT_BUFFER;
  std::unique_lock lock(mutex_);
  if (!active_) return QUARVEL_INVALID_OPERATION;
  if (faults_.read_fails) return QUARVEL_PCIE_DRIVER_FAIL;
  // The counter goes up only once the frame is at hand, so a read that timed out asks for the same
  // frame next time.
  const std::size_t frame = outputs_read_[index];
  const auto ready = [&] {
    // With three frames on one input and two on another, frame number 2 is not ready: 3 > 2 holds,
    // 2 > 2 does not. Deactivation also ends the wait.
    return !active_ || std::all_of(inputs_.begin(), inputs_.end(),
                                   [frame](const auto& frames) { return frames.size() > frame; });
  };
  // The timeout is set in session time and converted to real time, with a lower bound so that a
  // fast session still leaves the writer a real chance.
  const auto timeout = std::chrono::duration<double>(
      std::max(clock_.real_seconds(READ_TIMEOUT_S), READ_TIMEOUT_MIN_REAL_S));
  if (!input_arrived_.wait_for(lock, timeout, ready)) return QUARVEL_TIMEOUT;
  // The wait ends well for deactivation too, so the two cases are told apart here.
  if (!active_) return QUARVEL_STREAM_ABORTED;
  std::vector<std::vector<std::uint8_t>> frames;
  // Copied so that the lock can be dropped before the output is computed, which leaves writers and
  // other readers free meanwhile.
  for (const auto& input : inputs_) frames.push_back(input[frame]);
  ++outputs_read_[index];
  lock.unlock();

  std::vector<std::uint8_t> output = compute_output_frame(network_, frames, frame_size);
  // Changes exactly one byte, the middle one: index 5 of 10. XOR with a nonzero value always gives
  // a different byte.
  if (faults_.corrupt_output && !output.empty()) output[output.size() / 2] ^= 0x5A;
  std::memcpy(buffer.data(), output.data(), output.size());
  return QUARVEL_SUCCESS;
}

// Shares ownership of the pipeline, so the name it returns by reference stays valid as long as the
// stream does. The index comes from the group's constructor and is in range.
class SimNetworkGroup::Input : public InputStream {
 public:
  Input(std::shared_ptr<Pipeline> pipeline, std::size_t index)
      : pipeline_(std::move(pipeline)), index_(index) {}
  const std::string& name() const override { return pipeline_->layout().inputs[index_].name; }
  std::size_t get_frame_size() const override {
    return pipeline_->layout().inputs[index_].frame_size;
  }
  quarvel_status write(const MemoryView& buffer) override {
    return pipeline_->write(index_, buffer);
  }

 private:
  std::shared_ptr<Pipeline> pipeline_;
  std::size_t index_;
};

class SimNetworkGroup::Output : public OutputStream {
 public:
  Output(std::shared_ptr<Pipeline> pipeline, std::size_t index)
      : pipeline_(std::move(pipeline)), index_(index) {}
  const std::string& name() const override { return pipeline_->layout().outputs[index_].name; }
  std::size_t get_frame_size() const override {
    return pipeline_->layout().outputs[index_].frame_size;
  }
  quarvel_status read(MemoryView buffer) override { return pipeline_->read(index_, buffer); }

 private:
  std::shared_ptr<Pipeline> pipeline_;
  std::size_t index_;
};

namespace {

// Stands for one successful activation and ends it when destroyed. It holds the pipeline itself,
// so it may outlive the group.
class Activation : public ActivatedNetworkGroup {
 public:
  explicit Activation(std::shared_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  ~Activation() override { pipeline_->deactivate(); }

 private:
  std::shared_ptr<Pipeline> pipeline_;
};

}  // namespace

SimNetworkGroup::SimNetworkGroup(std::shared_ptr<Pipeline> pipeline)
    : pipeline_(std::move(pipeline)) {
  for (std::size_t i = 0; i < pipeline_->layout().inputs.size(); ++i) {
    inputs_.push_back(std::make_unique<Input>(pipeline_, i));
  }
  for (std::size_t i = 0; i < pipeline_->layout().outputs.size(); ++i) {
    outputs_.push_back(std::make_unique<Output>(pipeline_, i));
  }
}

// Defined here because the stream classes are complete only in this file, and destroying the
// objects behind unique pointers needs complete types.
SimNetworkGroup::~SimNetworkGroup() = default;

// The group keeps ownership; the references are valid only while it lives.
std::vector<std::reference_wrapper<InputStream>> SimNetworkGroup::get_input_streams() {
  std::vector<std::reference_wrapper<InputStream>> streams;
  for (auto& input : inputs_) streams.emplace_back(*input);
  return streams;
}

std::vector<std::reference_wrapper<OutputStream>> SimNetworkGroup::get_output_streams() {
  std::vector<std::reference_wrapper<OutputStream>> streams;
  for (auto& output : outputs_) streams.emplace_back(*output);
  return streams;
}

Expected<std::unique_ptr<ActivatedNetworkGroup>> SimNetworkGroup::activate() {
  // The guard is created only after success. One made for a refused second activation would switch
  // off the first when destroyed.
  if (const quarvel_status status = pipeline_->activate(); status != QUARVEL_SUCCESS) return status;
  return std::unique_ptr<ActivatedNetworkGroup>(std::make_unique<Activation>(pipeline_));
}

}  // namespace quarvelsim
