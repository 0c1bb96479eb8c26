/*
 * Checks how locations are parsed, compared, converted from a scan record and written, and which
 * texts the configuration pattern admits. Parser and pattern are tested apart because they differ
 * in strictness: the parser gives a value for "all", which the pattern refuses.
 */
#include "device/device_id.h"

#include <regex>

#include <gtest/gtest.h>

namespace {

struct ParseCase {
  const char* text;
  qit::DeviceID expected;
  // The quotes keep the empty text visible in a failure message.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

// DeviceID declares constructors, so it is no aggregate and cannot be brace-initialised from four
// numbers.
qit::DeviceID id(std::uint32_t domain, std::uint32_t bus, std::uint32_t device,
                 std::uint32_t function) {
  qit::DeviceID result;
  result.domain = domain;
  result.bus = bus;
  result.device = device;
  result.function = function;
  return result;
}

class DeviceIdParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DeviceIdParse, ReadsEveryField) {
  EXPECT_EQ(qit::DeviceID(GetParam().text), GetParam().expected);
}

// "all" shows the lenient parsing: "a" is a hexadecimal digit and gives bus 10, the first "l" is
// skipped as a separator, and the second "l" yields no digits, which leaves the other fields at 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, DeviceIdParse,
    ::testing::Values(ParseCase{"0000:01:00.0", id(0, 1, 0, 0)},  // runtime form
                      ParseCase{"01:00.0", id(0, 1, 0, 0)},       // no domain
                      ParseCase{"01.0", id(0, 1, 0, 0)},          // only two fields given
                      ParseCase{"000a:Bf:1c.7", id(10, 0xbf, 0x1c, 7)},
                      ParseCase{"0000:81:00.0", id(0, 0x81, 0, 0)},
                      ParseCase{"0000:0a:1f.3", id(0, 0xa, 0x1f, 3)}, ParseCase{"", id(0, 0, 0, 0)},
                      ParseCase{"all", id(0, 0xa, 0, 0)}));

TEST(DeviceId, ComparesFieldByField) {
  EXPECT_NE(qit::DeviceID("0000:01:00.0"), qit::DeviceID("0000:01:00.1"));
  EXPECT_LT(qit::DeviceID("0000:01:00.1"), qit::DeviceID("0000:02:00.0"));
  // The domain outweighs the bus: 0000:ff sorts before 0001:00 although its bus number is larger.
  EXPECT_LT(qit::DeviceID("0000:ff:00.0"), qit::DeviceID("0001:00:00.0"));
}

TEST(DeviceId, ConvertsAScanRecord) {
  // Four different numbers, so two swapped fields would show.
  quarvelrt::quarvel_pcie_device_info_t info{1, 2, 3, 4};
  EXPECT_EQ(qit::DeviceID(info), id(1, 2, 3, 4));
}

TEST(DeviceId, WritesTheRuntimeForm) {
  EXPECT_EQ(id(0, 0x0a, 0, 0).str(), "0000:0a:00.0");
}

TEST(PciIdPattern, AcceptsTheFourLocationForms) {
  const std::regex pattern(PCI_ID_PATTERN);
  for (const char* good : {"0000:01:00.0", "01:00.0", "0000:00.0", "01.0", "ABCD:EF:0a.F"}) {
    EXPECT_TRUE(std::regex_match(good, pattern)) << good;
  }
  // regex_match must cover the whole text, which is why a second function digit or a trailing
  // blank is refused.
  for (const char* bad : {"all", "0000:01:00", "1:00.0", "0000:01:00.10", "0000:01:00.0 "}) {
    EXPECT_FALSE(std::regex_match(bad, pattern)) << bad;
  }
}

}  // namespace
