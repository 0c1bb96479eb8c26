#include "app/console_block.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct TextCase {
  const char* name;
  std::string text;
  std::string printable;
};

TEST(PrintableText, KeepsWhatShowsAndDropsWhatMovesTheCursor) {
  const TextCase cases[] = {
      {"plain", "[0000:01:00.0] 55.00 (C)", "[0000:01:00.0] 55.00 (C)"},
      {"cursor up and erase", "\033[F\033[Knext", "next"},
      {"colours", "\033[1;31mred\033[0m", "red"},
      {"two-character escape", "\033cagain", "again"},
      {"escape at the end", "cut\033[", "cut"},
      {"tab and carriage return", "a\tb\r", "a b"},
      {"bell and delete", "x\a\x7fy", "xy"},
      {"line ends stay", "one\ntwo\n", "one\ntwo\n"},
      {"non-ASCII stays", "55 \u00b0C", "55 \u00b0C"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(qit::printable_text(row.text), row.printable) << row.name;
  }
}

struct FitCase {
  const char* name;
  std::string line;
  std::size_t columns;
  std::string fitted;
};

TEST(FitToWidth, CutsTheMiddleOfWhatIsTooLong) {
  const FitCase cases[] = {
      {"fits exactly", "abcdef", 6, "abcdef"},
      {"shorter", "abc", 6, "abc"},
      {"one too long", "abcdefg", 6, "abc\u2026fg"},
      {"much too long", "abcdefghijklmnopqrstuvwxyz", 11, "abcdef\u2026wxyz"},
      {"whole characters only", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 4,
       "\u00e9\u00e9\u2026\u00e9"},
      {"one column", "abc", 1, "\u2026"},
      {"no column", "abc", 0, ""},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(qit::fit_to_width(row.line, row.columns), row.fitted) << row.name;
  }
}

TEST(ProbeConsole, AFileIsNoTerminal) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(qit::probe_console(file).terminal);
  std::fclose(file);
}

}  // namespace
