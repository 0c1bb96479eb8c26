/*
 * Drives a simulated module through the runtime API, from opening the device to reading output
 * frames, and compares results with reference files on disk. The StreamsTest fixture owns the
 * session, the device and the configured group; its tests call configure() first and most then
 * hold an activation, since streams refuse work without one. Faults enter through the JSON
 * description given to the session. The QnfTest cases check loading network files, building
 * configure parameters and refused configurations, without touching streams.
 */
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <quarvelrt/quarvelrt.h>

#include <gtest/gtest.h>

#include "sim/testing/child_process.h"
#include "sim/testing/scoped_session.h"

namespace quarvelsim {
namespace {

using namespace quarvelrt;
using testing::ScopedSession;

const std::string DATA = std::string(QUARVELSIM_DATA_DIR) + "/inference_difference/QV100/";

// A file that cannot be opened gives an empty vector rather than an error, because the iterator of
// a failed stream equals the end iterator at once.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// The four numbers address the module that the fault descriptions below call "0000:01:00.0", so a
// fault injected there applies to the device opened here. A failed open becomes a null pointer,
// which configure() asserts on.
std::unique_ptr<Device> open_first() {
  auto device = Device::create_pcie(quarvel_pcie_device_info_t{0, 1, 0, 0});
  return device ? device.release() : nullptr;
}

// A module with the inference difference network configured, as the bit-exactness test does it.
class StreamsTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave the function with a plain return. At the default
  // scale of 1000, the ten virtual seconds of a read timeout shrink to 10 ms, so the real-time
  // minimum of 0.5 s decides instead.
  void configure(const std::string& description = "", double time_scale = 1000) {
    // The session comes before the device: it sets the environment variable that tells the runtime
    // library which simulated platform to use.
    session_ = std::make_unique<ScopedSession>(description, time_scale);
    device_ = open_first();
    ASSERT_TRUE(device_);
    auto qnf = Qnf::create(DATA + "resnet_v1_50.qnf");
    ASSERT_TRUE(qnf);
    auto interface = device_->get_default_streams_interface();
    ASSERT_TRUE(interface);
    auto params = qnf->create_configure_params(*interface);
    ASSERT_TRUE(params);
    auto groups = device_->configure(*qnf, *params);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    group_ = groups->front();
  }

  InputStream& input() { return group_->get_input_streams().at(0).get(); }
  OutputStream& output() { return group_->get_output_streams().at(0).get(); }

  quarvel_status write_input_file() {
    auto bytes = read_bytes(DATA + "input.bin");
    return input().write(MemoryView(bytes.data(), bytes.size()));
  }

  // The buffer holds exactly one output frame. The bytes mean something only when the returned
  // status is QUARVEL_SUCCESS.
  std::pair<quarvel_status, std::vector<std::uint8_t>> read_frame() {
    std::vector<std::uint8_t> frame(output().get_frame_size());
    const quarvel_status status = output().read(MemoryView(frame.data(), frame.size()));
    return {status, frame};
  }

  // Members are destroyed in reverse order, so the group and the device go before the session
  // restores the environment and removes its folder.
  std::unique_ptr<ScopedSession> session_;
  std::unique_ptr<Device> device_;
  std::shared_ptr<ConfiguredNetworkGroup> group_;
};

TEST_F(StreamsTest, HealthyModuleReproducesTheReferenceByteForByte) {
  configure();
  auto activation = group_->activate();
  ASSERT_TRUE(activation);
  // Readers start first and wait for their input.
  auto reader = std::async(std::launch::async, [this] { return read_frame(); });
  ASSERT_EQ(write_input_file(), QUARVEL_SUCCESS);
  const auto [status, frame] = reader.get();
  ASSERT_EQ(status, QUARVEL_SUCCESS);
  EXPECT_EQ(frame, read_bytes(DATA + "reference_output.bin"));
}

TEST_F(StreamsTest, ReadWaitsForItsInputRatherThanTimingOut) {
  configure("", 1);  // reads would give up only after ten real seconds
  auto activation = group_->activate();
  // The async policy forces a separate thread; a deferred call would start reading only at get(),
  // after the write, and never have to wait. Should the test return early, the future's destructor
  // joins the reader before the activation is released.
  auto reader = std::async(std::launch::async, [this] { return read_frame(); });
  // Gives the reader time to reach its wait. A reader that is slower still succeeds, as it then
  // finds the frame already there.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(write_input_file(), QUARVEL_SUCCESS);
  EXPECT_EQ(reader.get().first, QUARVEL_SUCCESS);
}

TEST_F(StreamsTest, CorruptingModuleDiffersFromTheReference) {
  configure(R"({"devices": [{"location": "0000:01:00.0", "faults": {"corrupt_output": true}}]})");
  auto activation = group_->activate();
  ASSERT_EQ(write_input_file(), QUARVEL_SUCCESS);
  const auto [status, frame] = read_frame();
  ASSERT_EQ(status, QUARVEL_SUCCESS);
  const auto reference = read_bytes(DATA + "reference_output.bin");
  // Sizes are compared first, so that a short or empty frame cannot pass as a corrupted one.
  ASSERT_EQ(frame.size(), reference.size());
  EXPECT_NE(frame, reference);
}

TEST_F(StreamsTest, OtherInputGivesOtherOutput) {
  configure();
  auto activation = group_->activate();
  auto bytes = read_bytes(DATA + "input.bin");
  // Flips a single bit and keeps the size, so the output has to depend on the input's content and
  // not just on its length.
  bytes[1234] ^= 1;
  ASSERT_EQ(input().write(MemoryView(bytes.data(), bytes.size())), QUARVEL_SUCCESS);
  EXPECT_NE(read_frame().second, read_bytes(DATA + "reference_output.bin"));
}

TEST_F(StreamsTest, FramesAreMatchedInOrder) {
  configure();
  auto activation = group_->activate();
  auto first = read_bytes(DATA + "input.bin");
  auto second = first;
  second[0] ^= 0xFF;
  // One write carries two frames back to back. The first read must give the result of the
  // untouched frame and the second that of the altered one, which fails if frames are swapped or
  // the first is served twice.
  std::vector<std::uint8_t> both(first);
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_EQ(input().write(MemoryView(both.data(), both.size())), QUARVEL_SUCCESS);
  EXPECT_EQ(read_frame().second, read_bytes(DATA + "reference_output.bin"));
  EXPECT_NE(read_frame().second, read_bytes(DATA + "reference_output.bin"));
}

TEST_F(StreamsTest, ReadWithoutInputTimesOut) {
  configure();
  auto activation = group_->activate();
  EXPECT_EQ(read_frame().first, QUARVEL_TIMEOUT);
}

// Without an activation both directions are refused outright. While one activation is held, a
// second request comes back as a failed Expected.
TEST_F(StreamsTest, StreamsNeedAnActiveGroup) {
  configure();
  EXPECT_EQ(write_input_file(), QUARVEL_INVALID_OPERATION);
  EXPECT_EQ(read_frame().first, QUARVEL_INVALID_OPERATION);
  auto activation = group_->activate();
  ASSERT_TRUE(activation);
  EXPECT_FALSE(group_->activate());  // once at a time
}

TEST_F(StreamsTest, ReleasingTheActivationEndsAWaitingRead) {
  configure("", 1);
  auto activation = group_->activate();
  auto reader = std::async(std::launch::async, [this] { return read_frame(); });
  // A read that starts on an inactive group gets QUARVEL_INVALID_OPERATION, as the test above
  // shows, so the reader must already be waiting when the activation goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The arrow reaches the unique_ptr inside the Expected, so reset() destroys the activation
  // object and thereby deactivates the group.
  activation->reset();
  EXPECT_EQ(reader.get().first, QUARVEL_STREAM_ABORTED);
}

TEST_F(StreamsTest, WriteOfAPartialFrameIsRefused) {
  configure();
  auto activation = group_->activate();
  std::vector<std::uint8_t> short_frame(input().get_frame_size() - 1);
  EXPECT_EQ(input().write(MemoryView(short_frame.data(), short_frame.size())),
            QUARVEL_INVALID_ARGUMENT);
  // No input has been written, so this status also shows that the buffer size is checked before
  // the wait for a frame; otherwise the read would time out.
  std::vector<std::uint8_t> small(output().get_frame_size() - 1);
  EXPECT_EQ(output().read(MemoryView(small.data(), small.size())), QUARVEL_INSUFFICIENT_BUFFER);
}

TEST_F(StreamsTest, FailingWriteReportsARuntimeError) {
  configure(R"({"devices": [{"location": "0000:01:00.0", "faults": {"write_fails": true}}]})");
  auto activation = group_->activate();
  ASSERT_TRUE(activation);
  EXPECT_EQ(write_input_file(), QUARVEL_PCIE_DRIVER_FAIL);
}

TEST_F(StreamsTest, FailingReadReportsARuntimeError) {
  configure(R"({"devices": [{"location": "0000:01:00.0", "faults": {"read_fails": true}}]})");
  auto activation = group_->activate();
  ASSERT_TRUE(activation);
  // The write must still succeed under this fault, which pins the failure on the read alone.
  ASSERT_EQ(write_input_file(), QUARVEL_SUCCESS);
  EXPECT_EQ(read_frame().first, QUARVEL_PCIE_DRIVER_FAIL);
}

TEST_F(StreamsTest, FailingActivationReportsARuntimeError) {
  configure(R"({"devices": [{"location": "0000:01:00.0", "faults": {"activate_fails": true}}]})");
  EXPECT_EQ(group_->activate().status(), QUARVEL_INTERNAL_FAILURE);
}

// Does its own setup because the fixture's configure() asserts that configuring succeeds, which is
// the very step that fails here.
TEST(QnfTest, ConfigureFailsOnAModuleWithThatFault) {
  ScopedSession session(
      R"({"devices": [{"location": "0000:01:00.0", "faults": {"configure_fails": true}}]})");
  auto device = open_first();
  auto qnf = Qnf::create(DATA + "resnet_v1_50.qnf");
  auto params = qnf->create_configure_params(QUARVEL_STREAM_INTERFACE_PCIE);
  ASSERT_TRUE(params);
  EXPECT_EQ(device->configure(*qnf, *params).status(), QUARVEL_INTERNAL_FAILURE);
}

// Separates a file that exists but holds something else from one that cannot be opened; each has
// its own status.
TEST(QnfTest, OnlyCompiledNetworkFilesLoad) {
  EXPECT_TRUE(Qnf::create(DATA + "resnet_v1_50.qnf"));
  EXPECT_EQ(Qnf::create(DATA + "input.bin").status(), QUARVEL_INVALID_QNF);
  EXPECT_EQ(Qnf::create(DATA + "missing.qnf").status(), QUARVEL_OPEN_FILE_FAILURE);
}

TEST(QnfTest, ConfigureParamsNameEveryStreamWithItsDirection) {
  auto qnf = Qnf::create(DATA + "resnet_v1_50.qnf");
  auto params = qnf->create_configure_params(QUARVEL_STREAM_INTERFACE_PCIE);
  ASSERT_TRUE(params);
  ASSERT_EQ(params->size(), 1u);
  const auto& streams = params->begin()->second.stream_params_by_name;
  ASSERT_EQ(streams.size(), 2u);
  int inputs = 0;
  // Adds one for each host-to-device stream. With two streams in total, a count of 1 leaves
  // exactly one for the other direction.
  for (const auto& [name, stream] : streams) inputs += stream.direction == QUARVEL_H2D_STREAM;
  EXPECT_EQ(inputs, 1);
  EXPECT_FALSE(qnf->create_configure_params(QUARVEL_STREAM_INTERFACE_ETH));
}

TEST(QnfTest, ConfigureRefusesParamsOfAnotherNetwork) {
  ScopedSession session;
  auto device = open_first();
  auto qnf = Qnf::create(DATA + "resnet_v1_50.qnf");
  // The key names a group that the network file does not contain, so configuring must fail instead
  // of ignoring the entry.
  NetworkGroupsParamsMap params = {{"some_other_group", {}}};
  EXPECT_FALSE(device->configure(*qnf, params));
}

}  // namespace
}  // namespace quarvelsim
