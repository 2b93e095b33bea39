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

// Passed to tshark with -X lua_script on each run, so the script from the source tree is used
// without being installed as a plugin.
const std::string kDissector = std::string(VELKOR_SOURCE_DIR) + "/tools/wireshark/velkor.lua";

// tshark with the dissector over `pcap`, one line per packet with the given
// fields separated by '|'; an optional display filter.
std::vector<std::vector<std::string>> tshark_fields(const std::string& pcap, const std::vector<std::string>& fields,
                                                    const std::string& filter = "") {
  // The separator is '|' because tshark joins repeated values of one field with commas, as in
  // "velkor-lab,velkor-home", and Info texts contain commas as well.
  std::vector<std::string> args = {"-X", "lua_script:" + kDissector, "-r", pcap, "-T", "fields", "-E", "separator=|"};
  for (const auto& f : fields) {
    args.push_back("-e");
    args.push_back(f);
  }
  // Without a filter tshark prints a line for each packet, handshake packets and notes included,
  // so callers that count frames pass one or expect those rows.
  if (!filter.empty()) {
    args.push_back("-Y");
    args.push_back(filter);
  }
  ToolRun r = run_program("/usr/bin/tshark", args);
  EXPECT_EQ(r.status, 0) << r.err;
  // The exit status is not relied on alone: any mention of Lua on stderr fails the test too, so a
  // script problem shows up here rather than as puzzling empty fields later.
  EXPECT_EQ(r.err.find("Lua"), std::string::npos) << "the dissector loads cleanly: " << r.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(r.out);
  std::string line;
  // A packet whose fields are all absent still prints a line, and an empty line still gives a row,
  // so the number of rows equals the number of packets shown.
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    size_t start = 0;
    // Splits by hand so that empty cells keep their place: "1||3" gives "1", "" and "3", and a
    // trailing '|' gives a last empty cell. The loop ends after the piece that has no '|' behind
    // it.
    while (true) {
      size_t bar = line.find('|', start);
      row.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    // Makes each row exactly as wide as the field list, so callers may index by field position
    // without checking the length.
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

// The full packet tree (-V) of the packets matching `filter`. It shows texts in the form a person
// reads them, such as an expert item with its severity and group, which the single fields do not
// give in one piece.
std::string tshark_verbose(const std::string& pcap, const std::string& filter) {
  ToolRun r = run_program("/usr/bin/tshark", {"-X", "lua_script:" + kDissector, "-r", pcap, "-V", "-Y", filter});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Polls 600 times at 100 ms, so it gives up after about a minute. With no `containing` the path
// only has to exist, which suits a socket; otherwise the whole file is read again on each round,
// so a half-written line is simply met again on the next one.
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
  // Returns as soon as the child is forked, before the simulator has opened anything, so callers
  // must wait for link.sock before they connect. The child's stderr goes to sim.err, which the
  // failure messages print.
  explicit Simulator(const std::string& dir) {
    pid = fork();
    if (pid == 0) {
      int log = open((dir + "/sim.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 2);
      execl(VELKOR_SIM, VELKOR_SIM, "--state-dir", (dir + "/state").c_str(), "--link",
            ("unix:" + dir + "/link.sock").c_str(), "--board", ("unix:" + dir + "/board.sock").c_str(),
            "--wait-for-host", "--capture", (dir + "/sim.pcap").c_str(), "--log", (dir + "/sim.log").c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl() fails. _exit() keeps the child from running the parent's exit
      // handlers and from flushing its copied stdio buffers a second time.
      _exit(127);
    }
  }
  // Stops it the way a person does (SIGTERM) and returns its exit status.
  int stop() {
    // A second call, or a call after a failed fork, returns -1 without signalling anything. Death
    // by a signal is reported as 128 plus its number, so SIGKILL gives 137 and cannot be mistaken
    // for a clean 0.
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Covers a test that leaves early through an ASSERT: the child is killed outright and reaped, so
  // neither a running simulator nor a zombie outlives the test. After stop() there is nothing left
  // to do.
  ~Simulator() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Positive only while there is a child to signal and reap. The checks for that matter, since
  // kill() with -1 would signal every process the user may signal.
  pid_t pid = -1;
};

// A command-line record: the type in the top two bits of the first byte, the text length in the
// low six, then the text. "help\r" as type 2 starts with 2 << 6 | 5 = 0x85. The text may be at
// most 63 bytes; a longer one would spill into the type bits.
std::vector<uint8_t> cli_record(uint8_t type, std::string_view text = {}) {
  std::vector<uint8_t> r = {uint8_t(type << 6 | text.size())};
  r.insert(r.end(), text.begin(), text.end());
  return r;
}

// Sent when joining the network and afterwards searched for in the raw bytes of both capture
// files, so both places must use this one constant.
constexpr const char* kPassphrase = "velkor-home-passphrase";  // the default world's

// Two lowercase digits per byte with nothing between them, the form in which tshark prints byte
// fields, so the results can be compared directly.
std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string hex;
  for (uint8_t b : bytes) {
    char h[3];
    snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  return hex;
}

// Declared here because the first test sends these frames while their definitions stand after it,
// next to the test that is about them.
std::vector<uint8_t> arp_request();
std::vector<uint8_t> icmp_echo();

// A record of `size` zero bytes with `parts` written at their offsets.
std::vector<uint8_t> record(size_t size, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> parts) {
  // The vector starts out as zeros, which also terminates any text shorter than its field. Nothing
  // checks the bounds: each part must end within `size`. Parts are written in the order given, so
  // a later one wins where two overlap.
  std::vector<uint8_t> r(size);
  for (const auto& [at, bytes] : parts) std::copy(bytes.begin(), bytes.end(), r.begin() + at);
  return r;
}
// The characters alone, without a terminator; inside a record() the zero filling supplies it.
std::vector<uint8_t> text(std::string_view t) { return {t.begin(), t.end()}; }
// Low byte first, as the multi-byte fields of the records are laid out: 513 becomes 01 02.
std::vector<uint8_t> le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Negative values go through a cast to uint32_t, so -51 dBm becomes CD FF FF FF.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Joins the pieces without padding, so a layout can be written down field by field in wire order.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// A channel-5 frame: the 14-byte header, then `data` (its size declared
// unless `declared` says otherwise).
std::vector<uint8_t> ble_frame(uint8_t result, uint8_t command, uint16_t service, uint32_t num, uint8_t source,
                               uint8_t type, const std::vector<uint8_t>& data, int64_t declared = -1) {
  // The offsets are result 0, command 1, service 2, num 4, source 8, type 9 and data size 10, so
  // data starts at 14. -1 stands for "use the real size"; a given size is written as it is, which
  // lets a row declare 4 bytes and carry none.
  return cat({{result, command}, le16(service), le32(num), {source, type},
              le32(declared < 0 ? uint32_t(data.size()) : uint32_t(declared)), data});
}
// One characteristic entry of a service pack.
std::vector<uint8_t> ble_entry(uint16_t index, uint8_t type, uint32_t seq, const std::vector<uint8_t>& value = {}) {
  // Nine bytes of entry header, then the value. A pack puts a four-byte entry count before its
  // entries, so one entry holding "hi" makes 4 + 9 + 2 = 15 bytes of data.
  return cat({le16(index), le16(uint16_t(value.size())), {type}, le32(seq), value});
}

// One real session is recorded twice, by the simulator and by this host, and the same expectations
// are then applied to both files. The order of the steps matters: the shell is spawned before
// commands are typed, key and certificate are stored before TLS asks for them, the corrupt frame
// goes last, and both recorders have finished before tshark reads.
TEST(CaptureEndToEnd, SimulatorCaptureOfAShortSessionDecodesInTshark) {
  TempDir dir;
  Simulator sim(dir.path);
  // The constructor does not wait for the child, so the socket's appearance is the sign that
  // connecting makes sense.
  ASSERT_TRUE(wait_for_file(dir.path + "/link.sock")) << read_file(dir.path + "/sim.err");
  auto endpoint = velkor::host::parse_endpoint("unix:" + dir.path + "/link.sock");
  ASSERT_TRUE(endpoint.endpoint);
  auto connection = velkor::host::connect_endpoint(*endpoint.endpoint);
  ASSERT_TRUE(connection.socket.valid()) << connection.error;
  // `link` takes over the socket further down, so a second descriptor for the same connection has
  // to be made before the move. It needs a close() of its own.
  int raw = dup(connection.socket.get());  // for the corrupt frame, written past the engine

  // The test host keeps its own capture of the same session, as monitor --pcap does.
  int host_fd = open((dir.path + "/host.pcap").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  capture::PcapWriter host_writer(host_fd);
  // The file header has to come before the first packet, or tshark cannot read the file.
  ASSERT_TRUE(host_writer.write_header());
  // Used in three places: the link options, the capture, which must recognise the handshake bytes
  // in the stream, and the check that the device reports this same commit as a property.
  const std::string control = version_get_githash(nullptr);
  capture::LinkCapture host_capture(host_writer, control);
  // A counter instead of a clock: each chunk gets the next number, so the timestamps rise strictly
  // and do not depend on how fast the session runs.
  uint64_t host_clock = 0;

  std::string cli_output;
  std::map<Channel, std::vector<std::vector<uint8_t>>> received;  // the other channels' records
  LinkEngine::Handlers handlers;
  handlers.receive = [&](Channel c, std::span<const uint8_t> p) {
    // The first byte of a command-line record holds type and length, so only what follows is
    // terminal text. The empty check keeps begin() + 1 within the range.
    if (c == Channel::kCli && !p.empty()) cli_output.append(p.begin() + 1, p.end());
    if (c != Channel::kCli) received[c].emplace_back(p.begin(), p.end());
  };
  // The first record received on `c` whose first byte is `type`.
  auto answer = [&](Channel c, uint8_t type) -> const std::vector<uint8_t>* {
    // The pointer leads into the vector held in `received`, so a later record on the same channel
    // may invalidate it. Because the first match wins, this works for one request of each type per
    // channel, which is how the session below uses it.
    for (const auto& r : received[c])
      if (!r.empty() && r[0] == type) return &r;
    return nullptr;
  };
  // Called with the raw bytes of both directions, handshake included, so the host's capture is fed
  // from the wire and not from decoded records.
  handlers.wire = [&](bool sent, std::span<const uint8_t> b) {
    host_capture.on_bytes(sent ? capture::Direction::kHostToDevice : capture::Direction::kDeviceToHost, b,
                          ++host_clock);
  };
  LinkEngine::Options options{control};
  options.boot_allowance = 30s;
  SocketLink link(std::move(connection.socket), options, handlers);
  // Drives the link until `done` holds. Only kDone counts as success, so running into the 60 s
  // limit and losing the connection both come back as false.
  auto run = [&](const std::function<bool()>& done) {
    return link.run_until(done, 60s) == SocketLink::Outcome::kDone;
  };
  LinkEngine& engine = link.engine();
  // Six channels are opened but the wait below covers four of them; nothing here depends on
  // WifiData or SlInfo being ready at this point.
  for (Channel c : {Channel::kCli, Channel::kStatusLights, Channel::kWifiControl, Channel::kWifiData,
                    Channel::kTlsCrypto, Channel::kSlInfo})
    engine.open_channel(c);
  ASSERT_TRUE(run([&] {
    return engine.device_ready(Channel::kCli) && engine.device_ready(Channel::kStatusLights) &&
           engine.device_ready(Channel::kWifiControl) && engine.device_ready(Channel::kTlsCrypto);
  }));
  // The shell must be spawned before it takes input; its prompt, awaited next, shows that it is
  // listening.
  ASSERT_TRUE(engine.send(Channel::kCli, cli_record(0)));  // Spawn
  ASSERT_TRUE(run([&] { return cli_output.find("917>") != std::string::npos; })) << cli_output;
  // Cleared so that the next wait can only be satisfied by output that comes after this point.
  cli_output.clear();
  ASSERT_TRUE(engine.send(Channel::kCli, cli_record(2, "help\r")));
  // Waiting for a word from the help text, not just for any output, makes sure that the text
  // checked for in the captures has crossed the link.
  ASSERT_TRUE(run([&] { return cli_output.find("free_blocks") != std::string::npos; })) << cli_output;
  // The colour travels as blue, green, red, alpha, so 00 00 FF FF must appear in the Info column
  // as #FF0000. A dissector that mixed up the order would show blue.
  const std::vector<uint8_t> red = {0, 1, 0x00, 0x00, 0xFF, 0xFF};  // RunPreset StaticColor, b g r a
  ASSERT_TRUE(engine.send(Channel::kStatusLights, red));
  // Comes back twice below: as "Debug 4 bytes" in the Info column and as the raw field "deadbeef".
  const std::vector<uint8_t> opaque = {0xDE, 0xAD, 0xBE, 0xEF};  // a channel no service here decodes
  ASSERT_TRUE(engine.send(Channel::kDebug, opaque));

  // The station: its MAC, a scan, a join with a passphrase; then an ARP
  // request of the host's onto the network.
  ASSERT_TRUE(engine.send(Channel::kWifiControl, record(100, {{0, {0}}})));
  // Each request waits for its own answer before the next is sent: 0 asks for the MAC, 1 scans, 2
  // joins. The answer repeats the request's type in its first byte, which is what answer() looks
  // for.
  ASSERT_TRUE(run([&] { return answer(Channel::kWifiControl, 0) != nullptr; }));
  ASSERT_TRUE(engine.send(Channel::kWifiControl, record(100, {{0, {1}}})));
  ASSERT_TRUE(run([&] { return answer(Channel::kWifiControl, 1) != nullptr; }));
  // In a Connect request the network name starts at offset 1, the passphrase at 35 and the
  // security mode sits in byte 99, the last one; mode 2 is shown as Wpa2.
  ASSERT_TRUE(engine.send(Channel::kWifiControl, record(100, {{0, {2}}, {1, text("velkor-home")},
                                                              {35, text(kPassphrase)}, {99, {2}}})));
  ASSERT_TRUE(run([&] { return answer(Channel::kWifiControl, 2) != nullptr; }));
  // Sent only after the join was answered. No reply is awaited, because the checks look at the two
  // frames on their way from the host.
  ASSERT_TRUE(engine.send(Channel::kWifiData, arp_request()));
  ASSERT_TRUE(engine.send(Channel::kWifiData, icmp_echo()));
  // TLS: a device key and certificate stored through the command line; the
  // certificate, then a signature with the key.
  cli_output.clear();
  ASSERT_TRUE(engine.send(Channel::kCli, cli_record(2, "crypto gen 0 8 11 1\r")));
  // The key has to be stored before a signature is requested with it, so the test waits for the
  // command line to confirm the write.
  ASSERT_TRUE(run([&] { return cli_output.find("Key 0:8:11 write SUCCESS") != std::string::npos; })) << cli_output;
  // The 5 is the number of bytes in the hex text after it. The same five bytes must come back in
  // the GetCertificate answer as "3003020105".
  ASSERT_TRUE(engine.send(Channel::kCli, cli_record(2, "crypto write 0 12 11 0 5 3003020105\r")));
  ASSERT_TRUE(run([&] { return cli_output.find("Key 0:12:11 write SUCCESS") != std::string::npos; })) << cli_output;
  // The id 7 at offset 2 is chosen by the host and returned in the answer, which is why both
  // directions show "#7". The 1 at offset 4 selects the Device key.
  ASSERT_TRUE(engine.send(Channel::kTlsCrypto, record(812, {{0, {0}}, {2, le16(7)}, {4, {1}}})));
  ASSERT_TRUE(run([&] { return answer(Channel::kTlsCrypto, 0) != nullptr; }));
  // The message starts at offset 8 and its length stands at 808: "to be signed" has 12 characters.
  // The id is now 8, so the two exchanges can be told apart in the capture.
  ASSERT_TRUE(engine.send(Channel::kTlsCrypto,
                          record(812, {{0, {1}}, {2, le16(8)}, {4, {1}}, {8, text("to be signed")}, {808, le32(12)}})));
  ASSERT_TRUE(run([&] { return answer(Channel::kTlsCrypto, 1) != nullptr; }));
  // The device's properties, once per boot: the last one ends them.
  ASSERT_TRUE(run([&] {
    // A property record is 259 bytes and its last byte is 1 only on the final one. Waiting for
    // that one makes the count of received properties complete, and the captures are compared with
    // that count.
    return !received[Channel::kSlInfo].empty() && received[Channel::kSlInfo].back().size() == 259 &&
           received[Channel::kSlInfo].back()[258] == 1;
  }));
  // The engine must have nothing left to write before bytes go out through `raw`, or the corrupt
  // frame could land in the middle of one of its frames.
  ASSERT_TRUE(run([&] { return !engine.has_output(); }));

  // First built as a proper frame: 0x82 is type 2 with length 2, followed by "zz". Flipping bits
  // in the check afterwards leaves the checksum as the only thing wrong, and XOR with a non-zero
  // value is certain to change it.
  IntercomFrame corrupt{};
  intercom_build_frame(&corrupt, IntercomChannelIdCli, "\x82zz", 3);
  corrupt.check ^= 0x5A5A;
  ASSERT_EQ(write(raw, &corrupt, sizeof corrupt), ssize_t(sizeof corrupt));
  // These bytes bypassed the engine, so its wire handler did not see them and the host's capture
  // has to be given them by hand.
  host_capture.on_bytes(capture::Direction::kHostToDevice,
                        {reinterpret_cast<const uint8_t*>(&corrupt), sizeof corrupt}, ++host_clock);
  // The simulator's own log is the proof that it has read the frame. Closing or stopping earlier
  // could leave the frame out of its capture.
  EXPECT_TRUE(wait_for_file(dir.path + "/sim.log", "Corrupt frame received")) << read_file(dir.path + "/sim.log");
  link.close();
  close(raw);
  // Ended with SIGTERM and not with the destructor's SIGKILL, so the simulator gets to shut down
  // in order and its exit status can be checked before its capture is read.
  EXPECT_EQ(sim.stop(), 0) << read_file(dir.path + "/sim.err");
  close(host_fd);

  // The two files were written by different programs from opposite ends of the link, yet the
  // expectations are the same: a direction is named by who sent the bytes, not by who recorded
  // them.
  for (const std::string& pcap : {dir.path + "/sim.pcap", dir.path + "/host.pcap"}) {
    SCOPED_TRACE(pcap);
    // The loop below reads these by position, so r[1] is the direction, r[2] the packet kind and
    // r[6] the Info text; keep both in step.
    auto rows = tshark_fields(pcap, {"frame.number", "velkor.direction", "velkor.kind", "velkor.channel_name",
                                     "velkor.check.valid", "velkor.cli.text", "_ws.col.Info"});
    ASSERT_FALSE(rows.empty());
    std::map<std::string, int> kinds;
    std::string host_text, device_text, infos;
    for (const auto& r : rows) {
      kinds[r[2]]++;
      infos += r[6] + "\n";
      // Only kind 0, a link frame, has a channel; handshake packets and notes are counted and then
      // skipped.
      if (r[2] != "0") continue;
      EXPECT_FALSE(r[3].empty()) << "frame " << r[0] << " has a channel name";
      (r[1] == "0" ? host_text : device_text) += r[5];
    }
    EXPECT_EQ(kinds["1"] >= 2, true) << "handshake packets both ways";
    EXPECT_GE(kinds["0"], 10) << infos;
    // The dissector prints control characters as escapes, so the carriage return appears as a
    // backslash and an 'r'.
    EXPECT_NE(host_text.find("help\\r"), std::string::npos) << host_text;
    EXPECT_NE(device_text.find("free_blocks"), std::string::npos) << device_text;
    EXPECT_NE(device_text.find("917>"), std::string::npos) << device_text;
    // Each text only has to occur somewhere in the joined Info column; the order is not checked,
    // since frames of the two sides may interleave differently from run to run.
    for (const char* expected : {"H→D Meta ChannelReady Cli", "D→H Meta ChannelReady Cli", "D→H Meta Heartbeat",
                                 "H→D Cli Spawn", "H→D StatusLights RunPreset StaticColor #FF0000",
                                 "H→D Debug 4 bytes", "H→D Cli CORRUPT frame"})
      EXPECT_NE(infos.find(expected), std::string::npos) << expected << " in\n" << infos;

    // Each channel's records of the session, as the dissector shows them:
    // per record kind (channel, direction, the field and value that pick
    // it), how many frames there are and what a decoded field holds.
    struct Expect {
      // The channel's number on the wire, and 0 for host to device or 1 for device to host, as
      // tshark prints them.
      int channel, direction;
      const char* key_field;  // empty: every frame of the channel and direction
      // Compared for equality with the picking field as tshark prints it, hence "0x0806" for an
      // Ethernet type but plain "0" for a record type.
      std::string key;
      const char* field;
      std::string value;  // each matching frame's field contains it
      // An exact count, so a lost or repeated frame fails as surely as a wrong value. It also
      // keeps a row from passing because nothing matched.
      size_t frames;
    };
    // The signature as the host took it.
    const std::vector<uint8_t>& signature = *answer(Channel::kTlsCrypto, 1);
    // The size is asserted first because the next lines read fixed offsets up to byte 84.
    ASSERT_EQ(signature.size(), 808u);
    ASSERT_EQ(signature[1], 0) << "SignMessage answered Ok";
    // The signature lies in the 80 bytes from offset 4 to 83, with its little-endian length at 84.
    // As 80 fits in one byte, reading only the low byte of that length is enough.
    const std::string signature_hex =
        hex_of(std::vector<uint8_t>(signature.begin() + 4, signature.begin() + 4 + signature[84]));
    // A property's value as the device sent it.
    auto property = [&](std::string_view key) {
      // The key takes bytes 0 to 128 and the value 129 to 257, both ending in a zero byte, with
      // the last flag at 258. The size check comes first, so the reads stay within the record.
      for (const auto& r : received[Channel::kSlInfo])
        if (r.size() == 259 && key == reinterpret_cast<const char*>(r.data()))
          return std::string(reinterpret_cast<const char*>(r.data() + 129));
      // A missing property gives a text that will not be found in the capture, so the failure
      // message says which key was absent.
      return std::string("(no property ") + std::string(key) + ")";
    };
    // Values known only at run time, such as the MAC, the signature and the number of properties,
    // are taken from what this host received, so the captures are checked against the session
    // itself. The scan row ends in a comma because further networks follow the two named. The row
    // with an empty key field matches both Ethernet frames, hence its count of 2.
    const std::vector<Expect> expects = {
        {1, 0, "velkor.wifi.type", "0", "_ws.col.Info", "H→D Wifi Init", 1},
        {1, 1, "velkor.wifi.type", "0", "velkor.wifi.mac", property("sl_wifi_mac"), 1},
        {1, 1, "velkor.wifi.type", "1", "_ws.col.Info", "D→H Wifi Scan Ok, 28 networks", 1},
        {1, 1, "velkor.wifi.type", "1", "velkor.wifi.scan.ssid", "velkor-lab,velkor-home,", 1},
        {1, 0, "velkor.wifi.type", "2", "_ws.col.Info", "H→D Wifi Connect \"velkor-home\" Wpa2", 1},
        {1, 0, "velkor.wifi.type", "2", "velkor.hidden", "<hidden>", 1},
        {1, 1, "velkor.wifi.type", "2", "_ws.col.Info", "D→H Wifi Connect Ok", 1},
        {2, 0, "eth.type", "0x0806", "arp.dst.proto_ipv4", "192.168.1.1", 1},
        {2, 0, "eth.type", "0x0800", "ip.dst", "192.168.1.1", 1},
        {2, 0, "", "", "frame.protocols", "velkor:eth:ethertype:", 2},
        {7, 0, "velkor.tls.type", "0", "_ws.col.Info", "H→D TlsCrypto GetCertificate #7 Device", 1},
        {7, 1, "velkor.tls.type", "0", "_ws.col.Info", "D→H TlsCrypto GetCertificate #7 Ok, certificate of 5 bytes", 1},
        {7, 1, "velkor.tls.type", "0", "velkor.tls.certificate", "3003020105", 1},
        {7, 0, "velkor.tls.type", "1", "velkor.tls.message", hex_of(text("to be signed")), 1},
        {7, 1, "velkor.tls.type", "1", "_ws.col.Info", "D→H TlsCrypto SignMessage #8 Ok, signature of", 1},
        {7, 1, "velkor.tls.type", "1", "velkor.tls.signature", signature_hex, 1},
        {9, 1, "", "", "_ws.col.Info", "D→H SlInfo sl_", received[Channel::kSlInfo].size()},
        {9, 1, "velkor.info.key", "sl_firmware_commit", "velkor.info.value", control, 1},
        {9, 1, "velkor.info.last", "1", "velkor.info.key", "sl_mbr_variant", 1},
    };
    // One tshark run per capture: the picking fields, then the checked ones.
    std::vector<std::string> fields = {"velkor.channel", "velkor.direction"};
    // Collects each field name once, so a single tshark run per file serves all rows. An empty key
    // field is skipped, as it is no field name.
    for (const Expect& e : expects)
      for (const char* f : {e.key_field, e.field})
        if (*f && std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
    // The corrupt frame is kept out by the check filter, so it cannot count towards a row here; it
    // is examined on its own further down.
    auto frames = tshark_fields(pcap, fields, "velkor.kind == 0 && velkor.check.valid");
    auto column = [&](const std::vector<std::string>& frame, const char* name) {
      // `name` must be in `fields`, or this would read past the end of the row. The loop above
      // guarantees it for both names of each row.
      return frame[std::find(fields.begin(), fields.end(), name) - fields.begin()];
    };
    for (const Expect& e : expects) {
      SCOPED_TRACE(std::to_string(e.channel) + (e.direction ? " D→H " : " H→D ") + e.key_field + "=" + e.key +
                   ": " + e.field);
      size_t matched = 0;
      for (const auto& f : frames) {
        // Channel and direction were put into the field list first, so they are columns 0 and 1
        // whatever the rows add.
        if (f[0] != std::to_string(e.channel) || f[1] != std::to_string(e.direction)) continue;
        // The picking field must match exactly, while the checked field below only has to contain
        // the value.
        if (*e.key_field && column(f, e.key_field) != e.key) continue;
        ++matched;
        EXPECT_NE(column(f, e.field).find(e.value), std::string::npos) << column(f, e.field);
      }
      EXPECT_EQ(matched, e.frames);
    }
    // Looks at the bytes of the file and not at tshark's output: a dissector that merely hides the
    // field would still leave the passphrase on disk.
    EXPECT_EQ(read_file(pcap).find(kPassphrase), std::string::npos) << "the passphrase never reaches the file";

    // Exactly one frame is flagged, as an expert error, and it is the corrupt one.
    auto flagged = tshark_fields(pcap, {"frame.number", "velkor.direction", "velkor.check.valid"}, "velkor.check.bad");
    // Exactly one also means that frames blanked by the capture, like the Connect request, are not
    // reported as corrupt although their content no longer fits their check.
    ASSERT_EQ(flagged.size(), 1u) << infos;
    EXPECT_EQ(flagged[0][1], "0");
    EXPECT_EQ(flagged[0][2], "0");
    // The full tree is needed here because it shows severity and group, "Error/Checksum", next to
    // the message.
    std::string verbose = tshark_verbose(pcap, "velkor.check.bad");
    EXPECT_NE(verbose.find("Expert Info (Error/Checksum): Corrupt frame: check"), std::string::npos) << verbose;

    // What nobody decodes is raw bytes and nothing else.
    auto opaque_rows = tshark_fields(pcap,
                                     {"velkor.raw", "velkor.cli.type", "velkor.lights.id", "velkor.input.device",
                                      "velkor.meta.type", "velkor.hidden", "eth.type"},
                                     "velkor.channel == 10");
    // Channel 10 is the debug channel, on which this session sent a single frame.
    ASSERT_EQ(opaque_rows.size(), 1u);
    EXPECT_EQ(opaque_rows[0][0], "deadbeef");
    for (size_t i = 1; i < opaque_rows[0].size(); ++i) EXPECT_EQ(opaque_rows[0][i], "") << "field " << i;
  }
}

// An ARP request and an ICMP echo request as a host on the Wi-Fi network
// would send them, 42 and 98 bytes without FCS.
std::vector<uint8_t> arp_request() {
  // 14 bytes of Ethernet header, 8 of ARP header and 10 each for sender and target make the 42.
  // The target's MAC is zero because it is what the request asks for; the frame goes to the
  // broadcast address.
  return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06,  // Ethernet
          0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,                                      // ARP request
          0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 192,  168,  1,    10,                            // sender
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 192,  168,  1,    1};                            // target
}

std::vector<uint8_t> icmp_echo() {
  // The 42 bytes written out are the Ethernet, IPv4 and ICMP headers; the resize adds 56 bytes of
  // 0xA5 to reach 98. The IPv4 length field says 84, which is the 98 without the Ethernet header.
  // The IPv4 checksum at offsets 24 and 25 must be zero while the sum is formed.
  std::vector<uint8_t> f = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00,
                            0x45, 0x00, 0x00, 84,   0x12, 0x34, 0x40, 0x00, 64,   1,    0x00, 0x00,
                            192,  168,  1,    10,   192,  168,  1,    1,    8,    0,    0x00, 0x00,
                            0x00, 0x01, 0x00, 0x01};
  f.resize(14 + 84, 0xA5);
  // IPv4 header checksum, so tshark has nothing to complain about.
  uint32_t sum = 0;
  // Adds up the ten 16-bit words of the IPv4 header, high byte first. Here they give 0x25AE4, and
  // folding the carry back in gives 0x5AE6.
  for (size_t i = 14; i < 34; i += 2) sum += uint32_t(f[i] << 8 | f[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The checksum is the complement of the folded sum: 0xA519 here, so A5 goes first and 19 second.
  // The casts drop the upper bits that the complement sets.
  f[24] = uint8_t(~sum >> 8);
  f[25] = uint8_t(~sum);
  return f;
}

// Runs without a simulator: the frames are handed straight to the capture as if the device had
// sent them. What is tested is that tshark's own Ethernet, ARP and IP dissectors take over the
// payload of channel 2.
TEST(CaptureEndToEnd, EthernetFramesOnChannelTwoDecodeAsEthernetArpAndIpv4) {
  TempDir dir;
  const std::string pcap = dir.path + "/eth.pcap";
  int fd = open(pcap.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  capture::PcapWriter writer(fd);
  ASSERT_TRUE(writer.write_header());
  capture::LinkCapture cap(writer, "1a2b3c4d");
  // The device's half of the handshake, the same eight characters the capture was given as its
  // control string. Only after them does the capture treat the device's bytes as frames.
  cap.on_bytes(capture::Direction::kDeviceToHost, std::vector<uint8_t>{'1', 'a', '2', 'b', '3', 'c', '4', 'd'}, 1);
  uint64_t t = 2;
  for (const auto& eth : {arp_request(), icmp_echo()}) {
    // The whole structure is recorded and not just the used part, since a frame has one fixed size
    // on the link; the initialiser makes the unused rest zero.
    IntercomFrame f{};
    intercom_build_frame(&f, IntercomChannelIdWifiData, eth.data(), eth.size());
    cap.on_bytes(capture::Direction::kDeviceToHost, {reinterpret_cast<const uint8_t*>(&f), sizeof f}, t++);
  }
  close(fd);
  // The filter leaves out the handshake packet, so just the two frames remain, in the order in
  // which they were written.
  auto rows = tshark_fields(pcap, {"frame.protocols", "velkor.channel_name", "arp.dst.proto_ipv4", "ip.dst", "_ws.col.Info"},
                            "velkor.kind == 0");
  ASSERT_EQ(rows.size(), 2u);
  // The protocol path proves the handover: the link frame first, then tshark's built-in
  // dissectors, with no second guess in between.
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
    // Must equal the Info column completely, unlike the substring checks of the session test.
    const char* info;
    const char* fields;  // the non-empty record fields, joined by spaces
  };
  using capture::Direction;
  const Direction h2d = Direction::kHostToDevice, d2h = Direction::kDeviceToHost;
  // The expected fields follow the order of the field list further down, with absent ones left
  // out. The input row {0, 0x5A, 2, 1} gives "0 2 1": the 0x5A belongs to no field and must not
  // show up. The encoder's FD FF is a signed little-endian -3. The longer Bluetooth pack holds 4 +
  // 9 + 9 bytes and eight zero bytes, which make the declared 30.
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
      // Wi-Fi: the capture zeroes the Connect passphrase; the record shows where it was.
      {h2d, 1, record(100, {{0, {2}}, {1, text("velkor-home")}, {35, text("hunter22")}, {99, {2}}}),
       "H→D Wifi Connect \"velkor-home\" Wpa2", "2 velkor-home 2 <hidden>"},
      {h2d, 1, record(100, {{0, {1}}}), "H→D Wifi Scan", "1"},
      {d2h, 1, record(1016, {{0, {0}}, {4, {0x02, 0x56, 0x4b, 0, 0, 1}}}), "D→H Wifi Init Ok 02:56:4b:00:00:01",
       "0 0 02:56:4b:00:00:01"},
      {d2h, 1,
       record(1016, {{0, {1}}, {4, text("velkor-lab")}, {38, {0, 42}}, {40, text("velkor-home")}, {74, {2, 51}},
                     {1012, {2}}}),
       "D→H Wifi Scan Ok, 2 networks", "1 0 2 velkor-lab,velkor-home 0,2 42,51"},
      {d2h, 1, record(1016, {{0, {4}}, {4, {1, 2, 0x11, 0x22, 0x33, 0x44, 0x55}}, {12, le32(uint32_t(-51))}, {16, {6}}}),
       "D→H Wifi BackendInfo Ok, Connected 02:11:22:33:44:55, -51 dBm, channel 6", "4 0 1 02:11:22:33:44:55 -51 6"},
      {d2h, 1, record(1016, {{0, {2}}, {1, {7}}}), "D→H Wifi Connect AuthenticationFailed", "2 7"},
      // BLE: system frames, then service packs (the device's declares more than it carries).
      {h2d, 5, ble_frame(1, 5, 0, 0, 1, 1, {}), "H→D Ble System GetStatus Request", "1 5 0 1 1 0"},
      {d2h, 5, ble_frame(1, 3, 0, 0, 1, 2, {3}), "D→H Ble System Enable Response: Advertising", "1 3 0 1 2 1 3"},
      {d2h, 5, ble_frame(1, 6, 0, 0, 1, 1, cat({{5}, text("AA:BB:CC:DD:EE:FF"), {0}})),
       "D→H Ble System SetStatus Request: Connected AA:BB:CC:DD:EE:FF", "1 6 0 1 1 19 5 AA:BB:CC:DD:EE:FF"},
      {h2d, 5, ble_frame(1, 4, 4, 9, 2, 1, cat({le32(1), ble_entry(1, 1, 3, text("hi"))})),
       "H→D Ble Nordic UART Update Request: Uart Tx Request (2 bytes)", "1 4 4 9 2 1 15 1 1 Uart Tx 2 1 3 6869"},
      {d2h, 5, ble_frame(1, 1, 0, 0, 2, 2, cat({le32(2), ble_entry(0, 2, 0), ble_entry(1, 2, 0), std::vector<uint8_t>(8)}), 30),
       "D→H Ble Generic Access Init Response: Device Name Response, Appearance Response",
       "1 1 0 0 2 2 30 2 0,1 Device Name,Appearance 0,0 2,2 0,0"},
      // Backup records: the capture zeroes their data; the record hides it too.
      {h2d, 6, record(524, {}), "H→D CryptoBackup Read", "0 0x00000000 0 <hidden>"},
      {d2h, 6, record(524, {{8, le32(512)}, {12, std::vector<uint8_t>(512, 0xA5)}}), "D→H CryptoBackup Read, 512 bytes <hidden>",
       "0 0x00000000 512 <hidden>"},
      {h2d, 6, record(524, {{0, {1}}, {4, le32(0x1000)}, {8, le32(64)}, {12, std::vector<uint8_t>(64, 0x5A)}}),
       "H→D CryptoBackup Write 0x00001000, 64 bytes <hidden>", "1 0x00001000 64 <hidden>"},
      {d2h, 6, record(524, {{0, {5}}}), "D→H CryptoBackup Ask", "5 0x00000000 0 <hidden>"},
      {d2h, 6, record(524, {{0, le32(0xFFFFFFFF)}}), "D→H CryptoBackup Error", "4294967295 0x00000000 0 <hidden>"},
      // TLS crypto.
      {h2d, 7, record(812, {{0, {0}}, {2, le16(7)}, {4, {1}}}), "H→D TlsCrypto GetCertificate #7 Device", "0 7 1"},
      {h2d, 7, record(812, {{0, {1}}, {2, le16(8)}, {4, {0}}, {8, text("hash")}, {808, le32(4)}}),
       "H→D TlsCrypto SignMessage #8 Intermediate, 4 bytes", "1 8 0 68617368 4"},
      {d2h, 7, record(808, {{0, {0}}, {2, le16(7)}, {4, {0x30, 0x03, 0x02, 0x01, 0x05}}, {804, le32(5)}}),
       "D→H TlsCrypto GetCertificate #7 Ok, certificate of 5 bytes", "0 0 7 3003020105 5"},
      {d2h, 7, record(808, {{0, {1}}, {2, le16(8)}, {4, {0x30, 0x00}}, {84, le32(2)}}),
       "D→H TlsCrypto SignMessage #8 Ok, signature of 2 bytes", "1 0 8 3000 2"},
      {d2h, 7, record(808, {{0, {0}}, {1, {2}}, {2, le16(9)}, {4, {0x30}}, {804, le32(1)}}),
       "D→H TlsCrypto GetCertificate #9 ErrorInternal", "0 2 9"},
      // Matter.
      {h2d, 8, record(538, {{0, {0}}, {2, {3}}, {3, text("rev C")}, {24, {0x30, 0x81}}, {536, le16(2)}}),
       "H→D Matter Initialization hardware 3 \"rev C\", certification declaration of 2 bytes", "0 3 rev C 3081 2"},
      {d2h, 8, record(538, {{0, {1}}}), "D→H Matter BackendReady", "1"},
      {h2d, 8, record(538, {{0, {2}}, {2, {2}}}), "H→D Matter SwitchState On", "2 2"},
      {h2d, 8, record(538, {{0, {3}}, {2, {3}}}), "H→D Matter SwitchStartupMode Last", "3 3"},
      {h2d, 8, record(538, {{0, {5}}}), "H→D Matter Commission", "5"},
      {d2h, 8, record(538, {{0, {6}}, {2, {1}}, {3, text("MT:Y.K9042C00KA0648G00")}, {259, text("3497-011-2332")}}),
       "D→H Matter PairingCodes <hidden>", "6 1 <hidden>,<hidden>"},
      {d2h, 8, record(538, {{0, {7}}, {2, {2}}}), "D→H Matter CommissionStatus Complete", "7 2"},
      {d2h, 8, record(538, {{0, {8}}, {2, {1}}}), "D→H Matter FabricCountUpdate 1", "8 1"},
      // Device information.
      {d2h, 9, record(259, {{0, text("sl_wifi_mac")}, {129, text("02:56:4b:00:00:01")}}),
       "D→H SlInfo sl_wifi_mac = 02:56:4b:00:00:01", "sl_wifi_mac 02:56:4b:00:00:01 0"},
      {d2h, 9, record(259, {{0, text("sl_mbr_variant")}, {129, text("00")}, {258, {1}}}),
       "D→H SlInfo sl_mbr_variant = 00 (last)", "sl_mbr_variant 00 1"},
      // Nobody decodes the debug channel.
      {h2d, 10, {1, 2, 3}, "H→D Debug 3 bytes", ""},
  };
  TempDir dir;
  const std::string pcap = dir.path + "/known.pcap";
  int fd = open(pcap.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  capture::PcapWriter writer(fd);
  ASSERT_TRUE(writer.write_header());
  // The capture's own redactor zeroes the passphrase and the backup data:
  // those frames are then judged by the capturing side's verdict, not
  // flagged as corrupt.
  capture::LinkCapture cap(writer, "");
  uint64_t t = 1;
  for (const Row& row : rows) {
    IntercomFrame f{};
    // The builder sets size and check, so each frame is valid on the link and only the decoding of
    // its record is being tested.
    intercom_build_frame(&f, IntercomChannelId(row.channel), row.payload.data(), row.payload.size());
    cap.on_bytes(row.direction, {reinterpret_cast<const uint8_t*>(&f), sizeof f}, t++);
  }
  // The file is finished before tshark opens it.
  close(fd);
  // The order is part of the test, because the values are joined in it: a light's colour comes out
  // as blue, green, red, alpha. The Info column and the expert message must stay the last two; the
  // loop below stops short of them and finds them by counting from the end. A new record field
  // belongs before them.
  const std::vector<std::string> fields = {"velkor.input.device", "velkor.input.button", "velkor.input.action",
                                           "velkor.input.switch", "velkor.input.encoder_delta", "velkor.lights.id",
                                           "velkor.lights.preset", "velkor.lights.brightness", "velkor.lights.blue",
                                           "velkor.lights.green", "velkor.lights.red", "velkor.lights.alpha",
                                           "velkor.cli.type", "velkor.cli.length", "velkor.cli.text",
                                           "velkor.meta.type", "velkor.meta.channel",
                                           "velkor.wifi.type", "velkor.wifi.status", "velkor.wifi.ssid",
                                           "velkor.wifi.security", "velkor.wifi.mac", "velkor.wifi.scan.count",
                                           "velkor.wifi.scan.ssid", "velkor.wifi.scan.security",
                                           "velkor.wifi.scan.rssi", "velkor.wifi.state", "velkor.wifi.bssid",
                                           "velkor.wifi.rssi", "velkor.wifi.channel", "velkor.ble.result",
                                           "velkor.ble.system_command", "velkor.ble.service_command",
                                           "velkor.ble.service", "velkor.ble.num", "velkor.ble.source",
                                           "velkor.ble.frame_type", "velkor.ble.data_size", "velkor.ble.status",
                                           "velkor.ble.address", "velkor.ble.char_count", "velkor.ble.char.index",
                                           "velkor.ble.char.name", "velkor.ble.char.data_size",
                                           "velkor.ble.char.frame_type", "velkor.ble.char.seq",
                                           "velkor.ble.char.value", "velkor.backup.cmd", "velkor.backup.address",
                                           "velkor.backup.data_size", "velkor.tls.type", "velkor.tls.status",
                                           "velkor.tls.id", "velkor.tls.key_id", "velkor.tls.message",
                                           "velkor.tls.message_length", "velkor.tls.certificate",
                                           "velkor.tls.certificate_length", "velkor.tls.signature",
                                           "velkor.tls.signature_length", "velkor.matter.type",
                                           "velkor.matter.hardware_version", "velkor.matter.hardware_version_str",
                                           "velkor.matter.cd", "velkor.matter.cd_length",
                                           "velkor.matter.switch_state", "velkor.matter.startup_mode",
                                           "velkor.matter.success", "velkor.matter.commissioning",
                                           "velkor.matter.fabric_count", "velkor.info.key", "velkor.info.value",
                                           "velkor.info.last", "velkor.hidden", "_ws.col.Info",
                                           "_ws.expert.message"};
  auto out = tshark_fields(pcap, fields);
  // The capture was given an empty control string, so there is no handshake packet and row i of
  // the output belongs to row i of the table.
  ASSERT_EQ(out.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].info);
    std::string joined;
    // Empty fields are skipped, but a field decoded by mistake adds its value and breaks the
    // comparison, so the test also proves that records do not set each other's fields.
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
  // Each row names the one rule that its payload breaks. The label appears only in failure
  // messages.
  struct Row {
    const char* label;
    uint8_t channel;
    std::vector<uint8_t> payload;
    const char* why;  // in the Info column
    // Last and with a default, so only the rows sent by the device have to name a direction.
    capture::Direction direction = capture::Direction::kHostToDevice;
  };
  const capture::Direction d2h = capture::Direction::kDeviceToHost;
  // Many rows lie just past a limit: brightness 101, 29 scan results, a message of 801 bytes, and
  // a Bluetooth frame of 14 + 991 = 1005 bytes. Others contradict themselves: 0x83 announces three
  // characters but one follows, and a pack entry declares five bytes where three are left. Some
  // layouts depend on the direction, which is why a 100-byte Wi-Fi record is wrong when it comes
  // from the device.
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
      {"Wi-Fi request of 99 bytes", 1, record(99, {{0, {1}}}), "a Wi-Fi request is 100 bytes"},
      {"Wi-Fi request type 7", 1, record(100, {{0, {7}}}), "request type 7"},
      {"Wi-Fi Connect with security mode 8", 1, record(100, {{0, {2}}, {99, {8}}}), "security mode 8"},
      {"Wi-Fi response as a request's size", 1, record(100, {}), "a Wi-Fi response is 1016 bytes", d2h},
      {"Wi-Fi status 9", 1, record(1016, {{0, {2}}, {1, {9}}}), "status 9", d2h},
      {"Wi-Fi scan of 29 results", 1, record(1016, {{0, {1}}, {1012, {29}}}), "29 scan results, above 28", d2h},
      {"BLE frame shorter than its header", 5, record(13, {}), "shorter than the 14-byte header"},
      {"BLE frame of 1005 bytes", 5, ble_frame(1, 5, 0, 0, 1, 1, std::vector<uint8_t>(991)), "above 1004 bytes"},
      {"BLE source 0", 5, ble_frame(1, 5, 0, 0, 0, 1, {}), "source 0"},
      {"BLE frame type 3", 5, ble_frame(1, 5, 0, 0, 1, 3, {}), "frame type 3"},
      {"BLE data size past the frame", 5, ble_frame(1, 5, 0, 0, 1, 1, {}, 4), "data size past the frame"},
      {"BLE system command 8", 5, ble_frame(1, 8, 0, 0, 1, 1, {}), "system command 8"},
      {"BLE service 6", 5, ble_frame(1, 4, 6, 0, 2, 1, {}), "service 6"},
      {"BLE pack entry past the pack", 5,
       ble_frame(1, 4, 4, 0, 2, 1, cat({le32(1), le16(1), le16(5), {1}, le32(0), text("abc")})),
       "an entry runs past the pack"},
      {"BLE characteristic 3 of Nordic UART", 5, ble_frame(1, 4, 4, 0, 2, 1, cat({le32(1), ble_entry(3, 1, 0)})),
       "characteristic index 3"},
      {"BLE entry type 0", 5, ble_frame(1, 4, 4, 0, 2, 1, cat({le32(1), ble_entry(1, 0, 0)})), "entry type 0"},
      {"BLE status 7", 5, ble_frame(1, 3, 0, 0, 1, 2, {7}), "BLE status 7", d2h},
      {"backup record of 523 bytes", 6, record(523, {}), "a backup record is 524 bytes"},
      {"backup command 7", 6, record(524, {{0, {7}}}), "command 7"},
      {"backup data size 513", 6, record(524, {{0, {1}}, {8, le32(513)}}), "data size 513 above 512"},
      {"TLS request of 811 bytes", 7, record(811, {}), "a TLS crypto request is 812 bytes"},
      {"TLS request type 2", 7, record(812, {{0, {2}}}), "request type 2"},
      {"TLS key id 2", 7, record(812, {{4, {2}}}), "key id 2"},
      {"TLS message of 801 bytes", 7, record(812, {{0, {1}}, {808, le32(801)}}), "message length 801 above 800"},
      {"TLS certificate of 801 bytes", 7, record(808, {{804, le32(801)}}), "length 801 above 800", d2h},
      {"TLS status 3", 7, record(808, {{1, {3}}}), "status 3", d2h},
      {"Matter frame of 537 bytes", 8, record(537, {}), "a Matter frame is 538 bytes"},
      {"Matter frame type 9", 8, record(538, {{0, {9}}}), "frame type 9"},
      {"Matter switch state 3", 8, record(538, {{0, {2}}, {2, {3}}}), "switch state 3"},
      {"Matter declaration of 513 bytes", 8, record(538, {{536, le16(513)}}), "certification declaration of 513 bytes"},
      {"property record of 258 bytes", 9, record(258, {}), "a property record is 259 bytes", d2h},
      {"property key without terminator", 9, record(259, {{0, std::vector<uint8_t>(129, 'k')}}),
       "an unterminated key or value", d2h},
      {"property last flag 2", 9, record(259, {{258, {2}}}), "last flag 2", d2h},
  };
  TempDir dir;
  const std::string pcap = dir.path + "/odd.pcap";
  int fd = open(pcap.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  capture::PcapWriter writer(fd);
  ASSERT_TRUE(writer.write_header());
  capture::LinkCapture cap(writer, "");  // framed from the first byte
  uint64_t t = 1;
  for (const Row& row : rows) {
    // Built with a correct check, so the warnings asked for below are about the record and cannot
    // stem from a damaged frame.
    IntercomFrame f{};
    intercom_build_frame(&f, IntercomChannelId(row.channel), row.payload.data(), row.payload.size());
    cap.on_bytes(row.direction, {reinterpret_cast<const uint8_t*>(&f), sizeof f}, t++);
  }
  // Filled in by hand because 1020 is one more than the largest payload a frame can hold. The
  // check is computed after the other fields are set, which leaves the size as the only thing
  // wrong.
  IntercomFrame oversized{};
  oversized.channel_id = 4;
  oversized.data_size = 1020;
  oversized.check = intercom_frame_get_checksum(&oversized);
  cap.on_bytes(capture::Direction::kHostToDevice, {reinterpret_cast<const uint8_t*>(&oversized), sizeof oversized}, t++);
  // Written directly, since the capture produces neither of these. The packet starts with eight
  // bytes of pseudo-header, the version in byte 0 and the kind in byte 2; the ninth byte is the
  // content that must come out as raw.
  ASSERT_TRUE(writer.write_packet(t++, std::vector<uint8_t>{1, 0, 7, 0, 0, 0, 0, 0, 0xAB}));  // kind 7
  ASSERT_TRUE(writer.write_packet(t++, std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0xCD}));  // version 2
  close(fd);

  // The raw bytes, then every record's first field: none may be decoded.
  const std::vector<std::string> fields = {"velkor.raw", "velkor.cli.type", "velkor.lights.id", "velkor.input.device",
                                           "velkor.meta.type", "velkor.meta.channel", "velkor.wifi.type",
                                           "velkor.ble.source", "velkor.backup.cmd", "velkor.tls.type",
                                           "velkor.matter.type", "velkor.info.key", "velkor.hidden",
                                           "_ws.expert.message", "_ws.col.Info"};
  // Taken from the end of the list, so record fields can be added in front without touching the
  // checks.
  const size_t expert = fields.size() - 2, info = fields.size() - 1;
  auto out = tshark_fields(pcap, fields);
  // The three extra packets are the oversized frame, the unknown kind and the unknown version, in
  // that order after the table's rows.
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
    // The raw field must hold the complete payload, so nothing is swallowed before the record is
    // rejected. For the empty record both sides are empty strings.
    EXPECT_EQ(r[0], hex);
    // From 1, because field 0 is the raw bytes, up to the expert message: each of these must be
    // absent, even where the first bytes would have made a plausible record.
    for (size_t f = 1; f < expert; ++f) EXPECT_EQ(r[f], "") << fields[f] << " decoded";
    EXPECT_NE(r[expert].find("Not a record of this channel"), std::string::npos) << r[expert];
    EXPECT_NE(r[info].find(std::string("malformed record (") + rows[i].why + ")"), std::string::npos) << r[info];
  }
  // Too large a size is reported as a corrupt frame and not as a malformed record, although its
  // check is right.
  const auto& big = out[rows.size()];
  EXPECT_NE(big[expert].find("Corrupt frame: data size above 1019"), std::string::npos) << big[expert];
  EXPECT_NE(big[info].find("CORRUPT frame (size 1020"), std::string::npos) << big[info];
  EXPECT_EQ(out[rows.size() + 1][0], "ab");
  EXPECT_NE(out[rows.size() + 1][info].find("unknown packet kind 7"), std::string::npos);
  EXPECT_EQ(out[rows.size() + 2][0], "cd");
  EXPECT_NE(out[rows.size() + 2][info].find("unknown pseudo-header version 2"), std::string::npos);
}

// A board reset re-executes the simulator in the same process: its capture
// goes on in the same file after a note. A new simulator starts afresh.
TEST(CaptureEndToEnd, SameProcessAfterExecAppendsANewSimulatorStartsAfresh) {
  // The three runs build on each other: the first creates the file, the second must find and
  // extend it, the third must replace it.
  TempDir dir;
  const std::string pcap = dir.path + "/sim.pcap";
  // One short run on virtual time. For a re-execution VELKOR_SIM_CAPTURE is set to the process id
  // and the capture path, with $$ left outside the quotes so that the shell fills in its own pid.
  // The simulator keeps that pid through exec, so the variable names the very process that reads
  // it.
  auto sim = [&](bool as_reexec) {
    // exec keeps the shell's pid, as the simulator's own re-execution does.
    std::string cmd = std::string(as_reexec ? "VELKOR_SIM_CAPTURE=$$:'" + pcap + "'; export VELKOR_SIM_CAPTURE; " : "") +
                      "exec '" + VELKOR_SIM + "' --state-dir '" + dir.path + "/state' --link 'unix:" + dir.path +
                      "/link.sock' --board 'unix:" + dir.path + "/board.sock' --clock virtual --run-for 50 " +
                      "--log /dev/null --capture '" + pcap + "'";
    ToolRun r = run_program("/bin/sh", {"-c", cmd});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  // One line per packet, blank if it has no note. Comparing the whole text therefore also shows
  // that the file holds no other packets.
  auto notes = [&] {
    std::string all;
    for (const auto& row : tshark_fields(pcap, {"velkor.note"})) all += row[0] + "\n";
    return all;
  };
  sim(false);
  EXPECT_EQ(notes(), "velkor-sim power-on\n");
  // Both notes must be there: the first run's packet has been kept, and the second one says that
  // the simulated time starts over.
  sim(true);
  EXPECT_EQ(notes(), "velkor-sim power-on\nvelkor-sim power-on after a reset; simulated time starts again at 0\n");
  // Without the variable an existing file is not continued, so only the new power-on note remains.
  sim(false);
  EXPECT_EQ(notes(), "velkor-sim power-on\n");
}

// velkor-host monitor --pcap - piped into a live tshark, while velkor-sim
// captures the same link: both see the device's frames byte for byte alike.
TEST(CaptureEndToEnd, MonitorPipesALiveCaptureIntoTsharkAndAgreesWithTheSimulator) {
  TempDir dir;
  // The arguments between the two "--" are passed on to the simulator, and the rest is the monitor
  // command. The capture goes through stdout, so the monitor's messages are sent to a file to keep
  // them out of the stream. tshark reads the pipe as a live interface, stops after 12 seconds and
  // writes what it saw to live.pcap.
  const std::string script = std::string("'") + VELKOR_HOST + "' --spawn --sim '" + VELKOR_SIM + "' --sim-log '" +
                             dir.path + "/sim.log' -- --capture '" + dir.path + "/sim.pcap' -- monitor --open Cli " +
                             "--pcap - 2>'" + dir.path + "/monitor.err' | /usr/bin/tshark -X lua_script:'" +
                             kDissector + "' -i - -a duration:12 -w '" + dir.path + "/live.pcap' 2>/dev/null";
  ToolRun r = run_program("/bin/sh", {"-c", script});
  // A pipeline's status is that of its last command, here tshark, so it says nothing about
  // velkor-host. The next check covers that side through its messages.
  ASSERT_EQ(r.status, 0) << read_file(dir.path + "/monitor.err");
  // tshark ended after 12 s, long after every channel was announced (their
  // number grows with the services); the monitor noticed its reader go when
  // it next wrote (its next heartbeat at the latest) and stopped the
  // simulator.
  EXPECT_NE(read_file(dir.path + "/monitor.err").find("capture stopped"), std::string::npos)
      << read_file(dir.path + "/monitor.err");

  // Only the device's frames are compared, identified by their sequence number and complete bytes.
  auto live = tshark_fields(dir.path + "/live.pcap", {"velkor.direction", "velkor.kind", "velkor.sequence", "velkor.frame"},
                            "velkor.kind == 0 && velkor.direction == 1");
  auto sim = tshark_fields(dir.path + "/sim.pcap", {"velkor.direction", "velkor.kind", "velkor.sequence", "velkor.frame"},
                           "velkor.kind == 0 && velkor.direction == 1");
  ASSERT_GE(live.size(), 3u) << "heartbeat and channel-ready frames from the device\n"
                             << read_file(dir.path + "/monitor.err");
  // The simulator goes on recording for a while after tshark has stopped, so its file may hold
  // more frames; the live capture must be the beginning of it.
  ASSERT_GE(sim.size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE("device frame " + std::to_string(i));
    // The sequence starts at 0 and rises by one, so a frame lost or doubled in the pipe is noticed
    // even if both files agreed.
    EXPECT_EQ(live[i][2], std::to_string(i));
    // Compares whole rows, with the frame bytes included; timestamps are not among the fields, as
    // each recorder has its own.
    EXPECT_EQ(live[i], sim[i]);
  }
  // Read again without a filter, because the note and the host's own frames were excluded above.
  auto infos = tshark_fields(dir.path + "/live.pcap", {"_ws.col.Info"});
  std::string all;
  for (const auto& row : infos) all += row[0] + "\n";
  EXPECT_NE(all.find("Note: velkor-host monitor, commit"), std::string::npos) << all;
  EXPECT_NE(all.find("D→H Meta ChannelReady Cli"), std::string::npos) << all;
  EXPECT_NE(all.find("H→D Meta ChannelReady Cli"), std::string::npos) << all;
}

}  // namespace
