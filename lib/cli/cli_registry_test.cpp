// The registry and the argument readers in a booted runtime.
#include <set>
#include <string>

#include "cli.h"
#include "core_fixture.h"

using velkor::testing::CoreTest;

namespace {

using CliRegistryTest = CoreTest;

// Two empty commands, so a test can tell by address which registration is in force.
void cmd_a(PipeSide*, OmekString*, void*) {}
void cmd_b(PipeSide*, OmekString*, void*) {}

// Covers replacement, the copy made by a lookup, a missed lookup and the walk over the table.
TEST_F(CliRegistryTest, RegisteringTwiceKeepsOneEntryWithTheLastValues) {
  // The lambda captures nothing, so results leave the thread through statics. `missing_found`
  // starts as true so that the expectation fails unless the lookup really reported a miss.
  static CliRegistryCommand got;
  static std::set<std::string> names;
  static bool missing_found = true;
  run_in_thread("T", [] {
    CliRegistry* r = cli_registry_alloc();
    cli_registry_add_command(r, "a", CliCommandFlagDefault, cmd_a, nullptr);
    cli_registry_add_command_ex(r, "a", CliCommandFlagExclusive, cmd_b, r, 1024);
    cli_registry_add_command(r, "b", CliCommandFlagDefault, cmd_b, nullptr);
    OmekString* name = omek_string_alloc_set_str("a");
    cli_registry_get_command(r, name, &got);
    omek_string_set_str(name, "zz");
    CliRegistryCommand untouched{};
    missing_found = cli_registry_get_command(r, name, &untouched);
    omek_string_free(name);
    cli_registry_lock(r);
    CliCommandDict* d = cli_registry_get_commands(r);
    // Collected into a set because the walk follows hash order, which the test should not depend
    // on.
    for (size_t i = 0; i < cli_command_dict_size(d); i++) names.insert(omek_string_get_cstr(cli_command_dict_name_at(d, i)));
    cli_registry_unlock(r);
    cli_registry_free(r);
  });
  EXPECT_EQ(got.execute_callback, cmd_b);
  EXPECT_EQ(got.stack_depth, 1024u);
  // The registry is already freed, so this copied pointer may be compared with null but not used.
  EXPECT_NE(got.run_semaphore, nullptr);
  EXPECT_FALSE(missing_found);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
}

// `rest` is what must remain in the argument string afterwards; `value` counts only when `ok` is
// true.
struct ArgsCase {
  const char* name;
  const char* input;
  bool ok;
  int32_t value;
  const char* rest;
};
// GoogleTest finds this by overload and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
class ArgsIntTest : public CoreTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ArgsIntTest, ReadIntAndTrim) {
  static ArgsCase c;
  static bool ok;
  static int32_t value;
  static std::string rest;
  c = GetParam();
  run_in_thread("T", [] {
    OmekString* args = omek_string_alloc_set_str(c.input);
    // A marker that no case expects as a result: finding it afterwards shows that a failed read
    // did not write to `value`.
    value = -777;
    ok = args_read_int_and_trim(args, &value);
    rest = omek_string_get_cstr(args);
    omek_string_free(args);
  });
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(value, c.ok ? c.value : -777);
  EXPECT_EQ(rest, c.rest);
}

// The failing cases expect their input back unchanged. "Hex" also covers trimming: after "0x10" is
// cut off, the spaces in front of "rest" and the space and line ending behind it go.
INSTANTIATE_TEST_SUITE_P(Cases, ArgsIntTest,
                         ::testing::Values(ArgsCase{"TwoNumbers", "12 34", true, 12, "34"},
                                           ArgsCase{"NotANumber", "x 1", false, 0, "x 1"},
                                           ArgsCase{"Empty", "", false, 0, ""},
                                           ArgsCase{"Hex", "0x10  rest \r\n", true, 16, "rest"},
                                           ArgsCase{"TrailingJunk", "12ab", false, 0, "12ab"}),
                         [](const auto& info) { return std::string(info.param.name); });

// `count` is in bytes, so a matching word has twice as many digits.
struct HexCase {
  const char* name;
  const char* input;
  size_t count;
  bool ok;
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }
class ArgsHexTest : public CoreTest, public ::testing::WithParamInterface<HexCase> {};

TEST_P(ArgsHexTest, ReadHexBytes) {
  static HexCase c;
  static bool ok;
  // Holds the largest count among the cases. "Six" has digits for three bytes and relies on being
  // refused by length before conversion.
  static uint8_t bytes[2];
  c = GetParam();
  run_in_thread("T", [] {
    OmekString* args = omek_string_alloc_set_str(c.input);
    ok = args_read_hex_bytes(args, bytes, c.count);
    omek_string_free(args);
  });
  EXPECT_EQ(ok, c.ok);
  // Both successful two-byte cases spell the same bytes in different letter case; "NoneWanted" has
  // no bytes to compare.
  if (c.ok && c.count == 2) {
    EXPECT_EQ(bytes[0], 0xab);
    EXPECT_EQ(bytes[1], 0xcd);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgsHexTest,
                         ::testing::Values(HexCase{"Lower", "abcd x", 2, true}, HexCase{"Upper", "ABCD", 2, true},
                                           HexCase{"Three", "abc", 2, false}, HexCase{"Six", "abcdef", 2, false},
                                           HexCase{"NotHex", "abzz", 2, false}, HexCase{"NoneWanted", "", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each round breaks one rule: first a name with a space and valid flags, then a valid name with
// the conflicting flags.
TEST_F(CliRegistryTest, ANameWithASpaceOrConflictingFlagsIsAFatalCheck) {
  const CliCommandFlag flags[] = {CliCommandFlagDefault,
                                  CliCommandFlag(CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio)};
  const char* names[] = {"a b", "ok"};
  for (int i = 0; i < 2; i++) {
    // Assigned separately below, because a static's initializer would run in the first round only.
    static CliCommandFlag f;
    static const char* n;
    f = flags[i];
    n = names[i];
    // The threadsafe style runs the test binary afresh for the child instead of continuing from a
    // bare fork, which suits a process that has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_in_thread("T", [] {
      CliRegistry* r = cli_registry_alloc();
      cli_registry_add_command(r, n, f, cmd_a, nullptr);
    }), ::testing::ExitedWithCode(1), "omek_check failed");
  }
}

}  // namespace
