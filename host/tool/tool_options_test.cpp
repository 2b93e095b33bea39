// velkor-host's command line: accepted forms and refused ones with their reasons.
#include "tool_options.h"

#include <gtest/gtest.h>

namespace velkor::host::tool {
namespace {

using Action = Parsed<ToolOptions>::Action;

TEST(ToolOptions, AcceptsTheDocumentedForms) {
  {
    SCOPED_TRACE("link");
    std::vector<std::string> args = {"--link", "unix:/tmp/l.sock", "--commit", "abcd1234", "monitor", "--open", "4"};
    auto p = parse_tool_options(args);
    // ASSERT, since an error result carries default options and the checks below would only add
    // noise; the parser's message shows why it failed.
    ASSERT_EQ(p.action, Action::kRun) << p.text;
    ASSERT_TRUE(p.options.link.has_value());
    EXPECT_EQ(p.options.link->path, "/tmp/l.sock");
    EXPECT_FALSE(p.options.spawn);
    EXPECT_EQ(p.options.commit, "abcd1234");
    EXPECT_EQ(p.options.command, "monitor");
    // The global parser passes the command's arguments on as they are, without looking at what
    // --open means.
    EXPECT_EQ(p.options.command_args, (std::vector<std::string>{"--open", "4"}));
    // The help names a default board control beside the link socket, but parsing does not fill it
    // in: the field stays empty unless --board is given.
    EXPECT_FALSE(p.options.board.has_value());
    EXPECT_FALSE(p.options.no_reset);
  }
  {
    SCOPED_TRACE("link with its board control, or without a reset");
    std::vector<std::string> board = {"--link", "tcp:127.0.0.1:7000", "--board", "tcp:127.0.0.1:7001", "monitor"};
    auto p = parse_tool_options(board);
    ASSERT_EQ(p.action, Action::kRun) << p.text;
    ASSERT_TRUE(p.options.board.has_value());
    // The two ports differ, so a mix-up of link and board would show.
    EXPECT_EQ(p.options.board->port, 7001);
    std::vector<std::string> attach = {"--link", "unix:/tmp/l.sock", "--no-reset", "monitor"};
    auto q = parse_tool_options(attach);
    ASSERT_EQ(q.action, Action::kRun) << q.text;
    EXPECT_TRUE(q.options.no_reset);
  }
  {
    SCOPED_TRACE("spawn with sim options ending at the command");
    // No closing "--" here: "monitor" ends the simulator's options because it is a command, while
    // "real" is not and stays with them.
    std::vector<std::string> args = {"--spawn", "--state-dir", "/s", "--sim-log", "/l", "--",
                                     "--clock", "real", "monitor"};
    auto p = parse_tool_options(args);
    ASSERT_EQ(p.action, Action::kRun) << p.text;
    EXPECT_TRUE(p.options.spawn);
    EXPECT_EQ(p.options.state_dir, "/s");
    EXPECT_EQ(p.options.sim_log, "/l");
    EXPECT_EQ(p.options.sim_args, (std::vector<std::string>{"--clock", "real"}));
    EXPECT_EQ(p.options.command, "monitor");
    // Unset rather than empty, so the caller can tell that no control string was asked for.
    EXPECT_FALSE(p.options.commit.has_value());
  }
  {
    SCOPED_TRACE("spawn with sim options ending at a closing --");
    // The same word --commit would go to the simulator inside the two dashes; after the closing
    // one it is velkor-host's own.
    std::vector<std::string> closed = {"--spawn", "--", "--x", "1", "--", "--commit", "00000000", "monitor"};
    auto q = parse_tool_options(closed);
    ASSERT_EQ(q.action, Action::kRun) << q.text;
    EXPECT_EQ(q.options.sim_args, (std::vector<std::string>{"--x", "1"}));
    EXPECT_EQ(q.options.commit, "00000000");
  }
  {
    SCOPED_TRACE("command help without a device");
    std::vector<std::string> args = {"monitor", "--help"};
    auto p = parse_tool_options(args);
    // kRun, not kHelp: a --help after the command is left to the command's parser, and here it
    // only excuses the missing device.
    ASSERT_EQ(p.action, Action::kRun) << p.text;
    EXPECT_EQ(parse_monitor_options(p.options.command_args).action, Parsed<MonitorOptions>::Action::kHelp);
  }
}

TEST(ToolOptions, HelpWinsWhereverItStandsBeforeTheCommand) {
  // The lone --help and -h have neither command nor device, which shows that help returns before
  // those checks.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--link", "unix:/x", "--help", "monitor"},
                                        {"-h"}}) {
    auto p = parse_tool_options(args);
    EXPECT_EQ(p.action, Action::kHelp);
    EXPECT_NE(p.text.find("usage: velkor-host"), std::string::npos);
  }
}

TEST(ToolOptions, RefusesBadCommandLinesWithAReason) {
  struct Row {
    std::vector<std::string> args;
    // A fragment of the message, not all of it. The "--board: " row checks only the prefix and
    // leaves the endpoint parser's wording open.
    const char* reason;
  };
  // Some rows break more than one rule and so fix which is reported: "--spawn --state-dir" lacks a
  // value and a command, and the value comes first. The 41-character hash is one over the limit.
  const Row rows[] = {
      {{"--bogus", "monitor"}, "unknown option '--bogus'"},
      {{"--link", "unix:/x"}, "no command given"},
      {{}, "no command given"},
      {{"--link", "unix:/x", "frobnicate"}, "unknown command 'frobnicate'"},
      {{"monitor"}, "say where the device is: --link ENDPOINT or --spawn"},
      {{"--link"}, "--link needs an endpoint"},
      {{"--link", "tcp:192.168.1.2:7000", "monitor"}, "only loopback addresses are allowed for tcp"},
      {{"--link", "/tmp/sock", "monitor"}, "write unix:PATH or tcp:127.0.0.1:PORT"},
      {{"--link", "unix:/a", "--link", "unix:/b", "monitor"}, "--link given twice"},
      {{"--link", "unix:/a", "--spawn", "monitor"}, "--link and --spawn exclude each other"},
      {{"--link", "unix:/a", "--state-dir", "/s", "monitor"}, "--state-dir goes with --spawn"},
      {{"--link", "unix:/a", "--sim-log", "/l", "monitor"}, "--sim-log goes with --spawn"},
      {{"--link", "unix:/a", "--", "--x", "--", "monitor"}, "-- goes with --spawn"},
      {{"--spawn", "--state-dir"}, "--state-dir needs a value"},
      {{"--spawn", "--commit", "", "monitor"}, "--commit needs a value"},
      {{"--spawn", "--commit", "has space", "monitor"}, "--commit takes the commit hash"},
      {{"--spawn", "--commit", std::string(41, 'a'), "monitor"}, "--commit takes the commit hash"},
      {{"--spawn", "--no-reset", "monitor"}, "--no-reset goes with --link"},
      {{"--spawn", "--board", "unix:/b", "monitor"}, "--board goes with --link"},
      {{"--link", "unix:/a", "--board", "unix:/b", "--no-reset", "monitor"}, "--board and --no-reset exclude each other"},
      {{"--link", "unix:/a", "--board", "/b", "monitor"}, "--board: "},
  };
  for (const Row& row : rows) {
    std::string label;
    // Labelled by the arguments, because several rows share a reason.
    for (const auto& a : row.args) label += a + " ";
    SCOPED_TRACE(label);
    auto p = parse_tool_options(row.args);
    EXPECT_EQ(p.action, Action::kError);
    EXPECT_NE(p.text.find(row.reason), std::string::npos) << p.text;
  }
}

TEST(MonitorOptions, OpenTakesChannelNumbersAndNames) {
  // Mixes numbers, a name as the help writes it and "input" in lower case, so names match without
  // regard to case. The second --open adds to the first list instead of replacing it.
  std::vector<std::string> args = {"--open", "4,Matter,input", "--open", "10"};
  auto p = parse_monitor_options(args);
  ASSERT_EQ(p.action, Parsed<MonitorOptions>::Action::kRun) << p.text;
  EXPECT_EQ(p.options.open, (std::vector{Channel::kCli, Channel::kMatter, Channel::kInput, Channel::kDebug}));
}

TEST(MonitorOptions, PcapTakesAFileOrStandardOutput) {
  for (const char* target : {"/tmp/link.pcap", "-"}) {
    std::vector<std::string> args = {"--pcap", target, "--open", "Cli"};
    auto p = parse_monitor_options(args);
    ASSERT_EQ(p.action, Parsed<MonitorOptions>::Action::kRun) << p.text;
    EXPECT_EQ(p.options.pcap, std::optional<std::string>(target));
    EXPECT_EQ(p.options.open, (std::vector{Channel::kCli}));
  }
  // Without --pcap the field stays unset, so no capture is asked for.
  EXPECT_FALSE(parse_monitor_options(std::vector<std::string>{}).options.pcap);
}

TEST(MonitorOptions, RefusesWhatIsNotAChannel) {
  struct Row {
    std::vector<std::string> args;
    const char* reason;
  };
  // 11 is one above the highest channel number. The empty items stand in the middle and at the end
  // of a list, and "wifi-data" shows that ignoring case does not extend to ignoring a dash in
  // WifiData.
  const Row rows[] = {
      {{"--open"}, "--open needs a list of channels"},
      {{"--open", "11"}, "'11' is not a channel"},
      {{"--open", "4,,5"}, "'' is not a channel"},
      {{"--open", "4,"}, "'' is not a channel"},
      {{"--open", "wifi-data"}, "'wifi-data' is not a channel"},
      {{"--verbose"}, "unknown argument '--verbose'"},
      {{"--pcap"}, "--pcap needs a file"},
      {{"--pcap", ""}, "--pcap needs a file"},
      {{"--pcap", "a.pcap", "--pcap", "b.pcap"}, "--pcap given twice"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    auto p = parse_monitor_options(row.args);
    EXPECT_EQ(p.action, Parsed<MonitorOptions>::Action::kError);
    EXPECT_NE(p.text.find(row.reason), std::string::npos) << p.text;
  }
  // A valid --open before it does not keep --help from winning.
  auto help = parse_monitor_options(std::vector<std::string>{"--open", "4", "--help"});
  EXPECT_EQ(help.action, Parsed<MonitorOptions>::Action::kHelp);
  EXPECT_NE(help.text.find("--open CHANNEL"), std::string::npos);
}

}  // namespace
}  // namespace velkor::host::tool
