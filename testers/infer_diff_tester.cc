#include "testers/infer_diff_tester.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "testers/test_catalogue.h"

namespace {

const std::string kDirectory = "inference_difference";

// The first `size` bytes of the regular file at `path`, the whole file when `size` is 0; nothing,
// with the reason in `error`, when it cannot be read or is shorter. Only what is needed is read:
// a data file may be anything, a folder or gigabytes.
std::optional<std::vector<char>> read_file_part(const std::string& path, std::size_t size,
                                                std::string& error) {
  std::error_code code;
  const auto status = std::filesystem::status(path, code);
  if (code || !std::filesystem::exists(status)) {
    error = "Can't open file: " + path;
    return std::nullopt;
  }
  if (!std::filesystem::is_regular_file(status)) {
    error = "Can't read file: " + path + ": not a regular file";
    return std::nullopt;
  }
  const auto file_size = static_cast<std::size_t>(std::filesystem::file_size(path, code));
  if (code) {
    error = "Can't read file: " + path + ": " + code.message();
    return std::nullopt;
  }
  if (size == 0) size = file_size;
  if (file_size < size) {
    error = "File " + path + " holds " + std::to_string(file_size) + " bytes, fewer than the " +
            std::to_string(size) + " of one frame";
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "Can't open file: " + path;
    return std::nullopt;
  }
  std::vector<char> data(size);
  file.read(data.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::size_t>(file.gcount()) != size) {
    error = "Can't read file: " + path;
    return std::nullopt;
  }
  return data;
}

// Runs `work` and turns what it raises into its stream's failure text: an error in a stream's
// thread must never end the program.
template <typename Work>
void guarded(std::string& result, Work&& work) {
  try {
    work();
  } catch (const std::exception& error) {
    result = std::string("stream failed: ") + error.what();
  } catch (...) {
    result = "stream failed";
  }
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
  std::string text;
  // A fault of this module or of its data fails its record only.
  try {
    text = run_infer(device);
  } catch (const std::exception& error) {
    text = error.what();
  }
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
  if (outputs.empty()) return "Network has no output stream: nothing could be compared";
  std::vector<std::string> read_results(kMaxStreams);
  std::vector<std::string> write_results(kMaxStreams);
  const std::string reference = get_object_path(device, kDirectory, reference_output_file);
  const std::string input = get_object_path(device, kDirectory, input_file);

  // Readers first, so that every output frame has a reader waiting when the writes arrive.
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    readers.emplace_back([&stream = outputs[i].get(), &result = read_results[i], &reference] {
      guarded(result, [&] { read_all(stream, result, reference); });
    });
  }
  std::vector<std::thread> writers;
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    writers.emplace_back([&stream = inputs[j].get(), &result = write_results[j], &input] {
      guarded(result, [&] { write_all(stream, result, input); });
    });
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
  // One frame is what the compared output frame needs; a stream of unknown frame size takes
  // the whole file.
  auto data = read_file_part(input_path, stream.get_frame_size(), result);
  if (!data) return;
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
  // A reference of another size than the frame cannot match it: it is not read.
  std::error_code code;
  const auto status = std::filesystem::status(reference_path, code);
  if (!code && std::filesystem::is_regular_file(status) &&
      std::filesystem::file_size(reference_path, code) != frame.size() && !code) {
    result = "infer diff";
    return;
  }
  auto reference = read_file_part(reference_path, frame.size(), result);
  if (!reference) return;
  if (*reference != frame) result = "infer diff";
}
