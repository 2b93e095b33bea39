// Link captures end to end: velkor-sim --capture and velkor-host monitor
// --pcap written during real sessions, and tshark (Debian's) reading them
// with tools/wireshark/velkor.lua. A test host drives the device over the
// socket: synchronisation, channel-ready, the command line's help, a light
// command, a frame on a channel nobody decodes, then a corrupt frame. Time
// limits only keep a broken build from hanging; nothing asserts a duration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "intercom_frame.h"
#include "link_capture.h"
#include "process_run.h"
#include "socket_link.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;
using velkor::host::Channel;
using velkor::host::LinkEngine;
using velkor::host::SocketLink;
using velkor::testing::read_file;
using velkor::testing::run_program;
using velkor::testing::TempDir;
using velkor::testing::ToolRun;
namespace capture = velkor::host::capture;

const std::string kDissector = std::string(VELKOR_SOURCE_DIR) + "/tools/wireshark/velkor.lua";

// tshark with the dissector over `pcap`, one line per packet with the given
// fields separated by '|'; an optional display filter.
std::vector<std::vector<std::string>> tshark_fields(const std::string& pcap, const std::vector<std::string>& fields,
                                                    const std::string& filter = "") {
  std::vector<std::string> args = {"-X", "lua_script:" + kDissector, "-r", pcap, "-T", "fields", "-E", "separator=|"};
  for (const auto& f : fields) {
    args.push_back("-e");
    args.push_back(f);
  }
  if (!filter.empty()) {
    args.push_back("-Y");
    args.push_back(filter);
  }
  ToolRun r = run_program("/usr/bin/tshark", args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Lua"), std::string::npos) << "the dissector loads cleanly: " << r.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    size_t start = 0;
    while (true) {
      size_t bar = line.find('|', start);
      row.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

std::string tshark_verbose(const std::string& pcap, const std::string& filter) {
  ToolRun r = run_program("/usr/bin/tshark", {"-X", "lua_script:" + kDissector, "-r", pcap, "-V", "-Y", filter});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

bool wait_for_file(const std::string& path, const std::string& containing = "") {
  for (int i = 0; i < 600; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (containing.empty() || read_file(path).find(containing) != std::string::npos))
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// velkor-sim as a child with its sockets and capture in `dir`.
struct Simulator {
  explicit Simulator(const std::string& dir) {
    pid = fork();
    if (pid == 0) {
      int log = open((dir + "/sim.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 2);
      execl(VELKOR_SIM, VELKOR_SIM, "--state-dir", (dir + "/state").c_str(), "--link",
            ("unix:" + dir + "/link.sock").c_str(), "--board", ("unix:" + dir + "/board.sock").c_str(),
            "--wait-for-host", "--capture", (dir + "/sim.pcap").c_str(), "--log", (dir + "/sim.log").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Stops it the way a person does (SIGTERM) and returns its exit status.
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Simulator() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
};

std::vector<uint8_t> cli_record(uint8_t type, std::string_view text = {}) {
  std::vector<uint8_t> r = {uint8_t(type << 6 | text.size())};
  r.insert(r.end(), text.begin(), text.end());
  return r;
}

TEST(CaptureEndToEnd, SimulatorCaptureOfAShortSessionDecodesInTshark) {
  TempDir dir;
  Simulator sim(dir.path);
  ASSERT_TRUE(wait_for_file(dir.path + "/link.sock")) << read_file(dir.path + "/sim.err");
  auto endpoint = velkor::host::parse_endpoint("unix:" + dir.path + "/link.sock");
  ASSERT_TRUE(endpoint.endpoint);
  auto connection = velkor::host::connect_endpoint(*endpoint.endpoint);
  ASSERT_TRUE(connection.socket.valid()) << connection.error;
  int raw = dup(connection.socket.get());  // for the corrupt frame, written past the engine

  // The test host keeps its own capture of the same session, as monitor --pcap does.
  int host_fd = open((dir.path + "/host.pcap").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  capture::PcapWriter host_writer(host_fd);
  ASSERT_TRUE(host_writer.write_header());
  const std::string control = version_get_githash(nullptr);
  capture::LinkCapture host_capture(host_writer, control);
  uint64_t host_clock = 0;

  std::string cli_output;
  LinkEngine::Handlers handlers;
  handlers.receive = [&](Channel c, std::span<const uint8_t> p) {
    if (c == Channel::kCli && !p.empty()) cli_output.append(p.begin() + 1, p.end());
  };
  handlers.wire = [&](bool sent, std::span<const uint8_t> b) {
    host_capture.on_bytes(sent ? capture::Direction::kHostToDevice : capture::Direction::kDeviceToHost, b,
                          ++host_clock);
  };
  LinkEngine::Options options{control};
  options.boot_allowance = 30s;
  SocketLink link(std::move(connection.socket), options, handlers);
  auto run = [&](const std::function<bool()>& done) {
    return link.run_until(done, 60s) == SocketLink::Outcome::kDone;
  };
  LinkEngine& engine = link.engine();
  engine.open_channel(Channel::kCli);
  engine.open_channel(Channel::kStatusLights);
  ASSERT_TRUE(run([&] { return engine.device_ready(Channel::kCli) && engine.device_ready(Channel::kStatusLights); }));
  ASSERT_TRUE(engine.send(Channel::kCli, cli_record(0)));  // Spawn
  ASSERT_TRUE(run([&] { return cli_output.find("917>") != std::string::npos; })) << cli_output;
  cli_output.clear();
  ASSERT_TRUE(engine.send(Channel::kCli, cli_record(2, "help\r")));
  ASSERT_TRUE(run([&] { return cli_output.find("free_blocks") != std::string::npos; })) << cli_output;
  const std::vector<uint8_t> red = {0, 1, 0x00, 0x00, 0xFF, 0xFF};  // RunPreset StaticColor, b g r a
  ASSERT_TRUE(engine.send(Channel::kStatusLights, red));
  const std::vector<uint8_t> opaque = {0xDE, 0xAD, 0xBE, 0xEF};  // a channel no service here decodes
  ASSERT_TRUE(engine.send(Channel::kSlInfo, opaque));
  ASSERT_TRUE(run([&] { return !engine.has_output(); }));

  IntercomFrame corrupt{};
  intercom_build_frame(&corrupt, IntercomChannelIdCli, "\x82zz", 3);
  corrupt.check ^= 0x5A5A;
  ASSERT_EQ(write(raw, &corrupt, sizeof corrupt), ssize_t(sizeof corrupt));
  host_capture.on_bytes(capture::Direction::kHostToDevice,
                        {reinterpret_cast<const uint8_t*>(&corrupt), sizeof corrupt}, ++host_clock);
  EXPECT_TRUE(wait_for_file(dir.path + "/sim.log", "Corrupt frame received")) << read_file(dir.path + "/sim.log");
  link.close();
  close(raw);
  EXPECT_EQ(sim.stop(), 0) << read_file(dir.path + "/sim.err");
  close(host_fd);

  for (const std::string& pcap : {dir.path + "/sim.pcap", dir.path + "/host.pcap"}) {
    SCOPED_TRACE(pcap);
    auto rows = tshark_fields(pcap, {"frame.number", "velkor.direction", "velkor.kind", "velkor.channel_name",
                                     "velkor.check.valid", "velkor.cli.text", "_ws.col.Info"});
    ASSERT_FALSE(rows.empty());
    std::map<std::string, int> kinds;
    std::string host_text, device_text, infos;
    for (const auto& r : rows) {
      kinds[r[2]]++;
      infos += r[6] + "\n";
      if (r[2] != "0") continue;
      EXPECT_FALSE(r[3].empty()) << "frame " << r[0] << " has a channel name";
      (r[1] == "0" ? host_text : device_text) += r[5];
    }
    EXPECT_EQ(kinds["1"] >= 2, true) << "handshake packets both ways";
    EXPECT_GE(kinds["0"], 10) << infos;
    EXPECT_NE(host_text.find("help\\r"), std::string::npos) << host_text;
    EXPECT_NE(device_text.find("free_blocks"), std::string::npos) << device_text;
    EXPECT_NE(device_text.find("917>"), std::string::npos) << device_text;
    for (const char* expected : {"H→D Meta ChannelReady Cli", "D→H Meta ChannelReady Cli", "D→H Meta Heartbeat",
                                 "H→D Cli Spawn", "H→D StatusLights RunPreset StaticColor #FF0000",
                                 "H→D SlInfo 4 bytes", "H→D Cli CORRUPT frame"})
      EXPECT_NE(infos.find(expected), std::string::npos) << expected << " in\n" << infos;

    // Exactly one frame is flagged, as an expert error, and it is the corrupt one.
    auto flagged = tshark_fields(pcap, {"frame.number", "velkor.direction", "velkor.check.valid"}, "velkor.check.bad");
    ASSERT_EQ(flagged.size(), 1u) << infos;
    EXPECT_EQ(flagged[0][1], "0");
    EXPECT_EQ(flagged[0][2], "0");
    std::string verbose = tshark_verbose(pcap, "velkor.check.bad");
    EXPECT_NE(verbose.find("Expert Info (Error/Checksum): Corrupt frame: check"), std::string::npos) << verbose;

    // What nobody decodes is raw bytes and nothing else.
    auto opaque_rows = tshark_fields(pcap,
                                     {"velkor.raw", "velkor.cli.type", "velkor.lights.id", "velkor.input.device",
                                      "velkor.meta.type", "velkor.hidden", "eth.type"},
                                     "velkor.channel == 9");
    ASSERT_EQ(opaque_rows.size(), 1u);
    EXPECT_EQ(opaque_rows[0][0], "deadbeef");
    for (size_t i = 1; i < opaque_rows[0].size(); ++i) EXPECT_EQ(opaque_rows[0][i], "") << "field " << i;
  }
}

// An ARP request and an ICMP echo request as a host on the Wi-Fi network
// would send them, 42 and 98 bytes without FCS.
std::vector<uint8_t> arp_request() {
  return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06,  // Ethernet
          0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,                                      // ARP request
          0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 192,  168,  1,    10,                            // sender
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 192,  168,  1,    1};                            // target
}

std::vector<uint8_t> icmp_echo() {
  std::vector<uint8_t> f = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00,
                            0x45, 0x00, 0x00, 84,   0x12, 0x34, 0x40, 0x00, 64,   1,    0x00, 0x00,
                            192,  168,  1,    10,   192,  168,  1,    1,    8,    0,    0x00, 0x00,
                            0x00, 0x01, 0x00, 0x01};
  f.resize(14 + 84, 0xA5);
  // IPv4 header checksum, so tshark has nothing to complain about.
  uint32_t sum = 0;
  for (size_t i = 14; i < 34; i += 2) sum += uint32_t(f[i] << 8 | f[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  f[24] = uint8_t(~sum >> 8);
  f[25] = uint8_t(~sum);
  return f;
}

TEST(CaptureEndToEnd, EthernetFramesOnChannelTwoDecodeAsEthernetArpAndIpv4) {
  TempDir dir;
  const std::string pcap = dir.path + "/eth.pcap";
  int fd = open(pcap.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  capture::PcapWriter writer(fd);
  ASSERT_TRUE(writer.write_header());
  capture::LinkCapture cap(writer, "1a2b3c4d");
  cap.on_bytes(capture::Direction::kDeviceToHost, std::vector<uint8_t>{'1', 'a', '2', 'b', '3', 'c', '4', 'd'}, 1);
  uint64_t t = 2;
  for (const auto& eth : {arp_request(), icmp_echo()}) {
    IntercomFrame f{};
    intercom_build_frame(&f, IntercomChannelIdWifiData, eth.data(), eth.size());
    cap.on_bytes(capture::Direction::kDeviceToHost, {reinterpret_cast<const uint8_t*>(&f), sizeof f}, t++);
  }
  close(fd);
  auto rows = tshark_fields(pcap, {"frame.protocols", "velkor.channel_name", "arp.dst.proto_ipv4", "ip.dst", "_ws.col.Info"},
                            "velkor.kind == 0");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "velkor:eth:ethertype:arp");
  EXPECT_EQ(rows[0][1], "WifiData");
  EXPECT_EQ(rows[0][2], "192.168.1.1");
  EXPECT_NE(rows[0][4].find("Who has 192.168.1.1?"), std::string::npos) << rows[0][4];
  EXPECT_EQ(rows[1][0], "velkor:eth:ethertype:ip:icmp:data");
  EXPECT_EQ(rows[1][3], "192.168.1.1");
  EXPECT_NE(rows[1][4].find("Echo (ping) request"), std::string::npos) << rows[1][4];
}

// Every record the dissector knows, one frame each, as the Info column and
// the record's own fields show them.
TEST(CaptureEndToEnd, KnownRecordsDecodeToTheirFields) {
  struct Row {
    capture::Direction direction;
    uint8_t channel;
    std::vector<uint8_t> payload;
    const char* info;
    const char* fields;  // the non-empty record fields, joined by spaces
  };
  using capture::Direction;
  const Direction h2d = Direction::kHostToDevice, d2h = Direction::kDeviceToHost;
  const std::vector<Row> rows = {
      {d2h, 0, {0, 0x5A, 0, 0}, "D→H Input Button Ok Press", "0 0 0"},
      {d2h, 0, {0, 0x5A, 2, 1}, "D→H Input Button Start Release", "0 2 1"},
      {d2h, 0, {1, 0x5A, 3, 0x77}, "D→H Input Switch Apps", "1 3"},
      {d2h, 0, {2, 0x5A, 0xFD, 0xFF}, "D→H Input Encoder -3", "2 -3"},
      {h2d, 3, {0, 4, 0x00, 0xFF, 0x00, 0xFF}, "H→D StatusLights RunPreset Blink #00FF00", "0 4 0 255 0 255"},
      {h2d, 3, {1, 40, 0, 0, 0, 0}, "H→D StatusLights SetBrightness 40%", "1 40"},
      {h2d, 4, {0x00}, "H→D Cli Spawn", "0 0"},
      {d2h, 4, {0x40}, "D→H Cli Disconnect", "1 0"},
      {d2h, 4, {0x86, 0x1B, '[', '2', 'J', '\r', '\n'}, "D→H Cli Data \"\\e[2J\\r\\n\"", "2 6 \\e[2J\\r\\n"},
      {h2d, 11, {0, 8}, "H→D Meta ChannelReady Matter", "0 8"},
      {d2h, 11, {1, 0}, "D→H Meta Heartbeat", "1"},
      {h2d, 1, {1, 2, 3}, "H→D Wifi 3 bytes", ""},
  };
  TempDir dir;
  const std::string pcap = dir.path + "/known.pcap";
  int fd = open(pcap.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  capture::PcapWriter writer(fd);
  ASSERT_TRUE(writer.write_header());
  capture::LinkCapture cap(writer, "");
  // Channel 1's bytes are overwritten as a secret would be: the frame is then
  // judged by the capturing side's verdict, not flagged as corrupt.
  cap.set_redactor([](capture::Direction, std::span<uint8_t> frame) {
    if (frame[0] != 1) return false;
    std::fill(frame.begin() + 3, frame.begin() + 6, uint8_t(0x2A));
    return true;
  });
  uint64_t t = 1;
  for (const Row& row : rows) {
    IntercomFrame f{};
    intercom_build_frame(&f, IntercomChannelId(row.channel), row.payload.data(), row.payload.size());
    cap.on_bytes(row.direction, {reinterpret_cast<const uint8_t*>(&f), sizeof f}, t++);
  }
  close(fd);
  const std::vector<std::string> fields = {"velkor.input.device", "velkor.input.button", "velkor.input.action",
                                           "velkor.input.switch", "velkor.input.encoder_delta", "velkor.lights.id",
                                           "velkor.lights.preset", "velkor.lights.brightness", "velkor.lights.blue",
                                           "velkor.lights.green", "velkor.lights.red", "velkor.lights.alpha",
                                           "velkor.cli.type", "velkor.cli.length", "velkor.cli.text",
                                           "velkor.meta.type", "velkor.meta.channel", "_ws.col.Info",
                                           "_ws.expert.message"};
  auto out = tshark_fields(pcap, fields);
  ASSERT_EQ(out.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].info);
    std::string joined;
    for (size_t f = 0; f + 2 < fields.size(); ++f) {
      if (out[i][f].empty()) continue;
      joined += (joined.empty() ? "" : " ") + out[i][f];
    }
    EXPECT_EQ(out[i][fields.size() - 2], rows[i].info);
    EXPECT_EQ(joined, rows[i].fields);
    EXPECT_EQ(out[i][fields.size() - 1], "") << "no expert info on a well-formed record";
  }
}

// Records that do not match their channel's layout, frames a conforming
// peer cannot send, and packets of a kind the dissector does not know: each
// is raw bytes with a warning (a size above 1019 is a corrupt frame), and
// no record field is decoded from it.
TEST(CaptureEndToEnd, WhatDoesNotMatchItsChannelIsRawBytesWithAWarning) {
  struct Row {
    const char* label;
    uint8_t channel;
    std::vector<uint8_t> payload;
    const char* why;  // in the Info column
  };
  const std::vector<Row> rows = {
      {"empty command-line record", 4, {}, "no status byte"},
      {"command-line type 3", 4, {0xC0}, "type 3"},
      {"command-line length not the size", 4, {0x83, 'a'}, "size is not 1 + length"},
      {"Spawn with a payload", 4, {0x01, 'x'}, "Spawn or Disconnect with a payload"},
      {"Data without text", 4, {0x80}, "Data without text"},
      {"light command of 5 bytes", 3, {0, 1, 2, 3, 4}, "a status-light command is 6 bytes"},
      {"light preset 6", 3, {0, 6, 0, 0, 0, 0}, "preset 6 above 5"},
      {"brightness 101", 3, {1, 101, 0, 0, 0, 0}, "brightness 101 above 100"},
      {"light command id 2", 3, {2, 0, 0, 0, 0, 0}, "command id 2"},
      {"input event of 3 bytes", 0, {0, 0, 0}, "an input event is 4 bytes"},
      {"input device 3", 0, {3, 0, 0, 0}, "unknown device 3"},
      {"meta frame of 3 bytes", 11, {1, 0, 0}, "a meta frame is 2 bytes"},
      {"meta type 2", 11, {2, 0}, "meta type 2"},
      {"ChannelReady for channel 11", 11, {0, 11}, "channel 11 above 10"},
      {"channel 12", 12, {1, 2}, "channel 12 above 11"},
  };
  TempDir dir;
  const std::string pcap = dir.path + "/odd.pcap";
  int fd = open(pcap.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  capture::PcapWriter writer(fd);
  ASSERT_TRUE(writer.write_header());
  capture::LinkCapture cap(writer, "");  // framed from the first byte
  uint64_t t = 1;
  for (const Row& row : rows) {
    IntercomFrame f{};
    intercom_build_frame(&f, IntercomChannelId(row.channel), row.payload.data(), row.payload.size());
    cap.on_bytes(capture::Direction::kHostToDevice, {reinterpret_cast<const uint8_t*>(&f), sizeof f}, t++);
  }
  IntercomFrame oversized{};
  oversized.channel_id = 4;
  oversized.data_size = 1020;
  oversized.check = intercom_frame_get_checksum(&oversized);
  cap.on_bytes(capture::Direction::kHostToDevice, {reinterpret_cast<const uint8_t*>(&oversized), sizeof oversized}, t++);
  ASSERT_TRUE(writer.write_packet(t++, std::vector<uint8_t>{1, 0, 7, 0, 0, 0, 0, 0, 0xAB}));  // kind 7
  ASSERT_TRUE(writer.write_packet(t++, std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0xCD}));  // version 2
  close(fd);

  auto out = tshark_fields(pcap, {"velkor.raw", "velkor.cli.type", "velkor.lights.id", "velkor.input.device",
                                  "velkor.meta.type", "velkor.meta.channel", "_ws.expert.message", "_ws.col.Info"});
  ASSERT_EQ(out.size(), rows.size() + 3);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    const auto& r = out[i];
    std::string hex;
    for (uint8_t b : rows[i].payload) {
      char h[3];
      snprintf(h, sizeof h, "%02x", b);
      hex += h;
    }
    EXPECT_EQ(r[0], hex);
    for (size_t f = 1; f <= 5; ++f) EXPECT_EQ(r[f], "") << "field " << f << " decoded";
    EXPECT_NE(r[6].find("Not a record of this channel"), std::string::npos) << r[6];
    EXPECT_NE(r[7].find(std::string("malformed record (") + rows[i].why + ")"), std::string::npos) << r[7];
  }
  const auto& big = out[rows.size()];
  EXPECT_NE(big[6].find("Corrupt frame: data size above 1019"), std::string::npos) << big[6];
  EXPECT_NE(big[7].find("CORRUPT frame (size 1020"), std::string::npos) << big[7];
  EXPECT_EQ(out[rows.size() + 1][0], "ab");
  EXPECT_NE(out[rows.size() + 1][7].find("unknown packet kind 7"), std::string::npos);
  EXPECT_EQ(out[rows.size() + 2][0], "cd");
  EXPECT_NE(out[rows.size() + 2][7].find("unknown pseudo-header version 2"), std::string::npos);
}

// A board reset re-executes the simulator in the same process: its capture
// goes on in the same file after a note. A new simulator starts afresh.
TEST(CaptureEndToEnd, SameProcessAfterExecAppendsANewSimulatorStartsAfresh) {
  TempDir dir;
  const std::string pcap = dir.path + "/sim.pcap";
  auto sim = [&](bool as_reexec) {
    // exec keeps the shell's pid, as the simulator's own re-execution does.
    std::string cmd = std::string(as_reexec ? "VELKOR_SIM_CAPTURE=$$:'" + pcap + "'; export VELKOR_SIM_CAPTURE; " : "") +
                      "exec '" + VELKOR_SIM + "' --state-dir '" + dir.path + "/state' --link 'unix:" + dir.path +
                      "/link.sock' --board 'unix:" + dir.path + "/board.sock' --clock virtual --run-for 50 " +
                      "--log /dev/null --capture '" + pcap + "'";
    ToolRun r = run_program("/bin/sh", {"-c", cmd});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  auto notes = [&] {
    std::string all;
    for (const auto& row : tshark_fields(pcap, {"velkor.note"})) all += row[0] + "\n";
    return all;
  };
  sim(false);
  EXPECT_EQ(notes(), "velkor-sim power-on\n");
  sim(true);
  EXPECT_EQ(notes(), "velkor-sim power-on\nvelkor-sim power-on after a reset; simulated time starts again at 0\n");
  sim(false);
  EXPECT_EQ(notes(), "velkor-sim power-on\n");
}

// velkor-host monitor --pcap - piped into a live tshark, while velkor-sim
// captures the same link: both see the device's frames byte for byte alike.
TEST(CaptureEndToEnd, MonitorPipesALiveCaptureIntoTsharkAndAgreesWithTheSimulator) {
  TempDir dir;
  const std::string script = std::string("'") + VELKOR_HOST + "' --spawn --sim '" + VELKOR_SIM + "' --sim-log '" +
                             dir.path + "/sim.log' -- --capture '" + dir.path + "/sim.pcap' -- monitor --open Cli " +
                             "--pcap - 2>'" + dir.path + "/monitor.err' | /usr/bin/tshark -X lua_script:'" +
                             kDissector + "' -i - -a duration:12 -w '" + dir.path + "/live.pcap' 2>/dev/null";
  ToolRun r = run_program("/bin/sh", {"-c", script});
  ASSERT_EQ(r.status, 0) << read_file(dir.path + "/monitor.err");
  // tshark ended after 12 s, long after every channel was announced (their
  // number grows with the services); the monitor noticed its reader go when
  // it next wrote (its next heartbeat at the latest) and stopped the
  // simulator.
  EXPECT_NE(read_file(dir.path + "/monitor.err").find("capture stopped"), std::string::npos)
      << read_file(dir.path + "/monitor.err");

  auto live = tshark_fields(dir.path + "/live.pcap", {"velkor.direction", "velkor.kind", "velkor.sequence", "velkor.frame"},
                            "velkor.kind == 0 && velkor.direction == 1");
  auto sim = tshark_fields(dir.path + "/sim.pcap", {"velkor.direction", "velkor.kind", "velkor.sequence", "velkor.frame"},
                           "velkor.kind == 0 && velkor.direction == 1");
  ASSERT_GE(live.size(), 3u) << "heartbeat and channel-ready frames from the device\n"
                             << read_file(dir.path + "/monitor.err");
  ASSERT_GE(sim.size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE("device frame " + std::to_string(i));
    EXPECT_EQ(live[i][2], std::to_string(i));
    EXPECT_EQ(live[i], sim[i]);
  }
  auto infos = tshark_fields(dir.path + "/live.pcap", {"_ws.col.Info"});
  std::string all;
  for (const auto& row : infos) all += row[0] + "\n";
  EXPECT_NE(all.find("Note: velkor-host monitor, commit"), std::string::npos) << all;
  EXPECT_NE(all.find("D→H Meta ChannelReady Cli"), std::string::npos) << all;
  EXPECT_NE(all.find("H→D Meta ChannelReady Cli"), std::string::npos) << all;
}

}  // namespace
