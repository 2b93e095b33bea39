// What `exec --plain` keeps of the device's output.
#include "cli_session.h"

#include <gtest/gtest.h>

namespace velkor::host::tool {
namespace {

// One input and the text expected from it; name also becomes the test's name, so it must be unique
// and alphanumeric.
struct StripCase {
  const char* name;
  std::string in;
  std::string out;
};
// Makes googletest show the case's name instead of raw escape bytes.
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }
class StripTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTest, Strips) { EXPECT_EQ(strip_terminal_controls(GetParam().in), GetParam().out); }

// An octal escape takes at most three digits, so \033cz is ESC, c, z, and only z stays. The last
// two cases end inside a sequence and check that the scan stops with the text.
INSTANTIATE_TEST_SUITE_P(
    Texts, StripTest,
    ::testing::Values(StripCase{"Plain", "free 1\r\n", "free 1\n"},
                      StripCase{"Colours", "\033[31mred\033[0m!", "red!"},
                      StripCase{"TrueColour", "\033[38;2;255;130;0mx", "x"},
                      StripCase{"CursorAndClear", "a\033[1;1Hb\033[0K\033[0Jc", "abc"},
                      StripCase{"InsertMode", "\033[4hq\033[4l", "q"},
                      StripCase{"BellAndTwoByteEscape", "\a\033cz", "z"},
                      StripCase{"TruncatedSequenceAtTheEnd", "ok\033[12", "ok"},
                      StripCase{"EscapeAtTheEnd", "ok\033", "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::host::tool
