/*
 * Pins down how a configuration document becomes a qit::Config: which values fall back to
 * defaults, which are refused, and which of several faults is reported. Whole documents are
 * composed from replaceable sections and go through qit::parse_config; single records and sections
 * are converted straight from JSON snippets. Expected messages depend on the reading order:
 * general settings, test list, theta, stress, performance networks, PCIe configuration,
 * throughput. Stress defaults and the networks look up the first module, so tests that get that
 * far open a simulated session first.
 */
#include "app/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/install_paths.h"
#include "app/logger.h"
#include "sim/testing/scoped_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A configuration file made of its six top-level values; a row replaces the ones it is about,
// and std::nullopt leaves the key out.
struct ConfigText {
  // Holds the four required general keys and neither optional one. The list ["all"] is read as an
  // empty list of modules.
  std::optional<std::string> general =
      R"({"continue_to_next_test_upon_failure": false, "user_comment": "rack 7",
          "run_modules": ["all"], "version": "1.0"})";
  std::optional<std::string> test_list = R"({"pcie_configuration_test": true})";
  std::optional<std::string> theta = "{}";
  // Unlike the empty theta section, an empty stress section needs a module: its default network
  // path contains the first module's architecture. A row meant to fail without a host must
  // therefore fail before this section or replace it.
  std::optional<std::string> stress = "{}";
  std::optional<std::string> pcie_config = "{}";
  std::optional<std::string> throughput = "{}";

  // Joins the values as raw text, so a row can put any kind of JSON value, or even a malformed
  // one, under a key. The order of the keys in the text has no effect on which fault is reported,
  // because the reader looks sections up by name.
  std::string str() const {
    std::string text = "{";
    auto add = [&](const char* key, const std::optional<std::string>& value) {
      if (!value) return;
      // A length of 1 means that just the opening brace is there, so the first key present gets no
      // comma, whichever keys were left out before it.
      if (text.size() > 1) text += ",\n";
      text += std::string("\"") + key + "\": " + *value;
    };
    add("general_configuration", general);
    add("test_list", test_list);
    add("thermal_theta_estimation_test_parameters", theta);
    add("thermal_stress_test_parameters", stress);
    add("pcie_configuration_test_parameters", pcie_config);
    add("pcie_throughput_test_parameters", throughput);
    return text + "}";
  }
};

// run_modules is pasted in as raw JSON and must bring its own brackets and quotes. The other three
// required keys are valid, which leaves the module list as the single possible fault of this
// section.
std::string general_with_modules(const std::string& run_modules) {
  return R"({"continue_to_next_test_upon_failure": true, "user_comment": "", "run_modules": )" +
         run_modules + R"(, "version": "1.0"})";
}

// A stress section whose network lies outside the shipped ones, so reading it needs no module.
std::string own_network_stress(const std::string& extra_parameters) {
  // extra_parameters lands right after expected_fps and so has to start with a comma, as in ',
  // "duration": 0'. The location "all" makes this entry set the section's defaults; without it
  // read_section would finish by reading an empty object, which looks for a module.
  return R"([{"selected_pcie_id": ["all"], "parameters": {"tested_qnf": "/home/user/net.qnf",
             "expected_fps": 900)" +
         extra_parameters + "}}]";
}

// Compared as a whole with what the reader throws, so a change of wording there has to be repeated
// here.
const std::string kDurationError =
    "Invalid duration value given. Must be a positive number lower than 2880 minutes (48 hours)";

// The JSON library's own text for at() on an object without the key. The rows compare complete
// messages, so they are tied to the library's wording and error numbers.
std::string missing_key(const std::string& key) {
  return "[json.exception.out_of_range.403] key '" + key + "' not found";
}

// Catching std::exception covers both the program's std::runtime_error and the JSON library's
// exceptions, which share no closer base. An accepted file yields "no error", so a row that
// expected a fault fails with a readable difference.
std::string error_of_path(const std::string& path) {
  try {
    qit::parse_config(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::string error_of(const std::string& file_text) {
  qit::testing::TempDir dir("qit_config");
  // The return value is computed before dir is destroyed, so the directory object is still alive
  // while the file is being parsed.
  return error_of_path(dir.write("input.json", file_text));
}

// --- Faulty files that fail before any module is needed ------------------------------------

struct FaultyFile {
  // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
  // underscores and requires names to be unique within the suite.
  const char* name;
  ConfigText file;
  std::string message;
};

// Opens no simulated session, so a row belongs here if its fault shows up in the stress section or
// earlier, without any lookup of a module.
class FaultyFileBeforeDiscovery : public ::testing::TestWithParam<FaultyFile> {};

// A row may hold several faults; the exact comparison then proves which one is met first.
// NoTestList, for example, also has a theta section that would be refused, yet the missing test
// list has to be the one reported.
TEST_P(FaultyFileBeforeDiscovery, ReportsTheFirstFaultInReadingOrder) {
  EXPECT_EQ(error_of(GetParam().file.str()), GetParam().message);
}

// The rows follow the reading order. ThetaEmptyArray fails because an empty section is itself read
// as the parameters: at("dsample") on an array is a type error, and just a missing key gets the
// default. DurationNegative reaches the range check because the integer -1 converts to 4294967295,
// which is above 2880. OwnNetworkWithoutExpectedFps gives its location as a plain string, which
// the library iterates as one element, and ExpectedFpsNotNumber wraps its entry in an object,
// whose values are read as entries.
INSTANTIATE_TEST_SUITE_P(
    Rows, FaultyFileBeforeDiscovery,
    ::testing::Values(
        FaultyFile{
            "NoGeneralSection", {.general = std::nullopt}, missing_key("general_configuration")},
        FaultyFile{"NoContinueFlag",
                   {.general = R"({"user_comment": "", "run_modules": [], "version": "1"})"},
                   missing_key("continue_to_next_test_upon_failure")},
        FaultyFile{"ContinueFlagNotBoolean",
                   {.general = R"({"continue_to_next_test_upon_failure": "yes"})"},
                   "[json.exception.type_error.302] type must be boolean, but is string"},
        FaultyFile{
            "CommentNotString",
            {.general = R"({"continue_to_next_test_upon_failure": true, "user_comment": 7})"},
            "[json.exception.type_error.302] type must be string, but is number"},
        FaultyFile{"LocationWithoutFunction",
                   {.general = general_with_modules(R"(["0000:01:00"])")},
                   "Invalid pci id value given"},
        FaultyFile{"LocationWithTrailingBlank",
                   {.general = general_with_modules(R"(["0000:01:00.0 "])")},
                   "Invalid pci id value given"},
        FaultyFile{"AllInCapitals",
                   {.general = general_with_modules(R"(["ALL"])")},
                   "Invalid pci id value given"},
        FaultyFile{"LocationNotString",
                   {.general = general_with_modules("[1]")},
                   "[json.exception.type_error.302] type must be string, but is number"},
        // "run_modules" is read before "version".
        FaultyFile{"BadLocationBeforeMissingVersion",
                   {.general = R"({"continue_to_next_test_upon_failure": true, "user_comment": "",
                                   "run_modules": ["x"]})"},
                   "Invalid pci id value given"},
        FaultyFile{"NoVersion",
                   {.general = R"({"continue_to_next_test_upon_failure": true, "user_comment": "",
                                   "run_modules": []})"},
                   missing_key("version")},
        FaultyFile{"GeneralBeforeTestList",
                   {.general = general_with_modules(R"(["x"])"), .test_list = std::nullopt},
                   "Invalid pci id value given"},
        FaultyFile{
            "NoTestList", {.test_list = std::nullopt, .theta = "[]"}, missing_key("test_list")},
        FaultyFile{"TestListValueNotBoolean",
                   {.test_list = R"({"pcie_configuration_test": 1})"},
                   "[json.exception.type_error.302] type must be boolean, but is number"},
        FaultyFile{"TestListNotObject",
                   {.test_list = R"(["pcie_configuration_test"])"},
                   "[json.exception.type_error.302] type must be object, but is array"},
        FaultyFile{"NoThetaSection",
                   {.theta = std::nullopt},
                   missing_key("thermal_theta_estimation_test_parameters")},
        FaultyFile{"ThetaEmptyArray",
                   {.theta = "[]"},
                   "[json.exception.type_error.304] cannot use at() with array"},
        FaultyFile{"ThetaNull",
                   {.theta = "null"},
                   "[json.exception.type_error.304] cannot use at() with null"},
        FaultyFile{"ThetaDsampleNotNumber",
                   {.theta = R"([{"selected_pcie_id": [], "parameters": {"dsample": "15"}}])"},
                   "[json.exception.type_error.302] type must be number, but is string"},
        FaultyFile{"ThetaEntryWithoutLocations",
                   {.theta = R"([{"parameters": {}}])"},
                   missing_key("selected_pcie_id")},
        FaultyFile{"ThetaEntryWithoutParameters",
                   {.theta = R"([{"selected_pcie_id": ["all"]}])"},
                   missing_key("parameters")},
        FaultyFile{"ThetaEntryNotObject",
                   {.theta = "[5]"},
                   "[json.exception.type_error.304] cannot use at() with number"},
        FaultyFile{"ThetaBeforeStress",
                   {.theta = "null", .stress = std::nullopt},
                   "[json.exception.type_error.304] cannot use at() with null"},
        FaultyFile{"NoStressSection",
                   {.stress = std::nullopt},
                   missing_key("thermal_stress_test_parameters")},
        FaultyFile{
            "DurationZero", {.stress = own_network_stress(R"(, "duration": 0)")}, kDurationError},
        FaultyFile{"DurationAboveTwoDays",
                   {.stress = own_network_stress(R"(, "duration": 2881)")},
                   kDurationError},
        FaultyFile{"DurationNegative",
                   {.stress = own_network_stress(R"(, "duration": -1)")},
                   kDurationError},
        // The stress section comes before the module-dependent networks and the last two sections.
        FaultyFile{"StressBeforeLaterSections",
                   {.stress = own_network_stress(R"(, "duration": 0)"),
                    .pcie_config = std::nullopt,
                    .throughput = std::nullopt},
                   kDurationError},
        FaultyFile{"OwnNetworkWithoutExpectedFps",
                   {.stress = R"([{"selected_pcie_id": "0000:01:00.0",
                                   "parameters": {"tested_qnf": "/home/user/net.qnf"}}])"},
                   missing_key("expected_fps")},
        FaultyFile{"ExpectedFpsNotNumber",
                   {.stress = R"({"only": {"selected_pcie_id": [], "parameters":
                                   {"tested_qnf": "/opt/n.qnf", "expected_fps": "900"}}})"},
                   "[json.exception.type_error.302] type must be number, but is string"},
        FaultyFile{"StressLocationNotString",
                   {.stress = R"([{"selected_pcie_id": [3], "parameters":
                                   {"tested_qnf": "/opt/n.qnf", "expected_fps": 9}}])"},
                   "[json.exception.type_error.302] type must be string, but is number"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- The file itself ---------------------------------------------------------------------

TEST(ParseConfigFile, MissingFileNamesThePath) {
  EXPECT_EQ(error_of_path("/nonexistent/input.json"), "Can't open file /nonexistent/input.json");
}

TEST(ParseConfigFile, DirectoryCannotBeOpenedAsFile) {
  // Opening a directory as an input stream can succeed on Linux and fail at the first read. The
  // reader's separate directory check is what gives this message instead of a syntax error about
  // empty input.
  qit::testing::TempDir dir("qit_config");
  EXPECT_EQ(error_of_path(dir.path().string()), "Can't open file " + dir.path().string());
}

// The text is parsed completely before any section is read. That is why the default ConfigText,
// whose stress section would look for a module, can be used here without a simulated host.
TEST(ParseConfigFile, SyntaxErrorsCarryTheLibraryMessage) {
  // The input ends after one character, so the library reports the end of input at column 2.
  EXPECT_EQ(error_of("{"),
            "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
            "parsing object key - unexpected end of input; expected string literal");
  // No comments, and nothing but white space after the value.
  EXPECT_NE(error_of("// rack 7\n" + ConfigText{}.str()).find("parse_error.101"),
            std::string::npos);
  // The document before the blank is complete and valid; the parser still demands the end of the
  // input after it, so the trailing x is refused.
  EXPECT_NE(error_of(ConfigText{}.str() + " x").find("expected end of input"), std::string::npos);
}

TEST(ParseConfigFile, DocumentMustBeAnObject) {
  // An empty array is valid JSON, so parsing succeeds and the fault comes from the first lookup by
  // name, that of general_configuration.
  EXPECT_EQ(error_of("[]"), "[json.exception.type_error.304] cannot use at() with array");
}

// --- Records -----------------------------------------------------------------------------

struct StressRecordCase {
  const char* name;
  // The complete JSON object of one record, braces included.
  std::string parameters;
  unsigned expected_fps;
  bool tinf_prediction_run;
  // In seconds, while the duration inside parameters is in minutes.
  unsigned duration;
};

class StressRecord : public ::testing::TestWithParam<StressRecordCase> {};

// Converts the record directly, with no file and no section around it. Each row names its network,
// so the default path, which would need a module, is not built.
TEST_P(StressRecord, ReadsWithDefaults) {
  const auto params = json::parse(GetParam().parameters).get<StressTestParameters>();
  EXPECT_EQ(params.expected_fps, GetParam().expected_fps);
  EXPECT_EQ(params.tinf_prediction_run, GetParam().tinf_prediction_run);
  EXPECT_EQ(params.duration, GetParam().duration);
}

// A fragment without braces, so that a row can append further keys before closing the object.
const std::string kOwnNetwork = R"("tested_qnf": "/home/user/net.qnf", "expected_fps": 900)";
// What marks a network as shipped is that its path contains the installed thermal directory; the
// reader looks at the text alone and does not open the file. For such a path expected_fps stays 0
// and is not looked up.
const std::string kShippedNetwork = R"("tested_qnf": ")" + BASE_DIR + R"(/thermal/QV100/48.qnf")";

// Minutes become seconds: 2880 * 60 = 172800, 1 * 60 = 60 and 30 * 60 = 1800. A missing or
// unreadable duration gives 24 hours, 86400 seconds. A prediction run sets 3600 and returns before
// the duration is read, so its 5000, which would otherwise be out of range, raises nothing. The
// flag "yes" is not a boolean and falls back to false, so the 30 minutes beside it count.
INSTANTIATE_TEST_SUITE_P(
    Rows, StressRecord,
    ::testing::Values(
        StressRecordCase{"LongestDuration", "{" + kOwnNetwork + R"(, "duration": 2880})", 900,
                         false, 172800},
        StressRecordCase{"ShortestDuration", "{" + kOwnNetwork + R"(, "duration": 1})", 900, false,
                         60},
        StressRecordCase{"NoDuration", "{" + kOwnNetwork + "}", 900, false, 86400},
        StressRecordCase{"DurationAsText", "{" + kOwnNetwork + R"(, "duration": "10"})", 900, false,
                         86400},
        StressRecordCase{"PredictionRunIgnoresDuration",
                         "{" + kOwnNetwork + R"(, "tinf_prediction_run": true, "duration": 5000})",
                         900, true, 3600},
        StressRecordCase{"PredictionFlagNotBoolean",
                         "{" + kOwnNetwork + R"(, "tinf_prediction_run": "yes", "duration": 30})",
                         900, false, 1800},
        StressRecordCase{"ShippedNetworkNeedsNoFps", "{" + kShippedNetwork + "}", 0, false, 86400},
        StressRecordCase{"ShippedNetworkFpsNotRead",
                         "{" + kShippedNetwork + R"(, "expected_fps": 500})", 0, false, 86400}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PcieConfigRecord, UnreadableValuesTakeTheDefaults) {
  auto params = json::parse("{}").get<PcieConfigParams>();
  EXPECT_EQ(params.expected_pcie_generation, 3u);
  EXPECT_EQ(params.expected_pcie_lanes_number, 4u);

  // Text is not converted to a number: "2" gives the default 3, not 2. Each field falls back on
  // its own, so the readable lane count beside it is kept.
  params = json::parse(R"({"expected_pcie_generation": "2", "expected_pcie_lanes_number": 2})")
               .get<PcieConfigParams>();
  EXPECT_EQ(params.expected_pcie_generation, 3u);
  EXPECT_EQ(params.expected_pcie_lanes_number, 2u);

  // Looking up a name in an array raises a type error, which value_or treats like a missing key.
  // The whole record then consists of defaults instead of being refused.
  params = json::parse("[]").get<PcieConfigParams>();
  EXPECT_EQ(params.expected_pcie_generation, 3u);
  EXPECT_EQ(params.expected_pcie_lanes_number, 4u);
}

TEST(ThermalRecord, OnlyAMissingDsampleTakesItsDefault) {
  // The missing dsample raises the library's out_of_range error, the one kind that the reader
  // turns into the default of 15.
  auto params = json::parse("{}").get<ThermalTestParams>();
  EXPECT_FLOAT_EQ(params.dtemp, 0.3f);
  EXPECT_FLOAT_EQ(params.max_power, 7.0f);
  EXPECT_EQ(params.dsample, 15u);

  // A dtemp given as text quietly becomes 0.3. The same mistake in dsample is refused, as the row
  // ThetaDsampleNotNumber shows.
  params =
      json::parse(R"({"dtemp": "0.5", "max_power": 6, "dsample": 20})").get<ThermalTestParams>();
  EXPECT_FLOAT_EQ(params.dtemp, 0.3f);
  EXPECT_FLOAT_EQ(params.max_power, 6.0f);
  EXPECT_EQ(params.dsample, 20u);
}

TEST(ThermalRecord, WindowOfFewerThanTwoSamplesIsRefusedNamingTheKey) {
  // The fraction 1.9 is cut to 1 before the limit is checked, so it is refused as well; rounding
  // it up would let it through.
  for (const char* text : {R"({"dsample": 0})", R"({"dsample": 1})", R"({"dsample": 1.9})"}) {
    SCOPED_TRACE(text);
    try {
      json::parse(text).get<ThermalTestParams>();
      // Reached when the conversion did not throw. The JSON library's exceptions do not derive
      // from std::runtime_error, so the handler below also proves that the refusal is the
      // program's own; a library error would escape and fail the test.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("dsample"), std::string::npos) << error.what();
    }
  }
  // The smallest window accepted, which fixes the limit from the other side.
  EXPECT_EQ(json::parse(R"({"dsample": 2})").get<ThermalTestParams>().dsample, 2u);
}

// The library's conversion of a fraction no unsigned number can hold is undefined: such a value
// counts as one of the wrong type, and a fraction that fits is still cut to a whole number.
TEST(UnsignedFields, FractionThatDoesNotFitCountsAsTheWrongType) {
  // The accepted range for a fraction lies strictly between -1 and 4294967296. Both values are
  // outside it and raise a type error, which value_or answers with the defaults 3 and 4.
  auto pcie =
      json::parse(R"({"expected_pcie_generation": 1e300, "expected_pcie_lanes_number": -1.5})")
          .get<PcieConfigParams>();
  EXPECT_EQ(pcie.expected_pcie_generation, 3u);
  EXPECT_EQ(pcie.expected_pcie_lanes_number, 4u);
  // Conversion cuts toward zero: 2.9 becomes 2, and -0.5 becomes 0, which is why fractions just
  // above -1 are still accepted.
  pcie = json::parse(R"({"expected_pcie_generation": 2.9, "expected_pcie_lanes_number": -0.5})")
             .get<PcieConfigParams>();
  EXPECT_EQ(pcie.expected_pcie_generation, 2u);
  EXPECT_EQ(pcie.expected_pcie_lanes_number, 0u);

  // The type error is caught while the duration is read, so the result is the default of 86400
  // seconds and not the range error that a whole number such as 2881 gets.
  EXPECT_EQ(json::parse("{" + kOwnNetwork + R"(, "duration": 1e300})")
                .get<StressTestParameters>()
                .duration,
            86400u);
  // 4294967296 is 2 to the power of 32, one more than a 32-bit unsigned can hold. The ".0"
  // matters: it makes the library store a floating-point number, and the fit is checked for those
  // alone. expected_fps has no default here, so the error reaches the caller.
  EXPECT_THROW(json::parse(R"({"tested_qnf": "/home/user/net.qnf", "expected_fps": 4294967296.0})")
                   .get<StressTestParameters>(),
               json::type_error);
  // For dsample a type error passes through, because its reader replaces just a missing key by the
  // default.
  EXPECT_THROW(json::parse(R"({"dsample": -1e300})").get<ThermalTestParams>(), json::type_error);
}

TEST(ThroughputRecord, UnreadableThresholdIsTwenty) {
  EXPECT_FLOAT_EQ(json::parse("{}").get<PcieThroughputConfig>().threshold, 20.0f);
  EXPECT_FLOAT_EQ(json::parse(R"({"threshold": "25"})").get<PcieThroughputConfig>().threshold,
                  20.0f);
  // A lookup in null is a type error too, so even a section that is no object gives the default
  // threshold.
  EXPECT_FLOAT_EQ(json::parse("null").get<PcieThroughputConfig>().threshold, 20.0f);
  EXPECT_FLOAT_EQ(json::parse(R"({"threshold": 25.5})").get<PcieThroughputConfig>().threshold,
                  25.5f);
}

// A limit read wrongly would pass or fail every module silently: anything but a number of 0
// or more is refused, naming the key.
TEST(LinkHealthRecord, LimitIsOptionalAndAnythingButANumberOfZeroOrMoreIsRefused) {
  // The reader returns without touching the record when the key is missing, so this 1 is the
  // initial value of the struct's member.
  EXPECT_DOUBLE_EQ(json::parse("{}").get<LinkHealthParameters>().max_correctable_per_minute, 1);
  // Zero is a valid limit and must not be mistaken for "not given".
  EXPECT_DOUBLE_EQ(json::parse(R"({"max_correctable_per_minute": 0})")
                       .get<LinkHealthParameters>()
                       .max_correctable_per_minute,
                   0);
  EXPECT_DOUBLE_EQ(json::parse(R"({"max_correctable_per_minute": 2.5})")
                       .get<LinkHealthParameters>()
                       .max_correctable_per_minute,
                   2.5);
  // A key that is present with null is refused, unlike a missing key, and true is refused because
  // the library does not count booleans as numbers.
  for (const char* text :
       {R"({"max_correctable_per_minute": "1"})", R"({"max_correctable_per_minute": -1})",
        R"({"max_correctable_per_minute": null})", R"({"max_correctable_per_minute": [1]})",
        R"({"max_correctable_per_minute": true})"}) {
    SCOPED_TRACE(text);
    try {
      json::parse(text).get<LinkHealthParameters>();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("max_correctable_per_minute"), std::string::npos)
          << error.what();
    }
  }
  // Without an object there is no key to blame, so the message has to name the section instead.
  try {
    json::parse("[]").get<LinkHealthParameters>();
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("pcie_link_health_test_parameters"), std::string::npos)
        << error.what();
  }
}

// --- Device lists ------------------------------------------------------------------------

std::vector<qit::DeviceID> ids(std::initializer_list<const char*> texts) {
  // Builds the expected list through DeviceID's constructor from text, so the comparisons below
  // are between locations and not between spellings.
  std::vector<qit::DeviceID> result;
  for (const char* text : texts) result.emplace_back(std::string(text));
  return result;
}

// Relies on the program's own reader for this vector type being chosen over the library's generic
// one, which refuses anything but an array. Here "all" is skipped, and null simply has no elements
// to go through.
TEST(RunModules, AllAndEmptyMeanEveryModule) {
  EXPECT_TRUE(json::parse(R"(["all"])").get<std::vector<qit::DeviceID>>().empty());
  EXPECT_TRUE(json::parse("[]").get<std::vector<qit::DeviceID>>().empty());
  EXPECT_TRUE(json::parse("null").get<std::vector<qit::DeviceID>>().empty());
}

TEST(RunModules, KeepsEveryLocationInFileOrder) {
  // "all" is dropped wherever it stands and does not cancel the locations named beside it. The
  // short form 02:00.0 compares equal to the one with domain 0000.
  EXPECT_EQ(json::parse(R"(["all", "02:00.0", "0000:81:00.0", "0000:01:00.1"])")
                .get<std::vector<qit::DeviceID>>(),
            ids({"0000:02:00.0", "0000:81:00.0", "0000:01:00.1"}));
  EXPECT_EQ(json::parse(R"("0000:01:00.0")").get<std::vector<qit::DeviceID>>(),
            ids({"0000:01:00.0"}));
  // Going through an object visits its values, so the key "first" has no influence on the result.
  EXPECT_EQ(json::parse(R"({"first": "0000:03:00.0"})").get<std::vector<qit::DeviceID>>(),
            ids({"0000:03:00.0"}));
}

// --- Sections ----------------------------------------------------------------------------

qit::TestConfig<PcieConfigParams> pcie_section(const std::string& text) {
  return json::parse(text).get<qit::TestConfig<PcieConfigParams>>();
}

// Lets a test write its expectation as {generation, lanes}; {3, 4} stands for the two defaults.
struct Expected {
  unsigned generation;
  unsigned lanes;
};

// A failure is reported at these lines and not at the caller's, which is why tests that call this
// in a loop add a SCOPED_TRACE.
void expect_params(const PcieConfigParams& params, Expected expected) {
  EXPECT_EQ(params.expected_pcie_generation, expected.generation);
  EXPECT_EQ(params.expected_pcie_lanes_number, expected.lanes);
}

TEST(Section, EmptyFormsGiveDefaultsOnly) {
  // All three forms count as empty, so the section itself is read as the default record. The PCIe
  // reader turns every failed lookup into a default; the theta reader refuses the last two forms
  // because of dsample.
  for (const char* text : {"{}", "[]", "null"}) {
    SCOPED_TRACE(text);
    const auto section = pcie_section(text);
    expect_params(section.default_params, {3, 4});
    EXPECT_TRUE(section.device_params.empty());
  }
}

TEST(Section, EntryWithoutLocationsOrEndingInAllSetsTheDefaults) {
  // The first three forms hold no location, and the last element of the plain string "all" is the
  // string itself. In the final form the named device gets no record of its own: once "all" stands
  // last, the entry sets just the defaults. The missing lane count gives 4, hence {2, 4}.
  for (const char* ids : {"[]", "{}", "null", R"("all")", R"(["0000:01:00.0", "all"])"}) {
    SCOPED_TRACE(ids);
    const auto section = pcie_section(std::string(R"([{"selected_pcie_id": )") + ids +
                                      R"(, "parameters": {"expected_pcie_generation": 2}}])");
    expect_params(section.default_params, {2, 4});
    EXPECT_TRUE(section.device_params.empty());
  }
}

// Just the last location is compared with "all". Standing first, it is taken like any other
// location and gets a record, and the defaults stay at {3, 4} because no entry sets them.
TEST(Section, AllNotLastNamesADeviceCalledAll) {
  const auto section = pcie_section(
      R"([{"selected_pcie_id": ["all", "0000:01:00.0"], "parameters": {"expected_pcie_lanes_number": 2}}])");
  expect_params(section.default_params, {3, 4});
  ASSERT_EQ(section.device_params.size(), 2u);
  EXPECT_EQ(section.device_params[0].selected_pcie_id, "all");
  EXPECT_EQ(section.device_params[1].selected_pcie_id, "0000:01:00.0");
  expect_params(section.device_params[1], {3, 2});
}

// A later entry replaces the whole default record and is not merged into it: the 8 lanes of the
// first entry are lost, and the second entry, which names no lanes, gives 4.
TEST(Section, LaterDefaultsEntryReplacesEarlierOne) {
  const auto section = pcie_section(R"([
      {"selected_pcie_id": ["all"], "parameters": {"expected_pcie_generation": 2, "expected_pcie_lanes_number": 8}},
      {"selected_pcie_id": [], "parameters": {"expected_pcie_generation": 1}}])");
  expect_params(section.default_params, {1, 4});
}

// The keys "a" and "b" serve as labels without meaning to the reader. The first entry also shows
// that a single location may be given without an array.
TEST(Section, ObjectOfEntriesIsReadByItsValues) {
  const auto section = pcie_section(R"({
      "a": {"selected_pcie_id": "0000:02:00.0", "parameters": {"expected_pcie_lanes_number": 2}},
      "b": {"selected_pcie_id": ["all"], "parameters": {"expected_pcie_lanes_number": 1}}})");
  expect_params(section.default_params, {3, 1});
  ASSERT_EQ(section.device_params.size(), 1u);
  EXPECT_EQ(section.device_params[0].selected_pcie_id, "0000:02:00.0");
  expect_params(section.device_params[0], {3, 2});
}

// Sections do not check their locations against the pattern, unlike run_modules, which refuses the
// second text. The text is turned into a DeviceID when TestConfig::get compares it.
TEST(Section, LocationIsKeptAsWritten) {
  const auto section =
      pcie_section(R"([{"selected_pcie_id": ["3:0.0", "not a location"], "parameters": {}}])");
  ASSERT_EQ(section.device_params.size(), 2u);
  EXPECT_EQ(section.device_params[0].selected_pcie_id, "3:0.0");
  EXPECT_EQ(section.device_params[1].selected_pcie_id, "not a location");
}

TEST(Section, DeviceRecordGetsItsOwnValuesOthersTheDefaults) {
  const auto section =
      json::parse(R"([{"selected_pcie_id": ["0000:03:00.0"], "parameters": {"dtemp": 0.5}}])")
          .get<qit::TestConfig<ThermalTestParams>>();
  // The entry names dtemp alone, so its other two values come from the fields' own defaults. Since
  // no entry sets the section's defaults, they are read from an empty object, which gives the
  // other device 0.3.
  const auto own = section.get(qit::DeviceID("0000:03:00.0"));
  EXPECT_FLOAT_EQ(own.dtemp, 0.5f);
  EXPECT_FLOAT_EQ(own.max_power, 7.0f);
  EXPECT_EQ(own.dsample, 15u);
  EXPECT_FLOAT_EQ(section.get(qit::DeviceID("0000:01:00.0")).dtemp, 0.3f);
}

TEST(Section, GetChoosesTheFirstRecordNamingTheDevice) {
  // 01:00.0 in the second entry is the same device as 0000:01:00.0 in the first. The search goes
  // in file order, so the record with 8 lanes wins, and a device named nowhere gets {3, 4}.
  const auto section = pcie_section(R"([
      {"selected_pcie_id": ["0000:01:00.0"], "parameters": {"expected_pcie_lanes_number": 8}},
      {"selected_pcie_id": ["01:00.0", "0000:02:00.0"], "parameters": {"expected_pcie_lanes_number": 2}}])");
  expect_params(section.get(qit::DeviceID("0000:01:00.0")), {3, 8});
  expect_params(section.get(qit::DeviceID("0000:02:00.0")), {3, 2});
  expect_params(section.get(qit::DeviceID("0000:03:00.0")), {3, 4});
}

// --- Whole files on a simulated host -----------------------------------------------------

constexpr double kTimeScale = 100;

// As a member of the fixture, the log capture is set up before a test body opens its session and
// is released after that session has ended.
class ConfigOnHost : public ::testing::Test {
 protected:
  qit::testing::LogCapture log_;  // discovery opens modules, and module wrappers log
};

TEST_F(ConfigOnHost, EmptySectionsGiveEveryDefault) {
  // Has to be open before the configuration is parsed, because the stress defaults and the
  // performance networks both ask for the first module's architecture.
  quarvelsim::testing::ScopedSession session("", kTimeScale);
  const auto config = qit::parse_config(json::parse(ConfigText{}.str()));

  EXPECT_FALSE(config.continue_to_next_test_upon_failure);
  EXPECT_EQ(config.user_comment, "rack 7");
  EXPECT_EQ(config.version, "1.0");
  EXPECT_TRUE(config.run_modules.empty());
  EXPECT_EQ(config.test_list, (std::map<std::string, bool>{{TEST_PCIE_CONFIG, true}}));

  const auto stress = config.thermal_stress_test_parameters.default_params;
  // Composed as the installed directory, "/thermal/", the module's architecture and the network's
  // file name. The path is inside the shipped thermal directory, so the frame rate below stays 0.
  EXPECT_EQ(stress.tested_qnf, BASE_DIR + "/thermal/QV100/57.qnf");
  EXPECT_EQ(stress.expected_fps, 0u);
  EXPECT_FALSE(stress.tinf_prediction_run);
  EXPECT_EQ(stress.duration, 86400u);

  const auto theta = config.thermal_theta_estimation_test_parameters.default_params;
  EXPECT_FLOAT_EQ(theta.dtemp, 0.3f);
  EXPECT_FLOAT_EQ(theta.max_power, 7.0f);
  EXPECT_EQ(theta.dsample, 15u);

  expect_params(config.pcie_configuration_test_parameters.default_params, {3, 4});
  EXPECT_FLOAT_EQ(config.pcie_throughput_test_parameters.threshold, 20.0f);

  // Asserted, not merely expected, because the lines below index the list.
  ASSERT_EQ(config.performance_config.networks.size(), 2u);
  EXPECT_EQ(config.performance_config.networks[0].network,
            BASE_DIR + "/performance/QV100/basic_model.qnf");
  EXPECT_EQ(config.performance_config.networks[0].model_type, qit::PerformanceModel::basic);
  EXPECT_EQ(config.performance_config.networks[1].network,
            BASE_DIR + "/performance/QV100/heavy_load.qnf");
  EXPECT_EQ(config.performance_config.networks[1].model_type, qit::PerformanceModel::heavy_load);
}

TEST_F(ConfigOnHost, SectionsWithDeviceEntriesOnlyKeepTheDefaultsForOtherDevices) {
  quarvelsim::testing::ScopedSession session("", kTimeScale);
  ConfigText file;
  // No entry here sets the defaults, so they are read from an empty object after the loop. The
  // named module gets the prediction run's 3600 seconds, and the other one keeps 86400.
  file.stress =
      R"([{"selected_pcie_id": ["0000:02:00.0"], "parameters": {"tinf_prediction_run": true}}])";
  file.pcie_config =
      R"([{"selected_pcie_id": "0000:02:00.0", "parameters": {"expected_pcie_lanes_number": 2}}])";
  const auto config = qit::parse_config(json::parse(file.str()));

  const auto& stress = config.thermal_stress_test_parameters;
  EXPECT_EQ(stress.get(qit::DeviceID("0000:01:00.0")).tested_qnf,
            BASE_DIR + "/thermal/QV100/57.qnf");
  EXPECT_EQ(stress.get(qit::DeviceID("0000:01:00.0")).duration, 86400u);
  EXPECT_EQ(stress.get(qit::DeviceID("0000:02:00.0")).duration, 3600u);
  const auto& pcie = config.pcie_configuration_test_parameters;
  expect_params(pcie.get(qit::DeviceID("0000:01:00.0")), {3, 4});
  expect_params(pcie.get(qit::DeviceID("0000:02:00.0")), {3, 2});
}

TEST_F(ConfigOnHost, NetworksFollowTheLowestLocatedModule) {
  // Listed out of order: the lowest location decides.
  quarvelsim::testing::ScopedSession session(R"({"devices": [
      {"location": "0000:02:00.0", "arch": "QV100"},
      {"location": "0000:01:00.0", "arch": "QV100L"}]})",
                                             kTimeScale);
  const auto config = qit::parse_config(json::parse(ConfigText{}.str()));
  // The stress default and the performance networks find the architecture in separate lookups;
  // both have to arrive at the same module.
  EXPECT_EQ(config.thermal_stress_test_parameters.default_params.tested_qnf,
            BASE_DIR + "/thermal/QV100L/57.qnf");
  EXPECT_EQ(config.performance_config.networks[0].network,
            BASE_DIR + "/performance/QV100L/basic_model.qnf");
}

// Ties the shipped example to these expectations, so an edit of etc/input.json may need a matching
// change here.
TEST_F(ConfigOnHost, ExampleConfigurationReads) {
  quarvelsim::testing::ScopedSession session("", kTimeScale);
  const auto config = qit::parse_config(std::string(QIT_SOURCE_DIR) + "/etc/input.json");
  for (const auto& key : {TEST_INFER, TEST_PCIE_THROUGHPUT, TEST_THERMAL, TEST_PCIE_CONFIG,
                          TEST_STRESS, TEST_PERFORMANCE, TEST_OC, TEST_LINK_HEALTH}) {
    // Checks that the key is listed, whether its value is true or false, so a test added to the
    // key list also has to appear in the example.
    EXPECT_EQ(config.test_list.count(key), 1u) << key;
  }
  // This is also the value the record starts with, so the check holds for an example without the
  // optional section too.
  EXPECT_DOUBLE_EQ(config.pcie_link_health_test_parameters.max_correctable_per_minute, 1);
  EXPECT_TRUE(config.run_modules.empty());
  // An empty optional is unequal to any number, so this and the next check also prove that the
  // example gives both keys.
  EXPECT_EQ(config.expected_module_count, 2u);
  EXPECT_EQ(config.exit_status_on_test_failure, 2u);
  EXPECT_TRUE(config.thermal_stress_test_parameters.default_params.tinf_prediction_run);
  EXPECT_FALSE(config.pcie_configuration_test_parameters.device_params.empty());
  EXPECT_FALSE(config.thermal_stress_test_parameters.device_params.empty());
  EXPECT_FALSE(config.thermal_theta_estimation_test_parameters.device_params.empty());
}

struct FaultyFileOnHost {
  const char* name;
  // The description of the simulated host, handed to the session before the file is read.
  const char* platform;
  ConfigText file;
  std::string message;
};

class FaultyFileAfterDiscovery : public ::testing::TestWithParam<FaultyFileOnHost> {
 protected:
  qit::testing::LogCapture log_;  // discovery opens modules, and module wrappers log
};

// The session stays open until the message has been compared, so the lookups made while reading
// the file find the simulated host.
TEST_P(FaultyFileAfterDiscovery, ReportsTheFirstFaultInReadingOrder) {
  quarvelsim::testing::ScopedSession session(GetParam().platform, kTimeScale);
  EXPECT_EQ(error_of(GetParam().file.str()), GetParam().message);
}

// NoPcieConfigSection leaves out two sections, and the one read first is reported.
// NoModuleWithOwnStressNetwork gets through the stress section without a module but fails right
// after it, since the performance networks need an architecture whatever the file says.
// StressEntryBeforeDefaults puts a duration of 0 on a host without modules: the duration error
// shows that the entry was read before any lookup.
INSTANTIATE_TEST_SUITE_P(
    Rows, FaultyFileAfterDiscovery,
    ::testing::Values(
        // Every section is required, whichever tests are selected.
        FaultyFileOnHost{"NoThroughputSection",
                         "",
                         {.throughput = std::nullopt},
                         missing_key("pcie_throughput_test_parameters")},
        FaultyFileOnHost{"NoPcieConfigSection",
                         "",
                         {.pcie_config = std::nullopt, .throughput = std::nullopt},
                         missing_key("pcie_configuration_test_parameters")},
        FaultyFileOnHost{"PcieEntryWithoutParameters",
                         "",
                         {.pcie_config = R"([{"selected_pcie_id": ["0000:01:00.0"]}])"},
                         missing_key("parameters")},
        FaultyFileOnHost{"NoModule", R"({"devices": []})", {}, "No Device Found"},
        FaultyFileOnHost{"NoModuleWithOwnStressNetwork",
                         R"({"devices": []})",
                         {.stress = own_network_stress("")},
                         "No Device Found"},
        // Entries are read before the section's defaults, which need a module.
        FaultyFileOnHost{"StressEntryBeforeDefaults",
                         R"({"devices": []})",
                         {.stress = R"([{"selected_pcie_id": ["0000:01:00.0"], "parameters":
                             {"tested_qnf": "/opt/n.qnf", "expected_fps": 9, "duration": 0}}])"},
                         kDurationError},
        FaultyFileOnHost{
            "ScanFails", R"({"scan_fails": true})", {}, "No Device Found: Can't find devices"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
