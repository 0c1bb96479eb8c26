#pragma once

#include <memory>
#include <string>
#include <vector>

#include <quarvelrt/quarvelrt.h>

#include "testers/tester.h"

class InferDiffTestResults : public TestDetails {
 public:
  ~InferDiffTestResults() override = default;

  std::string input;             // full path of the input file
  std::string network;           // full path of the network file
  std::string reference_output;  // full path of the reference output file
};

/// Checks that each module computes exactly the right answer: loads a fixed network, writes a
/// stored input frame to every input stream and compares one frame of every output stream byte
/// for byte with a stored reference. Works device after device in the calling thread.
class InferDiffTester : public Tester {
 public:
  using InputStreams = std::vector<std::reference_wrapper<quarvelrt::InputStream>>;
  using OutputStreams = std::vector<std::reference_wrapper<quarvelrt::OutputStream>>;

  /// Streams per direction the test drives; a network with more is refused.
  static constexpr std::size_t kMaxStreams = 16;

  InferDiffTester(std::vector<qit::DeviceID> device_ids, std::shared_ptr<IDeviceFactory> factory);

  std::string name() const override;
  void run_single_device(qit::Device device, bool all_devices_supported) override;

  /// Empty when the device computed the reference output, otherwise the failure text.
  std::string run_infer(qit::Device& device);
  /// The one network group of the network at `network_path`, configured on the device; a
  /// failure status otherwise (QUARVEL_INTERNAL_FAILURE when the file has not exactly one).
  quarvelrt::Expected<std::shared_ptr<quarvelrt::ConfiguredNetworkGroup>> configure_network_group(
      std::shared_ptr<quarvelrt::Device> device, const std::string& network_path);
  /// Writes the input to every input stream and checks one frame of every output stream, one
  /// thread per stream; the failure texts joined with ". ", writers first, empty when all passed.
  /// Refuses, with a failure text, more than kMaxStreams streams in either direction, and a
  /// network without an output stream, where nothing could be compared. An error inside a
  /// stream's thread is that stream's failure text.
  std::string infer(InputStreams& inputs, OutputStreams& outputs, qit::Device& device);
  /// Writes one frame of the input file to `stream` (the whole file when the stream's frame
  /// size is 0); sets `result` only on failure, also for a file that is no regular file or
  /// shorter than a frame.
  static void write_all(quarvelrt::InputStream& stream, std::string& result,
                        const std::string& input_path);
  /// Reads one frame from `stream` and compares it with the reference file, which is read only
  /// when it has the frame's size; sets `result` only on failure.
  static void read_all(quarvelrt::OutputStream& stream, std::string& result,
                       const std::string& reference_path);

 private:
  const std::string network_file = "resnet_v1_50.qnf";
  const std::string input_file = "input.bin";
  const std::string reference_output_file = "reference_output.bin";
};
