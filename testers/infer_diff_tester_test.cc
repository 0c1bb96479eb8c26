/*
 * Tests the inference comparison at three levels. Whole runs go through the tester against a
 * simulated session, and their records are inspected. The stream functions write_all and read_all
 * are called directly with fake streams and small files in a temporary folder. In between, infer
 * and configure_network_group are called on a simulated device, with fake streams or an edited
 * network file, to reach stream counts and group counts that the installed network does not offer.
 * The failure texts are compared closely because they are what ends up in a record's
 * fail_description.
 */
#include "testers/infer_diff_tester.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/install_paths.h"
#include "sim/model/network_file.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tester_records.h"

namespace {

const std::string FIRST = "0000:01:00.0";
const std::string kDataDir = BASE_DIR + "/inference_difference/QV100/";

// A file that cannot be opened gives an empty vector rather than an error, so a caller that
// depends on the content has to check for that.
std::vector<char> file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Streams that answer as the case says and remember what they were given.
class FakeInput : public quarvelrt::InputStream {
 public:
  // The default frame size of 0 makes write_all send the whole file; a test about single frames
  // passes a size of its own.
  explicit FakeInput(quarvelrt::quarvel_status status = quarvelrt::QUARVEL_SUCCESS,
                     std::size_t frame_size = 0)
      : status_(status), frame_size_(frame_size) {}
  const std::string& name() const override { return name_; }
  std::size_t get_frame_size() const override { return frame_size_; }
  quarvelrt::quarvel_status write(const quarvelrt::MemoryView& buffer) override {
    ++writes;
    written = buffer.size();
    return status_;
  }
  // Several writer threads may share one fake.
  std::atomic<int> writes = 0;
  // Holds the size of the latest write, not a sum over all writes.
  std::atomic<std::size_t> written = 0;

 private:
  quarvelrt::quarvel_status status_;
  std::size_t frame_size_;
  std::string name_ = "in";
};

// Hands out the same stored frame on every read and derives its frame size from it, so a test
// controls both the content and the size that read_all compares with the reference. With a failing
// status the caller's buffer is left untouched.
class FakeOutput : public quarvelrt::OutputStream {
 public:
  explicit FakeOutput(std::vector<char> frame,
                      quarvelrt::quarvel_status status = quarvelrt::QUARVEL_SUCCESS)
      : frame_(std::move(frame)), status_(status) {}
  const std::string& name() const override { return name_; }
  std::size_t get_frame_size() const override { return frame_.size(); }
  quarvelrt::quarvel_status read(quarvelrt::MemoryView buffer) override {
    if (status_ == quarvelrt::QUARVEL_SUCCESS) {
      // The smaller of the two sizes keeps the copy inside both buffers.
      std::memcpy(buffer.data(), frame_.data(), std::min(buffer.size(), frame_.size()));
    }
    return status_;
  }

 private:
  std::vector<char> frame_;
  quarvelrt::quarvel_status status_;
  std::string name_ = "out";
};

class InferDiff : public ::testing::Test {
 protected:
  // Runs the complete tester and leaves its verdict in passed_ and the full report in result_, so
  // a test can look at those after examining the returned records. A session has to be open before
  // this is called.
  std::vector<std::shared_ptr<InferDiffTestResults>> run() {
    InferDiffTester tester({}, std::make_shared<DeviceFactory>());
    passed_ = tester.run(result_);
    return qit::testing::records_as<InferDiffTestResults>(result_);
  }

  qit::testing::LogCapture log_;
  qit::testing::TempDir dir_;
  Result result_;
  bool passed_ = false;
};

TEST_F(InferDiff, HealthyModulesPass) {
  quarvelsim::testing::ScopedSession session("", 100);
  const auto records = run();
  EXPECT_TRUE(passed_);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    // The records were cast to the derived type, so a null pointer is ruled out before the fields
    // are used.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->pass_fail, "Pass");
    EXPECT_EQ(record->fail_description, "");
    EXPECT_EQ(record->test_type, "inference_difference_test");
    EXPECT_EQ(record->network, kDataDir + "resnet_v1_50.qnf");
    EXPECT_EQ(record->input, kDataDir + "input.bin");
    EXPECT_EQ(record->reference_output, kDataDir + "reference_output.bin");
  }
  EXPECT_EQ(records[1]->device_id, "0000:02:00.0");
  EXPECT_EQ(result_.generic_info.tests_summary[0].test_name, "Inference difference test");
}

// Only the first module has the fault. The overall verdict turns false while the second record
// still passes, which shows that one module's difference does not spill into another's record.
TEST_F(InferDiff, CorruptOutputIsADifference) {
  quarvelsim::testing::ScopedSession session(
      R"({"devices": [{"location": "0000:01:00.0", "faults": {"corrupt_output": true}},
                      {"location": "0000:02:00.0"}]})",
      100);
  const auto records = run();
  EXPECT_FALSE(passed_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->pass_fail, "Fail");
  EXPECT_EQ(records[0]->fail_description, "infer diff");
  EXPECT_EQ(records[1]->pass_fail, "Pass");
}

TEST_F(InferDiff, WriterSendsTheWholeInputFileInOneWrite) {
  const std::string input = dir_.write("input.bin", "0123456789");
  // Frame size 0 here, so all ten bytes are expected in a single write.
  FakeInput stream;
  std::string result;
  InferDiffTester::write_all(stream, result, input);
  EXPECT_EQ(result, "");
  EXPECT_EQ(stream.writes, 1);
  EXPECT_EQ(stream.written, 10u);
}

TEST_F(InferDiff, WriterFailures) {
  std::string result;
  FakeInput unused;
  const std::string missing = (dir_.path() / "missing.bin").string();
  // The file is read before the stream is used, so a missing file means that no write is
  // attempted.
  InferDiffTester::write_all(unused, result, missing);
  EXPECT_EQ(result, "Can't open file: " + missing);
  EXPECT_EQ(unused.writes, 0);

  // write_all sets the text only on failure and never clears it, so the earlier text must go
  // before the next case.
  result.clear();
  FakeInput failing(quarvelrt::QUARVEL_TIMEOUT);
  InferDiffTester::write_all(failing, result, dir_.write("input.bin", "x"));
  EXPECT_EQ(result, "failed to write data to chip");
}

// A data file may be a folder or far larger than a frame: the stream fails with the reason, or
// reads only its frame.
TEST_F(InferDiff, DataFilesAreCheckedBeforeTheyAreRead) {
  const std::string folder = (dir_.path() / "folder.bin").string();
  std::filesystem::create_directory(folder);
  const std::string huge = dir_.write("huge.bin", "abcd");
  // The apparent size becomes 2^40 bytes. Loading the whole file would need a buffer of that size,
  // so the cases below can only succeed if the code stays within a frame or decides by size alone.
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);  // sparse: nothing is stored

  std::string result;
  FakeInput input(quarvelrt::QUARVEL_SUCCESS, 4);
  InferDiffTester::write_all(input, result, huge);
  EXPECT_EQ(result, "");
  EXPECT_EQ(input.written, 4u);
  InferDiffTester::write_all(input, result, folder);
  EXPECT_EQ(result, "Can't read file: " + folder + ": not a regular file");
  result.clear();
  // The frame asks for 8 bytes and the file holds 4, so the stream must be refused before anything
  // is written.
  FakeInput big_frame(quarvelrt::QUARVEL_SUCCESS, 8);
  InferDiffTester::write_all(big_frame, result, dir_.write("short.bin", "abcd"));
  EXPECT_THAT(result, ::testing::HasSubstr("holds 4 bytes, fewer than the 8 of one frame"));
  EXPECT_EQ(big_frame.writes, 0);

  result.clear();
  FakeOutput output({'a', 'b', 'c', 'd'});
  // The frame has 4 bytes and the reference 2^40. The sizes alone settle the result, and the
  // reference is never opened.
  InferDiffTester::read_all(output, result, huge);
  EXPECT_EQ(result, "infer diff");
  result.clear();
  // A folder is not a regular file, so the size comparison is skipped and the file reader supplies
  // the reason instead of "infer diff".
  InferDiffTester::read_all(output, result, folder);
  EXPECT_EQ(result, "Can't read file: " + folder + ": not a regular file");
}

TEST_F(InferDiff, NetworkWithoutAnOutputStreamComparesNothingAndFails) {
  // Declared first and therefore destroyed last, so the session outlives the device and the tester
  // that work in it.
  quarvelsim::testing::ScopedSession session("", 100);
  qit::Device device{qit::DeviceID(FIRST)};
  InferDiffTester tester({}, std::make_shared<DeviceFactory>());
  FakeInput input;
  InferDiffTester::InputStreams one_input = {input};
  InferDiffTester::InputStreams no_inputs;
  InferDiffTester::OutputStreams no_outputs;
  for (auto* inputs : {&one_input, &no_inputs}) {
    EXPECT_EQ(tester.infer(*inputs, no_outputs, device),
              "Network has no output stream: nothing could be compared");
  }
  // The check comes before any thread is started, so the input stream given in the first round was
  // never written to.
  EXPECT_EQ(input.writes, 0);
}

// The longer reference is the telling case: "abcde" begins with the frame "abcd", and since only a
// frame's worth of the file is read, the bytes would compare equal. The size check made beforehand
// is what turns it into a difference. In the last case the reference matches, so the text can only
// come from the failed read.
TEST_F(InferDiff, ReaderComparesTheFrameWithTheWholeReference) {
  const std::vector<char> frame = {'a', 'b', 'c', 'd'};
  struct Case {
    const char* name;
    const char* reference;  // nullptr: no reference file
    quarvelrt::quarvel_status read_status;
    std::string expected;
  };
  const std::string reference_path = (dir_.path() / "reference.bin").string();
  for (const Case& c : {
           Case{"equal", "abcd", quarvelrt::QUARVEL_SUCCESS, ""},
           Case{"one byte longer", "abcde", quarvelrt::QUARVEL_SUCCESS, "infer diff"},
           Case{"one byte shorter", "abc", quarvelrt::QUARVEL_SUCCESS, "infer diff"},
           Case{"last byte differs", "abcx", quarvelrt::QUARVEL_SUCCESS, "infer diff"},
           Case{"missing reference", nullptr, quarvelrt::QUARVEL_SUCCESS,
                "Can't open file: " + reference_path},
           Case{"read fails", "abcd", quarvelrt::QUARVEL_TIMEOUT, "failed to read data from chip"},
       }) {
    // Without this the case with no reference would find the file left by the case before it.
    std::filesystem::remove(reference_path);
    if (c.reference != nullptr) dir_.write("reference.bin", c.reference);
    FakeOutput stream(frame, c.read_status);
    std::string result;
    InferDiffTester::read_all(stream, result, reference_path);
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

TEST_F(InferDiff, TextsOfSeveralStreamsAreJoinedWritersFirst) {
  quarvelsim::testing::ScopedSession session("", 100);
  qit::Device device{qit::DeviceID(FIRST)};
  const auto reference = file_bytes(kDataDir + "reference_output.bin");
  ASSERT_FALSE(reference.empty());
  auto wrong = reference;
  // Flipping one bit of the first byte keeps the size equal, so the difference has to be found by
  // comparing content.
  wrong[0] = static_cast<char>(wrong[0] ^ 1);

  FakeInput good_input;
  FakeInput failing_input(quarvelrt::QUARVEL_TIMEOUT);
  FakeOutput differing(wrong);
  FakeOutput good_output(reference);
  FakeOutput unreadable(reference, quarvelrt::QUARVEL_TIMEOUT);
  // The failing fake is listed twice and is thus used by two writer threads, each with its own
  // result text.
  InferDiffTester::InputStreams inputs = {good_input, failing_input, failing_input};
  InferDiffTester::OutputStreams outputs = {differing, good_output, unreadable};

  InferDiffTester tester({}, std::make_shared<DeviceFactory>());
  // Texts follow stream order, not the order in which threads finish: nothing from the good input,
  // two write failures, the differing output, nothing from the good output, then the failed read.
  EXPECT_EQ(tester.infer(inputs, outputs, device),
            "failed to write data to chip. failed to write data to chip. infer diff. failed to "
            "read data from chip");
  EXPECT_EQ(good_input.writes, 1);

  InferDiffTester::InputStreams no_inputs;
  InferDiffTester::OutputStreams one_output = {good_output};
  // Having no input stream is accepted, unlike having no output stream: the reader alone decides.
  EXPECT_EQ(tester.infer(no_inputs, one_output, device), "");
}

TEST_F(InferDiff, MoreThanSixteenStreamsAreRefusedBeforeAnyIsTouched) {
  quarvelsim::testing::ScopedSession session("", 100);
  qit::Device device{qit::DeviceID(FIRST)};
  InferDiffTester tester({}, std::make_shared<DeviceFactory>());
  FakeInput input;
  FakeOutput output(file_bytes(kDataDir + "reference_output.bin"));
  // Sixteen references to one fake, so its write counter adds up the writes of all sixteen
  // streams.
  InferDiffTester::InputStreams sixteen_inputs(16, input);
  InferDiffTester::OutputStreams seventeen_outputs(17, output);
  EXPECT_EQ(tester.infer(sixteen_inputs, seventeen_outputs, device),
            "Network has 16 input and 17 output streams, more than the 16 per direction this "
            "test supports");
  EXPECT_EQ(input.writes, 0);

  InferDiffTester::InputStreams seventeen_inputs(17, input);
  InferDiffTester::OutputStreams sixteen_outputs(16, output);
  EXPECT_THAT(tester.infer(seventeen_inputs, sixteen_outputs, device),
              ::testing::StartsWith("Network has 17 input and 16 output streams"));

  InferDiffTester::OutputStreams one_output = {output};
  EXPECT_EQ(tester.infer(sixteen_inputs, one_output, device), "");
  // Sixteen is still within the limit. The count is exactly 16 because the two refused calls
  // before it added nothing.
  EXPECT_EQ(input.writes, 16);
}

TEST_F(InferDiff, ConfiguringNeedsAReadableNetworkWithExactlyOneGroup) {
  quarvelsim::testing::ScopedSession session("", 100);
  qit::Device device{qit::DeviceID(FIRST)};
  InferDiffTester tester({}, std::make_shared<DeviceFactory>());

  auto missing = tester.configure_network_group(device.get(), (dir_.path() / "none.qnf").string());
  EXPECT_FALSE(missing.has_value());

  quarvelsim::NetworkFile two_groups = quarvelsim::read_network_file(kDataDir + "resnet_v1_50.qnf");
  ASSERT_FALSE(two_groups.network_groups.empty());
  // A copy of the valid first group under another name leaves the number of groups as the thing
  // that is wrong with the file.
  two_groups.network_groups.push_back(two_groups.network_groups.front());
  two_groups.network_groups.back().name += "_second";
  const std::string path = dir_.write("two_groups.qnf", quarvelsim::to_json(two_groups));
  auto refused = tester.configure_network_group(device.get(), path);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(refused.status(), quarvelrt::QUARVEL_INTERNAL_FAILURE);
  // The warning shows that the refusal came from the group count and not from an earlier step that
  // failed.
  EXPECT_TRUE(log_.sink().contains("warning", "Invalid amount of network groups"));

  // The same device still accepts the intact network after both refusals.
  auto configured = tester.configure_network_group(device.get(), kDataDir + "resnet_v1_50.qnf");
  ASSERT_TRUE(configured.has_value());
  EXPECT_FALSE((*configured)->get_output_streams().empty());
}

}  // namespace
