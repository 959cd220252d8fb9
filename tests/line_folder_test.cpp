// SPDX-License-Identifier: MIT
// Unit tests of the line folder: the cases that pin the rules down, and a
// property test over random bytes judged by check_folding.
#include "line_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>

#include "fold_check.h"

namespace {

struct folded {
  std::string output;
  int32_t column;
};

folded fold(const std::string& input) {
  line_folder folder;
  std::string output;
  for (const char c : input) {
    folder.fold_char(static_cast<unsigned char>(c),
                     [&output](int b) { output.push_back(static_cast<char>(b)); });
  }
  return {.output = output, .column = folder.column};
}

std::string x(std::size_t n) { return std::string(n, 'x'); }
std::string bytes(std::size_t n, int b) { return std::string(n, static_cast<char>(b)); }

struct fold_case {
  const char* name;
  std::string input;
  std::string expected;
  int32_t column;  // after the last byte
};

// A table reads best in columns, without the field names on every row.
// NOLINTBEGIN(modernize-use-designated-initializers)
const fold_case cases[] = {
    {"empty", "", "", 0},
    {"short line, nothing appended", "abc", "abc", 3},
    {"80 then LF", x(80) + "\n", x(80) + "\n", 0},
    {"81 then LF", x(81) + "\n", x(80) + "\nx\n", 0},
    {"160: one break, none at the end", x(160), x(80) + "\n" + x(80), 80},
    {"161", x(161), x(80) + "\n" + x(80) + "\nx", 1},
    {"LF at column 80 ends the line", x(80) + "\n" + x(3), x(80) + "\nxxx", 3},
    {"ten tabs reach 80, next byte breaks", bytes(10, '\t') + "y", bytes(10, '\t') + "\ny", 1},
    {"eleventh tab breaks and takes 8", bytes(11, '\t'), bytes(10, '\t') + "\n\t", 8},
    {"79, tab to 80, tab breaks", x(79) + "\t\t", x(79) + "\t\n\t", 8},
    {"tab at 80 then a byte", x(80) + "\ty", x(80) + "\n\ty", 9},
    {"5, tab, 72 fills 80", x(5) + "\t" + x(72), x(5) + "\t" + x(72), 80},
    {"5, tab, 73 breaks", x(5) + "\t" + x(73), x(5) + "\t" + x(72) + "\nx", 1},
    {"tab from 7 goes to 8", x(7) + "\t", x(7) + "\t", 8},
    {"tab from 8 goes to 16", x(8) + "\t", x(8) + "\t", 16},
    {"80, CR LF unchanged", x(80) + "\r\n", x(80) + "\r\n", 0},
    {"80, CR, byte: CR never breaks", x(80) + "\ry", x(80) + "\ry", 1},
    {"CR restarts the count", x(3) + "\r" + x(3) + x(80), x(3) + "\r" + x(80) + "\n" + x(3), 3},
    {"backspace counts one column", x(40) + bytes(41, '\b'), x(40) + bytes(40, '\b') + "\n\b", 1},
    {"255 is data", bytes(81, 255), bytes(80, 255) + "\n" + bytes(1, 255), 1},
    {"NUL is data", bytes(81, 0), bytes(80, 0) + "\n" + bytes(1, 0), 1},
    {"form feed counts one", bytes(81, '\f'), bytes(80, '\f') + "\n\f", 1},
};
// NOLINTEND(modernize-use-designated-initializers)

void PrintTo(const fold_case& c, std::ostream* os) { *os << c.name; }

class fold_table : public testing::TestWithParam<fold_case> {};

TEST_P(fold_table, output_and_column) {
  const fold_case& c = GetParam();
  const folded result = fold(c.input);
  EXPECT_EQ(result.output, c.expected);
  EXPECT_EQ(result.column, c.column);
  EXPECT_EQ(check_folding(c.input, result.output), "");
}

// A gtest name: the case's description with every other character as '_'.
std::string case_name(const testing::TestParamInfo<fold_case>& param) {
  std::string name = param.param.name;
  const auto not_alphanumeric = [](unsigned char c) { return std::isalnum(c) == 0; };
  std::ranges::replace_if(name, not_alphanumeric, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(cases, fold_table, testing::ValuesIn(cases), case_name);

// The three steps of the folding rule for one byte, written out plainly and
// apart from the folder's own table: what a byte met at a column hands on,
// and the column it leaves.
folded reference_step(int32_t column, int b) {
  const std::string byte(1, static_cast<char>(b));
  if (b == '\r') return {.output = byte, .column = 0};
  if (b == '\t') {
    column += TAB_WIDTH - column % TAB_WIDTH;
    if (column > LINE_WIDTH) return {.output = "\n" + byte, .column = TAB_WIDTH};
    return {.output = byte, .column = column};
  }
  column += 1;
  if (column == LINE_WIDTH + 1 && b != '\n') return {.output = "\n" + byte, .column = 1};
  if (b == '\n') column = 0;
  return {.output = byte, .column = column};
}

// With the start at column 0, this pins fold_char down for every input: all
// 81 states times all 256 bytes.
TEST(fold_char, every_byte_at_every_column) {
  for (int32_t column = 0; column <= LINE_WIDTH; ++column) {
    for (int b = 0; b <= 255; ++b) {
      line_folder folder;
      folder.column = column;
      std::string handed_on;
      folder.fold_char(b, [&handed_on](int out) { handed_on.push_back(static_cast<char>(out)); });
      const folded expected = reference_step(column, b);
      ASSERT_EQ(handed_on, expected.output) << "byte " << b << " at column " << column;
      ASSERT_EQ(folder.column, expected.column) << "byte " << b << " at column " << column;
    }
  }
}

// The checker itself must reject wrong foldings, or the property test proves
// nothing.
TEST(check_folding, rejects_wrong_outputs) {
  EXPECT_NE(check_folding(x(81), x(81)), "");                             // missed break
  EXPECT_NE(check_folding(x(80), x(80) + "\n"), "");                      // appended LF
  EXPECT_NE(check_folding(x(2), "x\nx"), "");                             // break not due
  EXPECT_NE(check_folding(x(81), x(80) + "\ny"), "");                     // changed byte
  EXPECT_NE(check_folding(x(81), x(80) + "\n"), "");                      // lost byte
  EXPECT_NE(check_folding("\t\t", "\t"), "");                             // lost tab
  EXPECT_NE(check_folding(bytes(10, '\t') + "\t", bytes(11, '\t')), "");  // tab overflow
}

// Random bytes biased towards the ones with a meaning of their own, and long
// enough runs of ordinary ones that lines really reach the limit.
std::string random_input(std::mt19937& rng) {
  static const int special[] = {'\n', '\r', '\t', 0, 255, '\b'};
  std::uniform_int_distribution<int> kind(0, 99);
  std::uniform_int_distribution<std::size_t> length(0, 1500);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(special) - 1);
  std::string input;
  const std::size_t n = length(rng);
  while (input.size() < n) {
    const int k = kind(rng);
    int b = 0;
    if (k < 3) {
      b = '\n';
    } else if (k < 5) {
      b = '\r';
    } else if (k < 15) {
      b = '\t';
    } else if (k < 20) {
      b = special[pick(rng)];
    } else if (k < 30) {
      b = any_byte(rng);
    } else {
      b = 'a' + k % 26;
    }
    input.push_back(static_cast<char>(b));
  }
  return input;
}

TEST(fold_property, random_inputs_fold_correctly) {
  for (unsigned seed = 1; seed <= 2000; ++seed) {
    std::mt19937 rng(seed);
    const std::string input = random_input(rng);
    const folded result = fold(input);
    ASSERT_EQ(check_folding(input, result.output), "") << "seed " << seed;
    ASSERT_GE(result.column, 0) << "seed " << seed;
    ASSERT_LE(result.column, LINE_WIDTH) << "seed " << seed;
  }
}

// Every LF brings the folder back to its start, so an input cut right after
// any of its LFs folds, part by part with a fresh folder each, to exactly the
// output of the whole: what lets a large file fold on many processors at once.
TEST(fold_property, parts_cut_after_line_feeds_fold_to_the_whole) {
  for (unsigned seed = 1; seed <= 2000; ++seed) {
    std::mt19937 rng(seed);
    const std::string input = random_input(rng);
    std::bernoulli_distribution cut_here(0.3);
    std::string joined;
    std::size_t start = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (input[i] == '\n' && cut_here(rng)) {
        joined += fold(input.substr(start, i + 1 - start)).output;
        start = i + 1;
      }
    }
    joined += fold(input.substr(start)).output;
    ASSERT_EQ(joined, fold(input).output) << "seed " << seed;
  }
}

// A cut anywhere else restarts the count in the middle of a line.
TEST(fold_property, a_cut_inside_a_line_changes_the_output) {
  EXPECT_NE(fold(x(50)).output + fold(x(50)).output, fold(x(100)).output);
}

}  // namespace
