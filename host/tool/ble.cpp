/*
 * Runs one `ble` action over channel 5: ble_main checks the arguments, opens the link and the
 * channel, and hands over to a BleCommand method. The link's receive handler puts checked frames
 * into the Exchange, and the methods take them out while they run the link. One-shot actions send
 * a system request and wait for the response with the same command; init then sets up the services
 * one at a time. serve and watch go on with run_served, whose step empties the frame queue until a
 * stop, a link failure or, for serve, the end of input.
 */
#include "ble.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

#include "ble_server.h"
#include "commands.h"

namespace velkor::host::tool {

using std::chrono::milliseconds;

const char* const kBleUsage =
    "usage: velkor-host [global options] ble ACTION\n"
    "\n"
    "actions:\n"
    "  status                       the BLE service's state and the connected\n"
    "                               phone's address\n"
    "  init [VALUES]                start the BLE stack and initialise the six\n"
    "                               GATT services with these values:\n"
    "      --name NAME              device name (default Velkor)\n"
    "      --appearance N           GAP appearance, 0-65535 (default 0)\n"
    "      --serial S               serial number (default 0000000000)\n"
    "      --hardware S             hardware revision (default 1)\n"
    "      --software S             software revision (default 1)\n"
    "      --battery N              battery level in percent, 0-100 (default 100)\n"
    "                               The device sizes the name, serial number and\n"
    "                               revisions by their first value (1 to 240\n"
    "                               bytes); later values may not be longer.\n"
    "  enable                       start advertising\n"
    "  disable                      stop advertising (a connected phone is\n"
    "                               disconnected)\n"
    "  forget                       delete the stored pairing\n"
    "  serve [VALUES]               init (with the same VALUES) and enable, then\n"
    "                               serve the six services: prints the phone's\n"
    "                               writes as they arrive and acknowledges them\n"
    "                               (\"phone wrote uart-rx 6869 \\\"hi\\\"\"), prints\n"
    "                               status changes (\"status connected ADDRESS\"),\n"
    "                               and reads value updates from standard input,\n"
    "                               one per line (\"battery 87\" -> \"battery\n"
    "                               updated\"); a bad line gets one error line on\n"
    "                               standard error and serving goes on. Runs until\n"
    "                               Ctrl+C or the end of standard input (Ctrl+D;\n"
    "                               updates still on their way are delivered\n"
    "                               first), then disables advertising. Exit 1 when\n"
    "                               the radio does not start or the link fails.\n"
    "  watch                        print the status, then every status report\n"
    "                               (\"status connected ADDRESS\") until Ctrl+C\n"
    "\n"
    "value lines for serve (\"help\" prints them; empty and #... lines are skipped):\n"
    "  name TEXT                    device name, at most as long as the first\n"
    "  appearance N                 GAP appearance, 0-65535 (or 0x...)\n"
    "  service-changed FIRST LAST   attribute handles, 1-65535 (indicated)\n"
    "  serial TEXT, hardware TEXT, software TEXT\n"
    "                               at most as long as their first values\n"
    "  battery N                    battery level, 0-100 (notified)\n"
    "  battery-status HEX           battery level status, 3 bytes (notified)\n"
    "  uart-tx TEXT                 Nordic UART to the phone, 1-237 bytes (indicated)\n"
    "  uart-cnt N                   Nordic UART counter, 0-4294967295\n"
    "  hm10-tx HEX                  HM10 UART to the phone, 1-237 bytes (notified)\n"
    "  hm10-rx HEX                  HM10 receive value, 1-237 bytes\n"
    "  TEXT is the rest of the line; HEX is two digits a byte (blanks or ':'\n"
    "  may separate bytes). A value reaches a phone that subscribed to it.\n"
    "\n"
    "options:\n"
    "  --help  show this text\n";

namespace {

// The device answers a system frame at once and a service Init after
// registering the service; both well within this on a loaded machine.
constexpr milliseconds kAnswerLimit{20000};
constexpr milliseconds kChannelLimit{20000};
// A device not heard for this long has a dead link: four heartbeats (a
// daemon, which owns the link, says so after three).
constexpr auto kQuietLimit = 4 * LinkEngine::kHeartbeatPeriod;
// What one value the device holds may be at most.
constexpr size_t kValueMax = 240;

// Indexed by service index, the same number that goes to ble_init_pack and into the frame, so the
// order here must follow those indices and BLE_SERVICE_COUNT must not exceed the number of
// entries.
const char* const kServiceNames[] = {"Generic Access", "Generic Attribute", "Device Information",
                                     "Battery Service", "Nordic UART",       "HM10 UART"};

// A received channel-5 frame that passed the header check.
struct BleFrame {
  BleIntercomFrameHeader header;
  std::vector<uint8_t> data;
};

// The meeting point of the link's handlers, which fill it, and BleCommand, which empties it.
// ble_main keeps it on its stack and the handlers hold a reference, so it has to outlive their
// use.
struct Exchange {
  std::deque<BleFrame> frames;
  // The last frame of any kind from the device (it sends a heartbeat every
  // 5 s): serve and watch take a long silence for a dead link.
  std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();

  void on_receive(std::span<const uint8_t> payload) {
    BleIntercomFrameHeader h;
    BleIntercomFrameCheck check = ble_intercom_frame_check(payload.data(), payload.size(), &h);
    if (check != BleIntercomFrameCheckOk) {
      fprintf(stderr, "velkor-host ble: dropped a frame of %zu bytes: %s\n", payload.size(),
              ble_intercom_frame_check_name(check));
      return;
    }
    // The copy takes h.data_size bytes after the header without a bound of its own, so it depends
    // on the check above having passed. The frame gets its own copy because it stays in the queue
    // after this call.
    frames.push_back({h, std::vector<uint8_t>(payload.begin() + sizeof h, payload.begin() + sizeof h + h.data_size)});
  }

  // Takes the first frame that `match` accepts, if one has arrived.
  std::optional<BleFrame> take(const std::function<bool(const BleIntercomFrameHeader&)>& match) {
    // Frames that do not match stay queued in their order. So a status report that comes in while
    // watch waits for its GetStatus answer is not lost; watch's step prints it afterwards.
    for (auto it = frames.begin(); it != frames.end(); ++it)
      if (match(it->header)) {
        BleFrame f = std::move(*it);
        frames.erase(it);
        return f;
      }
    return std::nullopt;
  }
};

bool is_system_response(const BleIntercomFrameHeader& h, uint8_t command) {
  return h.source == BleIntercomFrameSourceSystem && h.frame_type == BleIntercomFrameTypeResponse &&
         h.command == command;
}

// Takes plain decimal digits, so `+5`, `-1` and `0x10` are refused. The limit of 10 digits keeps
// the number within a 64-bit unsigned long, where std::stoul does not throw. *out is also written
// when the number is above max, as for 70000 with max 65535, so use it just when the result is
// true.
bool parse_number(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *out = std::stoul(text);
  return *out <= max;
}

// Byte 0 of a status is the state and the address text starts at byte 1. strnlen stops at the
// first NUL or after BLE_ADDRESS_TEXT_SIZE - 1 bytes, so the text needs no terminator. Data that
// is too short and an empty address both give an empty string. Bytes outside printable ASCII
// become `?`, since the text may go to a terminal.
std::string address_text(const std::vector<uint8_t>& data) {
  if (data.size() < BLE_STATUS_DATA_SIZE) return "";
  std::string text(reinterpret_cast<const char*>(data.data() + 1), strnlen(reinterpret_cast<const char*>(data.data() + 1),
                                                                            BLE_ADDRESS_TEXT_SIZE - 1));
  for (char& c : text)
    if (c < 0x20 || c > 0x7E) c = '?';
  return text;
}

// Parses `init`'s options into `values`; an error text, or empty.
std::string parse_init(std::span<const std::string> args, BleInitValues* values) {
  // Starts at 1 because args[0] is the action. Options come in pairs, and a missing value is
  // noticed before the option's name is looked at: `init --foo` says that --foo needs a value,
  // `init --foo x` calls it unexpected. A repeated option keeps its last value.
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) return option + " needs a value";
    const std::string& value = args[++i];
    unsigned long n = 0;
    auto text_value = [&](std::string* field) -> std::string {
      if (value.empty() || value.size() > kValueMax) return option + " takes 1 to 240 bytes";
      *field = value;
      return "";
    };
    std::string error;
    if (option == "--name") error = text_value(&values->name);
    else if (option == "--serial") error = text_value(&values->serial);
    else if (option == "--hardware") error = text_value(&values->hardware);
    else if (option == "--software") error = text_value(&values->software);
    else if (option == "--appearance") {
      if (!parse_number(value, 0xFFFF, &n)) return "--appearance takes 0 to 65535";
      values->appearance = uint16_t(n);
    } else if (option == "--battery") {
      if (!parse_number(value, 100, &n)) return "--battery takes 0 to 100";
      values->battery = uint8_t(n);
    } else {
      return "unexpected '" + option + "'";
    }
    if (!error.empty()) return error;
  }
  return "";
}

// The actions as methods over one open link. `link` must not be null and the device must have
// opened channel 5, as ble_main sees to before it makes the object. The action methods return the
// exit status.
class BleCommand {
 public:
  BleCommand(Session& session, HostLink* link, Exchange& x) : session_(session), link_(link), x_(x) {}

  // Sends `frame` on channel 5; false (reported) when the link refuses it.
  bool send(const std::vector<uint8_t>& frame) {
    if (link_->engine().send(Channel::kBle, frame)) return true;
    fprintf(stderr, "velkor-host ble: the link refused the request\n");
    return false;
  }

  // Waits for the first frame `match` accepts. Empty with `*status` set
  // when none came (timed out, stopped, link gone).
  std::optional<BleFrame> await(const std::function<bool(const BleIntercomFrameHeader&)>& match, const char* what,
                                int* status) {
    // Filled by the predicate, which removes the frame from the queue as it finds it. It is tested
    // before the outcome, so a frame that did arrive is handed on however the run ended.
    std::optional<BleFrame> found;
    SocketLink::Outcome outcome = link_->run_until(
        [&] {
          found = x_.take(match);
          return found.has_value();
        },
        kAnswerLimit);
    if (found) return found;
    if (outcome == SocketLink::Outcome::kTimedOut) {
      fprintf(stderr, "velkor-host ble: no answer from the device to %s\n", what);
      *status = 1;
    } else {
      *status = session_.status_of(outcome);
    }
    return std::nullopt;
  }

  // A returned frame means that the device answered, not that it agreed: callers that care about a
  // refusal look at header.result themselves.
  std::optional<BleFrame> system(uint8_t command, const char* what, int* status) {
    if (!send(ble_frame(command, BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest))) {
      *status = 1;
      return std::nullopt;
    }
    return await([command](const BleIntercomFrameHeader& h) { return is_system_response(h, command); }, what, status);
  }

  int status() {
    int status = 0;
    auto r = system(BleCommandGetStatus, "GetStatus", &status);
    if (!r) return status;
    if (r->data.size() < BLE_STATUS_DATA_SIZE) {
      fprintf(stderr, "velkor-host ble: a status of %zu bytes, expected %u\n", r->data.size(), BLE_STATUS_DATA_SIZE);
      return 1;
    }
    std::string address = address_text(r->data);
    printf("status %s\n", ble_status_text(r->data[0]).c_str());
    if (!address.empty()) printf("peer %s\n", address.c_str());
    fflush(stdout);
    return 0;
  }

  // `on_answer` sees each service's Init Response (serve learns the
  // characteristics' sequence numbers from them).
  int init(const BleInitValues& values, const std::function<void(const BleFrame&)>& on_answer = nullptr) {
    // The system Init has to be accepted first; then the services go one by one, each waiting for
    // its response before the next request is sent. A failure part-way returns at once and does
    // not undo the earlier ones.
    int status = 0;
    auto r = system(BleCommandInit, "Init", &status);
    if (!r) return status;
    if (!r->header.result) {
      fprintf(stderr, "velkor-host ble: the device refused the BLE Init\n");
      return 1;
    }
    for (uint8_t s = 0; s < BLE_SERVICE_COUNT; s++) {
      std::vector<uint8_t> pack = ble_init_pack(s, values);
      if (!send(ble_frame(BleServiceCommandInit, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, pack, s,
                          num_++)))
        return 1;
      std::string what = std::string("the Init of ") + kServiceNames[s];
      auto answer = await(
          [s](const BleIntercomFrameHeader& h) {
            return h.source == BleIntercomFrameSourceService && h.frame_type == BleIntercomFrameTypeResponse &&
                   h.command == BleServiceCommandInit && h.service_index == s;
          },
          what.c_str(), &status);
      if (!answer) return status;
      // The response has left the queue by now, so serve's step would not see it: this call is the
      // way its BleServer gets it.
      if (on_answer) on_answer(*answer);
      printf("%s initialised\n", kServiceNames[s]);
    }
    fflush(stdout);
    return this->status();
  }

  int enable() {
    int status = 0;
    auto r = system(BleCommandEnable, "Enable", &status);
    if (!r) return status;
    std::string state = r->data.empty() ? "unknown" : ble_status_text(r->data[0]);
    if (!r->header.result) {
      printf("enable failed: the radio did not start (status %s)\n", state.c_str());
      fflush(stdout);
      return 1;
    }
    printf("status %s\n", state.c_str());
    fflush(stdout);
    return 0;
  }

  int disable() {
    int status = 0;
    // A service in error answers nothing; the status says so.
    auto r = system(BleCommandDisable, "Disable (a BLE service in error does not answer; see ble status)", &status);
    if (!r) return status;
    printf("disabled\n");
    fflush(stdout);
    return 0;
  }

  int forget() {
    int status = 0;
    auto r = system(BleCommandForgetPairing, "ForgetPairing", &status);
    if (!r) return status;
    printf(r->header.result ? "pairing forgotten\n" : "no pairing forgotten\n");
    fflush(stdout);
    return r->header.result ? 0 : 1;
  }

  int serve(const BleInitValues& values);
  int watch();

  // Runs `step` (as run_until's predicate) until it holds, a stop, or the
  // link ends; a device silent for kQuietLimit is a link fault, reported
  // in one line. The exit status so far: 0 done or stopped, 1 reported.
  int run_served(const std::function<bool()>& step) {
    // A timeout here just ends one slice, and the loop goes on. With the 5 s heartbeat kQuietLimit
    // is 4 * 5 = 20 s, and because of the slices a dead link is noticed about a second later at
    // most.
    SocketLink::Outcome outcome;
    bool quiet = false;
    do {
      // Slices of a second, so updates without an answer and a silent
      // device are noticed in time.
      outcome = link_->run_until(step, milliseconds(1000));
      // Silence counts only while the link is synchronised. last_heard moves with the frame
      // handler that ble_main sets for serve and watch; for another action it would stay at the
      // start time, so such an action needs that handler before it can use run_served.
      quiet = link_->engine().synchronised() && std::chrono::steady_clock::now() - x_.last_heard > kQuietLimit;
    } while (outcome == SocketLink::Outcome::kTimedOut && !quiet);
    if (quiet) {
      fprintf(stderr, "velkor-host: link fault: the device has not been heard for %lld s (its link is dead)\n",
              (long long)std::chrono::duration_cast<std::chrono::seconds>(kQuietLimit).count());
      return 1;
    }
    if (outcome == SocketLink::Outcome::kDone) return 0;
    return session_.status_of(outcome);
  }

 private:
  Session& session_;
  HostLink* link_;
  Exchange& x_;
  uint32_t num_ = 0;
};

// What serve's input may show of a line in a report: printable, short.
std::string shown_line(std::string_view line) {
  std::string out(line.substr(0, 60));
  for (char& c : out)
    if (c < 0x20 || c > 0x7E) c = '?';
  return line.size() > 60 ? out + "..." : out;
}

void print_line(FILE* to, const char* prefix, const std::string& line) {
  fprintf(to, "%s%s\n", prefix, line.c_str());
  fflush(to);
}

int BleCommand::serve(const BleInitValues& values) {
  // The server exists before init() because it has to see the Init Responses. What it passes to
  // its first function goes to standard output, what it passes to its second to standard error.
  BleServer server([](const std::string& line) { print_line(stdout, "", line); },
                   [](const std::string& line) { print_line(stderr, "velkor-host ble serve: ", line); });
  LinkPort& port = link_->engine();
  int status = init(values, [&](const BleFrame& f) { server.on_frame(f.header, f.data, port.now()); });
  if (status) return status;
  if ((status = enable())) return status;

  bool input_ended = false;
  BleLineSplitter lines(
      [&](size_t number, std::string_view line) {
        BleValueLine v = ble_parse_value_line(line, values);
        switch (v.kind) {
          case BleValueLine::Kind::kNothing: break;
          case BleValueLine::Kind::kHelp: fputs(ble_value_help(values).c_str(), stdout); fflush(stdout); break;
          case BleValueLine::Kind::kError:
            print_line(stderr, "velkor-host ble serve: ", "line " + std::to_string(number) + ": " + v.error);
            break;
          case BleValueLine::Kind::kUpdate:
            server.submit(*v.slot, std::move(v.value), shown_line(line), port.now());
            break;
        }
      },
      [](size_t number) {
        print_line(stderr, "velkor-host ble serve: ",
                   "line " + std::to_string(number) + ": longer than " + std::to_string(BleLineSplitter::kMaxLine) +
                       " bytes; dropped");
      });
  // Standard input is watched by the link, so typed lines and device frames are handled in turn on
  // one thread and share `server` without locks.
  link_->watch(STDIN_FILENO, [&] {
    char buffer[4096];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // 0 is the end of input, and a read error other than the two above is treated the same way.
    // finish() runs before input_ended is set, so whatever it still hands over is submitted ahead
    // of the idle() test. The watch is then dropped, because a descriptor at its end stays
    // readable and would call back without pause.
    if (n <= 0) {
      lines.finish();
      input_ended = true;
      link_->watch(-1, nullptr);
      return;
    }
    lines.feed(std::string_view(buffer, size_t(n)));
  });
  if (isatty(STDIN_FILENO))
    fputs("velkor-host ble serve: serving; type value lines (help lists them), Ctrl+D or Ctrl+C ends\n", stderr);

  // Keeps apart the two ways in which the step can hold, as run_served gives 0 for a refused frame
  // and for a finished input alike.
  bool send_failed = false;
  // Hands the device's frames to the server and sends what the server has
  // to send. Serving asks the device no system question, so a system
  // answer here is stale and goes.
  auto step = [&] {
    while (!x_.frames.empty()) {
      const BleFrame& f = x_.frames.front();
      if (!server.on_frame(f.header, f.data, port.now()))
        fprintf(stderr, "velkor-host ble serve: ignored an answer to system command %u nobody asked\n",
                unsigned(f.header.command));
      x_.frames.pop_front();
    }
    server.check_time(port.now());
    auto& outbox = server.outbox();
    // Room is tested before sending, so a full link just leaves the rest for a later round; a
    // refusal in spite of room is a failure. Frames go in queue order, and one is removed after
    // the link has taken it.
    while (!outbox.empty() && port.send_space() >= outbox.front().size()) {
      if (!port.send(Channel::kBle, outbox.front())) {
        send_failed = true;
        break;
      }
      outbox.pop_front();
    }
    return send_failed || (input_ended && server.idle());
  };
  status = run_served(step);
  // The callback refers to locals of this function, and disable() below runs the link once more,
  // so it is removed here whatever ended the run.
  link_->watch(-1, nullptr);
  if (send_failed) {
    fprintf(stderr, "velkor-host ble serve: the link refused a frame\n");
    return 1;
  }
  if (status) return status;
  // Leaving: no phone should write into a host that is gone.
  return disable();
}

// Prints the present status, then the reports as the device sends them. Those are SetStatus
// requests from the system source; other frames are dropped so that the queue does not grow.
int BleCommand::watch() {
  int status = 0;
  auto r = system(BleCommandGetStatus, "GetStatus", &status);
  if (!r) return status;
  std::string line = ble_status_line(r->data);
  if (line.empty()) {
    fprintf(stderr, "velkor-host ble: a status of %zu bytes, expected %u\n", r->data.size(), BLE_STATUS_DATA_SIZE);
    return 1;
  }
  print_line(stdout, "", line);
  auto step = [&] {
    while (!x_.frames.empty()) {
      const BleFrame& f = x_.frames.front();
      if (f.header.source == BleIntercomFrameSourceSystem && f.header.frame_type == BleIntercomFrameTypeRequest &&
          f.header.command == BleCommandSetStatus) {
        std::string report = ble_status_line(f.data);
        if (report.empty())
          fprintf(stderr, "velkor-host ble watch: a status report of %zu bytes, expected %u\n", f.data.size(),
                  BLE_STATUS_DATA_SIZE);
        else
          print_line(stdout, "", report);
      }
      x_.frames.pop_front();
    }
    // Never holds, so watch ends by a stop, a link fault or a silent device.
    return false;
  };
  return run_served(step);
}

}  // namespace

int ble_main(Session& session, std::span<const std::string> args) {
  // Help is looked for in all arguments before anything is parsed, so it wins even where a value
  // belongs: `init --name -h` prints the usage.
  for (const std::string& arg : args)
    if (arg == "--help" || arg == "-h") {
      fputs(kBleUsage, stdout);
      return 0;
    }
  if (args.empty())
    return command_usage_error("ble", "what to do? (status, init, enable, disable, forget, serve, watch)");
  const std::string& action = args[0];
  BleInitValues values;
  // An unknown action is reported ahead of extra words: `foo x` complains about foo, `status x`
  // about x. init and serve leave their extra words to parse_init.
  if (action == "init" || action == "serve") {
    std::string error = parse_init(args, &values);
    if (!error.empty()) return command_usage_error("ble", error);
  } else if (action != "status" && action != "enable" && action != "disable" && action != "forget" &&
             action != "watch") {
    return command_usage_error("ble", "unknown action '" + action + "'");
  } else if (args.size() > 1) {
    return command_usage_error("ble", "unexpected '" + args[1] + "'");
  }

  Exchange x;
  LinkEngine::Handlers handlers;
  handlers.receive = [&](Channel channel, std::span<const uint8_t> payload) {
    if (channel == Channel::kBle) x.on_receive(payload);
  };
  handlers.fault = Session::report_fault;
  // Any frame counts as a sign of life, not just those on channel 5. The other actions bound their
  // waits with kAnswerLimit and do not use last_heard.
  if (action == "serve" || action == "watch")
    handlers.frame = [&](const IntercomFrame&) { x.last_heard = std::chrono::steady_clock::now(); };
  HostLink* link = session.open(handlers);
  if (!link) return session.stop_requested() ? 0 : 1;
  link->engine().open_channel(Channel::kBle);
  SocketLink::Outcome outcome = link->run_until([&] { return link->engine().device_ready(Channel::kBle); }, kChannelLimit);
  if (outcome == SocketLink::Outcome::kTimedOut) {
    fprintf(stderr, "velkor-host ble: the device did not open its BLE channel\n");
    return 1;
  }
  if (outcome != SocketLink::Outcome::kDone) return session.status_of(outcome);

  BleCommand command(session, link, x);
  if (action == "status") return command.status();
  if (action == "init") return command.init(values);
  if (action == "enable") return command.enable();
  if (action == "disable") return command.disable();
  if (action == "serve") return command.serve(values);
  if (action == "watch") return command.watch();
  // The action was checked above, so what is left here is forget.
  return command.forget();
}

}  // namespace velkor::host::tool
