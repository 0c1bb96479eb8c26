/*
 * Feeds JSON texts to parse_description and compares the structs, the written-back text or the
 * error message with what is expected. Accepted input is checked field by field, then through the
 * fault selectors, the round trip with to_json and the lookup by location. Refused input is a
 * table of rows run through one parameterised test, each expecting a std::runtime_error whose
 * message contains the path of the offending key or another telling phrase. The last two tests
 * read example descriptions from the directory in QUARVELSIM_PLATFORMS_DIR, a macro that must be
 * defined when this is compiled. The tests share no state, so they can run in any order.
 */
#include "sim/model/description.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarvelsim {
namespace {

using ::testing::HasSubstr;

// An empty string is not valid JSON, yet it has to give a usable host instead of a parse error.
// LinkFaultsTakeANetworkSelector also relies on this host having a first module without link
// faults.
TEST(DescriptionTest, EmptyTextIsTheDefaultHostOfTwoHealthyModules) {
  const PlatformDescription platform = parse_description("");
  // ASSERT stops the test here if the count is wrong, because indexing past the end of the vector
  // below would be undefined behaviour.
  ASSERT_EQ(platform.devices.size(), 2u);
  EXPECT_EQ(platform.devices[0].location, "0000:01:00.0");
  EXPECT_EQ(platform.devices[1].location, "0000:02:00.0");
  for (const auto& device : platform.devices) {
    EXPECT_EQ(device.arch, "QV100");
    EXPECT_EQ(device.link.speed, "8.0 GT/s PCIe");
    EXPECT_EQ(device.link.width, 4u);
    EXPECT_TRUE(device.ina231);
    EXPECT_FALSE(device.faults.open_fails);
    // The alarm is an optional, so this checks that none is set, not that some field of it is
    // false.
    EXPECT_FALSE(device.faults.alarm);
  }
  EXPECT_EQ(platform.time_scale, 1);
  EXPECT_FALSE(platform.scan_fails);
}

// The input lists 0000:05:00.0 before 0000:03:00.0, so finding 03 at index 0 proves the sorting.
// The module values checked differ from the struct defaults, so a key that was read but not stored
// would show. The fault times run from 4 to 8 without repeats, which exposes two keys being
// swapped.
TEST(DescriptionTest, ReadsEveryKeyAndSortsModulesByLocation) {
  const PlatformDescription platform = parse_description(R"({
    "time_scale": 50, "scan_fails": true, "host": {"pcie_budget_mbps": 16000},
    "devices": [
      {"location": "0000:05:00.0", "arch": "QV100L"},
      {"location": "0000:03:00.0", "arch": "QV300", "product_name": "P", "serial": "S1",
       "link": {"speed": "5.0 GT/s PCIe", "width": 1, "max_speed": "8.0 GT/s PCIe", "max_width": 2},
       "ina231": false, "ambient_c": 25, "theta_c_per_w": 3.5, "tau_s": 20, "orange_c": 80,
       "red_c": 90, "overcurrent_a": 1.5,
       "faults": {"open_fails": true, "temperature_fails_after_s": 4, "power_fails_after_s": 5,
                  "tool_exits_after_s": 6, "tool_log_closed_streams_after_s": 7,
                  "tool_ignores_stop": true, "corrupt_output": true, "subscribe_fails": 3,
                  "health_info_fails": true, "configure_fails": true, "activate_fails": true,
                  "write_fails": true, "read_fails": true,
                  "alarm": {"event": "red_temperature", "network": "57.qnf", "after_s": 8}}}]})");
  EXPECT_EQ(platform.time_scale, 50);
  EXPECT_TRUE(platform.scan_fails);
  EXPECT_EQ(platform.host.pcie_budget_mbps, 16000);
  ASSERT_EQ(platform.devices.size(), 2u);
  const DeviceDescription& d = platform.devices[0];
  EXPECT_EQ(d.location, "0000:03:00.0");
  // The header's architecture code for this name is 0, the value for names other than QV100 and
  // QV100L. The parser still accepts the name and keeps its text.
  EXPECT_EQ(d.arch, "QV300");
  EXPECT_EQ(d.product_name, "P");
  EXPECT_EQ(d.serial, "S1");
  EXPECT_EQ(d.link.speed, "5.0 GT/s PCIe");
  EXPECT_EQ(d.link.width, 1u);
  EXPECT_EQ(d.link.max_width, 2u);
  EXPECT_FALSE(d.ina231);
  EXPECT_EQ(d.ambient_c, 25);
  EXPECT_EQ(d.theta_c_per_w, 3.5);
  EXPECT_EQ(d.tau_s, 20);
  EXPECT_EQ(d.orange_c, 80);
  EXPECT_EQ(d.red_c, 90);
  EXPECT_EQ(d.overcurrent_a, 1.5);
  EXPECT_TRUE(d.faults.open_fails);
  // Comparing an optional with a plain value is false when the optional is empty, so this one line
  // checks both presence and value. The tool faults below are dereferenced instead and need an
  // ASSERT first.
  EXPECT_EQ(d.faults.temperature_fails_after_s, 4);
  EXPECT_EQ(d.faults.power_fails_after_s, 5);
  ASSERT_TRUE(d.faults.tool_exits_after_s);
  EXPECT_EQ(d.faults.tool_exits_after_s->after_s, 6);
  // A bare number is the short form of a tool fault: 6 becomes after_s = 6 with an empty network,
  // which selects any network.
  EXPECT_EQ(d.faults.tool_exits_after_s->network, "");
  ASSERT_TRUE(d.faults.tool_log_closed_streams_after_s);
  EXPECT_EQ(d.faults.tool_log_closed_streams_after_s->after_s, 7);
  ASSERT_TRUE(d.faults.tool_ignores_stop);
  // The short form of this fault is plain true. It carries no time and no network, so any path
  // matches.
  EXPECT_TRUE(d.faults.tool_ignores_stop->applies_to("/any/where/57.qnf"));
  EXPECT_TRUE(d.faults.corrupt_output);
  EXPECT_EQ(d.faults.subscribe_fails, 3u);
  EXPECT_TRUE(d.faults.health_info_fails);
  EXPECT_TRUE(d.faults.configure_fails);
  EXPECT_TRUE(d.faults.activate_fails);
  EXPECT_TRUE(d.faults.write_fails);
  EXPECT_TRUE(d.faults.read_fails);
  ASSERT_TRUE(d.faults.alarm);
  EXPECT_EQ(d.faults.alarm->event, "red_temperature");
  EXPECT_EQ(d.faults.alarm->network, "57.qnf");
  EXPECT_EQ(d.faults.alarm->after_s, 8);
  EXPECT_EQ(platform.devices[1].arch, "QV100L");
}

// Covers the long form, where a fault is an object with a network selector. Matching goes by file
// name, whatever directory the tool's network path has.
TEST(DescriptionTest, ToolFaultsMayNameTheNetworkTheyApplyTo) {
  const PlatformDescription platform = parse_description(R"({"devices": [
      {"location": "0000:01:00.0",
       "faults": {"tool_exits_after_s": {"after_s": 12, "network": "96.qnf"},
                  "tool_log_closed_streams_after_s": {"after_s": 3, "network": "48.qnf"},
                  "tool_ignores_stop": {"network": "/data/thermal/QV100/57.qnf"}}}]})");
  // at(0) throws on an empty list, which fails the test cleanly. The reference points into
  // platform, so platform has to stay alive while faults is used.
  const Faults& faults = platform.devices.at(0).faults;
  ASSERT_TRUE(faults.tool_exits_after_s);
  EXPECT_EQ(faults.tool_exits_after_s->after_s, 12);
  EXPECT_TRUE(faults.tool_exits_after_s->applies_to("/var/x/overcurrent/QV100/96.qnf"));
  EXPECT_TRUE(faults.tool_exits_after_s->applies_to("96.qnf"));
  EXPECT_FALSE(faults.tool_exits_after_s->applies_to("/var/x/overcurrent/QV100/77.qnf"));
  // The whole file name must be equal: 96.qnf.old starts with the selector 96.qnf but is a
  // different file.
  EXPECT_FALSE(faults.tool_exits_after_s->applies_to("/var/x/96.qnf.old"));
  ASSERT_TRUE(faults.tool_log_closed_streams_after_s);
  EXPECT_TRUE(faults.tool_log_closed_streams_after_s->applies_to("48.qnf"));
  EXPECT_FALSE(faults.tool_log_closed_streams_after_s->applies_to("28.qnf"));
  ASSERT_TRUE(faults.tool_ignores_stop);
  // Here the selector itself was given as a full path, /data/thermal/QV100/57.qnf, and still
  // matches the bare name. Directories therefore count on neither side of the comparison.
  EXPECT_TRUE(faults.tool_ignores_stop->applies_to("57.qnf"));
  EXPECT_FALSE(faults.tool_ignores_stop->applies_to("1.qnf"));

  const PlatformDescription without = parse_description(R"({"devices": [{"location": "0000:01:00.0",
                                         "faults": {"tool_ignores_stop": false}}]})");
  // An explicit false must leave the optional empty. Storing a fault with default fields would
  // switch it on for any network.
  EXPECT_FALSE(without.devices.at(0).faults.tool_ignores_stop);
}

// Rates and times each appear as a bare number and as an object with a network. The retraining is
// given as an object, since it needs a speed and a width besides the time.
TEST(DescriptionTest, LinkFaultsTakeANetworkSelector) {
  const PlatformDescription platform = parse_description(R"({"devices": [
      {"location": "0000:01:00.0",
       "faults": {"aer_correctable_per_min": 2.5,
                  "port_aer_correctable_per_min": {"per_min": 4, "network": "96.qnf"},
                  "aer_nonfatal_after_s": 30,
                  "aer_fatal_after_s": {"after_s": 60, "network": "57.qnf"},
                  "link_retrains_after_s": {"after_s": 90, "speed": "2.5 GT/s PCIe",
                                            "width": 1}}}]})");
  const Faults& faults = platform.devices.at(0).faults;
  // One link fault being set is enough for touch_link; this module has five. The default host at
  // the end of the test covers the opposite case.
  EXPECT_TRUE(faults.touch_link());
  ASSERT_TRUE(faults.aer_correctable_per_min);
  EXPECT_EQ(faults.aer_correctable_per_min->per_min, 2.5);
  EXPECT_EQ(faults.aer_correctable_per_min->network, "");
  ASSERT_TRUE(faults.port_aer_correctable_per_min);
  EXPECT_EQ(faults.port_aer_correctable_per_min->per_min, 4);
  EXPECT_EQ(faults.port_aer_correctable_per_min->network, "96.qnf");
  ASSERT_TRUE(faults.aer_nonfatal_after_s);
  EXPECT_EQ(faults.aer_nonfatal_after_s->after_s, 30);
  ASSERT_TRUE(faults.aer_fatal_after_s);
  EXPECT_TRUE(faults.aer_fatal_after_s->applies_to("/x/57.qnf"));
  EXPECT_FALSE(faults.aer_fatal_after_s->applies_to("/x/96.qnf"));
  ASSERT_TRUE(faults.link_retrains_after_s);
  EXPECT_EQ(faults.link_retrains_after_s->after_s, 90);
  EXPECT_EQ(faults.link_retrains_after_s->speed, "2.5 GT/s PCIe");
  EXPECT_EQ(faults.link_retrains_after_s->width, 1u);
  EXPECT_EQ(faults.link_retrains_after_s->network, "");
  EXPECT_FALSE(parse_description("").devices.at(0).faults.touch_link());
}

// The structs have no equality operator, so the two descriptions are compared through their JSON
// text. The fault sets mix short and long forms, so to_json has to write something the parser
// accepts for both.
TEST(DescriptionTest, WrittenDescriptionReadsBackTheSame) {
  for (
      const char* faults :
      {R"({"alarm": {"event": "other", "after_s": 2}, "tool_exits_after_s": 4})",
       R"({"tool_exits_after_s": {"after_s": 5, "network": "77.qnf"},
               "tool_log_closed_streams_after_s": {"after_s": 1, "network": "1.qnf"},
               "tool_ignores_stop": {"network": "28.qnf"}, "read_fails": true})",
       R"({"tool_ignores_stop": true, "tool_log_closed_streams_after_s": 9})",
       R"({"aer_correctable_per_min": 3, "aer_nonfatal_after_s": {"after_s": 5, "network": "1.qnf"},
            "port_aer_correctable_per_min": {"per_min": 2, "network": "9.qnf"},
            "aer_fatal_after_s": 7,
            "link_retrains_after_s": {"after_s": 8, "speed": "5.0 GT/s PCIe", "width": 2,
                                      "network": "3.qnf"}})"}) {
    // The std::string around the first literal is needed because two char pointers cannot be
    // added. The location is in upper case on purpose, to show that reading turns 0A into 0a.
    const PlatformDescription original = parse_description(
        std::string(R"({"devices": [{"location": "0000:0A:00.1", "faults": )") + faults + "}]}");
    const PlatformDescription copy = parse_description(to_json(original));
    EXPECT_EQ(to_json(copy), to_json(original)) << faults;
    EXPECT_EQ(copy.devices.at(0).location, "0000:0a:00.1");
  }
}

// Stored locations are lower case, so find has to bring its argument to the same form before
// comparing. A location that is not in the list gives null, and so does 0b:00.0, which lacks the
// leading domain.
TEST(DescriptionTest, FindAcceptsEitherCase) {
  const PlatformDescription platform =
      parse_description(R"({"devices": [{"location": "0000:0b:00.0"}]})");
  EXPECT_NE(platform.find("0000:0B:00.0"), nullptr);
  EXPECT_EQ(platform.find("0000:0c:00.0"), nullptr);
  EXPECT_EQ(platform.find("0b:00.0"), nullptr);
}

// One refused input: the test's name suffix, the JSON text and a part of the expected message. The
// fields are bare pointers, so rows should be built from string literals, which live as long as
// the program.
struct BadDescription {
  const char* name;
  const char* text;
  const char* message;
  // googletest finds this function by argument-dependent lookup and prints the row's name for the
  // parameter instead of its raw bytes.
  friend void PrintTo(const BadDescription& row, std::ostream* out) { *out << row.name; }
};

class BadDescriptionTest : public ::testing::TestWithParam<BadDescription> {};

// An exception other than std::runtime_error is not caught here and fails the test, so the
// exception type is part of what is checked.
TEST_P(BadDescriptionTest, IsRefusedNamingTheKey) {
  try {
    parse_description(GetParam().text);
    // Reached when the parser accepts the text. FAIL records the failure and returns from the
    // test.
    FAIL() << "accepted " << GetParam().text;
  } catch (const std::runtime_error& e) {
    // A substring is enough, so the wording around it may change, but the key path in a row must
    // stay exact, for example devices[0].link.width with its list index.
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

// Rows cover broken JSON, misspelled keys, wrong types, missing required keys, values out of range
// and a repeated location. The limits differ by key: a tau_s of 0 is refused as not greater than
// 0, while an error rate of -1 is refused as negative. The lambda at the end turns each row's name
// into the test's suffix, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, BadDescriptionTest,
    ::testing::Values(
        BadDescription{"NotJson", "{", "parse error"},
        BadDescription{"UnknownTopKey", R"({"time_scal": 2})", "time_scal is not a known key"},
        BadDescription{"ZeroTimeScale", R"({"time_scale": 0})",
                       "time_scale must be greater than 0"},
        BadDescription{"DevicesNotAList", R"({"devices": {}})", "devices must be a list"},
        BadDescription{"BadLocation", R"({"devices": [{"location": "01:00.0"}]})",
                       "devices[0].location must be a PCIe location"},
        BadDescription{"MissingLocation", R"({"devices": [{}]})", "devices[0].location"},
        BadDescription{"WrongType", R"({"devices": [{"location": "0000:01:00.0", "ina231": 1}]})",
                       "devices[0].ina231 must be true or false"},
        BadDescription{"NegativeWidth",
                       R"({"devices": [{"location": "0000:01:00.0", "link": {"width": -1}}]})",
                       "devices[0].link.width must be a whole number"},
        BadDescription{
            "UnknownFault",
            R"({"devices": [{"location": "0000:01:00.0", "faults": {"opens_fail": true}}]})",
            "devices[0].faults.opens_fail is not a known key"},
        BadDescription{
            "UnknownAlarmEvent",
            R"({"devices": [{"location": "0000:01:00.0", "faults": {"alarm": {"event": "fire"}}}]})",
            "devices[0].faults.alarm.event must be"},
        BadDescription{"ToolFaultWithoutTime",
                       R"({"devices": [{"location": "0000:01:00.0",
                                        "faults": {"tool_exits_after_s": {"network": "1.qnf"}}}]})",
                       "devices[0].faults.tool_exits_after_s.after_s is required"},
        BadDescription{"ToolFaultOfWrongType",
                       R"({"devices": [{"location": "0000:01:00.0",
                                        "faults": {"tool_log_closed_streams_after_s": "5"}}]})",
                       "devices[0].faults.tool_log_closed_streams_after_s must be a number"},
        BadDescription{"StopFaultWithUnknownKey",
                       R"({"devices": [{"location": "0000:01:00.0",
                                        "faults": {"tool_ignores_stop": {"net": "1.qnf"}}}]})",
                       "devices[0].faults.tool_ignores_stop.net is not a known key"},
        BadDescription{"NegativeErrorRate",
                       R"({"devices": [{"location": "0000:01:00.0",
                                        "faults": {"aer_correctable_per_min": -1}}]})",
                       "devices[0].faults.aer_correctable_per_min must not be negative"},
        BadDescription{"ErrorRateWithoutRate",
                       R"({"devices": [{"location": "0000:01:00.0",
                                        "faults": {"port_aer_correctable_per_min": {"network": "1.qnf"}}}]})",
                       "devices[0].faults.port_aer_correctable_per_min.per_min is required"},
        BadDescription{"RetrainWithoutWidth",
                       R"({"devices": [{"location": "0000:01:00.0",
                                        "faults": {"link_retrains_after_s": {"after_s": 1, "speed": "2.5 GT/s PCIe"}}}]})",
                       "devices[0].faults.link_retrains_after_s.width is required"},
        BadDescription{"RetrainToNoSpeed",
                       R"({"devices": [{"location": "0000:01:00.0",
                                        "faults": {"link_retrains_after_s": {"after_s": 1, "speed": "Unknown", "width": 1}}}]})",
                       "devices[0].faults.link_retrains_after_s.speed must be a link speed"},
        BadDescription{"RetrainToNoLanes",
                       R"({"devices": [{"location": "0000:01:00.0",
                                        "faults": {"link_retrains_after_s": {"after_s": 1, "speed": "2.5 GT/s", "width": 0}}}]})",
                       "devices[0].faults.link_retrains_after_s.width must be greater than 0"},
        BadDescription{"ZeroTau", R"({"devices": [{"location": "0000:01:00.0", "tau_s": 0}]})",
                       "devices[0].tau_s must be greater than 0"},
        BadDescription{
            "SameLocationTwice",
            R"({"devices": [{"location": "0000:01:00.0"}, {"location": "0000:01:00.0"}]})",
            "0000:01:00.0 twice"}),
    [](const auto& info) { return std::string(info.param.name); });

// The example descriptions installed with the simulator.
std::string read_platform_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  // Streaming the buffer copies the whole file in one step, white space and line breaks included.
  text << in.rdbuf();
  return text.str();
}

// A new example placed in the directory is picked up without a change here. The iterator does not
// descend into subdirectories; one would be treated as an entry and fail the extension check
// unless its name ended in .json.
TEST(DescriptionTest, EveryInstalledExampleIsAValidDescription) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUARVELSIM_PLATFORMS_DIR)) {
    // Adds the path to any failure message inside this loop pass, since the checks themselves do
    // not all show which file was read.
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(entry.path().extension(), ".json");
    EXPECT_NO_THROW(parse_description(read_platform_file(entry.path())));
    ++count;
  }
  // Without a lower bound, an empty directory would pass because the loop body would not run. It
  // is a minimum, so adding examples does not break it.
  EXPECT_GE(count, 2);
}

// Ties the content of two examples to their file names. In link_x2.json the first module runs at 2
// lanes out of a maximum of 4 and the second at the full 4, so it describes a narrowed link, not a
// narrower module.
TEST(DescriptionTest, InstalledExamplesDescribeWhatTheirNamesSay) {
  struct Row {
    const char* file;
    unsigned first_width;
    unsigned second_width;
  };
  for (const Row& row : {Row{"default_host.json", 4, 4}, Row{"link_x2.json", 2, 4}}) {
    SCOPED_TRACE(row.file);
    const PlatformDescription platform = parse_description(
        read_platform_file(std::filesystem::path(QUARVELSIM_PLATFORMS_DIR) / row.file));
    // A wrong count ends the whole test, not just this pass, so the remaining rows are then not
    // checked.
    ASSERT_EQ(platform.devices.size(), 2u);
    EXPECT_EQ(platform.devices[0].location, "0000:01:00.0");
    EXPECT_EQ(platform.devices[0].link.width, row.first_width);
    EXPECT_EQ(platform.devices[0].link.max_width, 4u);
    EXPECT_EQ(platform.devices[1].link.width, row.second_width);
  }
}

}  // namespace
}  // namespace quarvelsim
