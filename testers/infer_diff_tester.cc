#include "testers/infer_diff_tester.h"

#include <fstream>
#include <iterator>
#include <thread>

#include "testers/test_catalogue.h"

namespace {

const std::string kDirectory = "inference_difference";

// The whole file, or nothing when it cannot be opened.
std::optional<std::vector<char>> read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void append_text(std::string& answer, const std::string& text) {
  if (text.empty()) return;
  if (!answer.empty()) answer += ". ";
  answer += text;
}

}  // namespace

InferDiffTester::InferDiffTester(std::vector<qit::DeviceID> ids,
                                 std::shared_ptr<IDeviceFactory> factory)
    : Tester(std::move(ids), std::move(factory)) {}

std::string InferDiffTester::name() const {
  return test_row(TestKind::inference_difference).display_name;
}

void InferDiffTester::run_single_device(qit::Device device, bool) {
  const std::string text = run_infer(device);
  auto record = std::make_shared<InferDiffTestResults>();
  record->device_id = device.id();
  record->fail_description = text;
  record->pass_fail = text.empty() ? "Pass" : "Fail";
  record->test_type = test_row(TestKind::inference_difference).record_type;
  record->network = get_object_path(device, kDirectory, network_file);
  record->input = get_object_path(device, kDirectory, input_file);
  record->reference_output = get_object_path(device, kDirectory, reference_output_file);
  results.push_back(record);
}

std::string InferDiffTester::run_infer(qit::Device& device) {
  const std::string network_path = get_object_path(device, kDirectory, network_file);
  auto group = configure_network_group(device.get(), network_path);
  if (!group) return "Failed to configure network group";

  auto inputs = (*group)->get_input_streams();
  auto outputs = (*group)->get_output_streams();
  auto activated = (*group)->activate();
  if (!activated) return "Failed activated network group";
  // `activated` keeps the group active until every stream thread has been joined.
  return infer(inputs, outputs, device);
}

quarvelrt::Expected<std::shared_ptr<quarvelrt::ConfiguredNetworkGroup>>
InferDiffTester::configure_network_group(std::shared_ptr<quarvelrt::Device> device,
                                         const std::string& network_path) {
  auto qnf = quarvelrt::Qnf::create(network_path);
  if (!qnf) return qnf.status();
  auto interface = device->get_default_streams_interface();
  if (!interface) return interface.status();
  auto params = qnf->create_configure_params(*interface);
  if (!params) return params.status();
  auto groups = device->configure(*qnf, *params);
  if (!groups) return groups.status();
  if (groups->size() != 1) {
    logger->warn("Invalid amount of network groups");
    return quarvelrt::QUARVEL_INTERNAL_FAILURE;
  }
  return groups->front();
}

std::string InferDiffTester::infer(InputStreams& inputs, OutputStreams& outputs,
                                   qit::Device& device) {
  if (inputs.size() > kMaxStreams || outputs.size() > kMaxStreams) {
    return "Network has " + std::to_string(inputs.size()) + " input and " +
           std::to_string(outputs.size()) + " output streams, more than the " +
           std::to_string(kMaxStreams) + " per direction this test supports";
  }
  std::vector<std::string> read_results(kMaxStreams);
  std::vector<std::string> write_results(kMaxStreams);
  const std::string reference = get_object_path(device, kDirectory, reference_output_file);
  const std::string input = get_object_path(device, kDirectory, input_file);

  // Readers first, so that every output frame has a reader waiting when the writes arrive.
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    readers.emplace_back(read_all, std::ref(outputs[i].get()), std::ref(read_results[i]),
                         reference);
  }
  std::vector<std::thread> writers;
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    writers.emplace_back(write_all, std::ref(inputs[j].get()), std::ref(write_results[j]), input);
  }

  std::string answer;
  for (std::size_t j = 0; j < writers.size(); ++j) {
    writers[j].join();
    append_text(answer, write_results[j]);
  }
  for (std::size_t i = 0; i < readers.size(); ++i) {
    readers[i].join();
    append_text(answer, read_results[i]);
  }
  return answer;
}

void InferDiffTester::write_all(quarvelrt::InputStream& stream, std::string& result,
                                const std::string& input_path) {
  auto data = read_whole_file(input_path);
  if (!data) {
    result = "Can't open file: " + input_path;
    return;
  }
  if (stream.write(quarvelrt::MemoryView(data->data(), data->size())) !=
      quarvelrt::QUARVEL_SUCCESS) {
    result = "failed to write data to chip";
  }
}

void InferDiffTester::read_all(quarvelrt::OutputStream& stream, std::string& result,
                               const std::string& reference_path) {
  std::vector<char> frame(stream.get_frame_size(), 0);
  if (stream.read(quarvelrt::MemoryView(frame.data(), frame.size())) !=
      quarvelrt::QUARVEL_SUCCESS) {
    result = "failed to read data from chip";
    return;
  }
  auto reference = read_whole_file(reference_path);
  if (!reference) {
    result = "Can't open file: " + reference_path;
    return;
  }
  if (*reference != frame) result = "infer diff";
}
