#include "ble.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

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
    "\n"
    "options:\n"
    "  --help  show this text\n";

namespace {

// The device answers a system frame at once and a service Init after
// registering the service; both well within this on a loaded machine.
constexpr milliseconds kAnswerLimit{20000};
constexpr milliseconds kChannelLimit{20000};
// What one value the device holds may be at most.
constexpr size_t kValueMax = 240;

const char* const kStatusTexts[] = {"reset", "initialization", "ready", "advertising", "connectable", "connected", "error"};
const char* const kServiceNames[] = {"Generic Access", "Generic Attribute", "Device Information",
                                     "Battery Service", "Nordic UART",       "HM10 UART"};

void put_entry(std::vector<uint8_t>& pack, uint16_t index, std::span<const uint8_t> value) {
  BleCharacteristicDataHeader h{};
  h.index = index;
  h.data_size = uint16_t(value.size());
  h.frame_type = BleIntercomFrameTypeRequest;
  h.seq_num = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(&h);
  pack.insert(pack.end(), p, p + sizeof h);
  pack.insert(pack.end(), value.begin(), value.end());
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A received channel-5 frame that passed the header check.
struct BleFrame {
  BleIntercomFrameHeader header;
  std::vector<uint8_t> data;
};

struct Exchange {
  std::deque<BleFrame> frames;

  void on_receive(std::span<const uint8_t> payload) {
    BleIntercomFrameHeader h;
    BleIntercomFrameCheck check = ble_intercom_frame_check(payload.data(), payload.size(), &h);
    if (check != BleIntercomFrameCheckOk) {
      fprintf(stderr, "velkor-host ble: dropped a frame of %zu bytes: %s\n", payload.size(),
              ble_intercom_frame_check_name(check));
      return;
    }
    frames.push_back({h, std::vector<uint8_t>(payload.begin() + sizeof h, payload.begin() + sizeof h + h.data_size)});
  }

  // Takes the first frame that `match` accepts, if one has arrived.
  std::optional<BleFrame> take(const std::function<bool(const BleIntercomFrameHeader&)>& match) {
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

bool parse_number(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *out = std::stoul(text);
  return *out <= max;
}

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

  int init(const BleInitValues& values) {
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

 private:
  Session& session_;
  HostLink* link_;
  Exchange& x_;
  uint32_t num_ = 0;
};

}  // namespace

std::string ble_status_text(uint8_t status) {
  if (status < std::size(kStatusTexts)) return kStatusTexts[status];
  return "status " + std::to_string(status);
}

std::vector<uint8_t> ble_frame(uint8_t command, uint8_t source, uint8_t type, std::span<const uint8_t> data,
                               uint16_t service_index, uint32_t num) {
  BleIntercomFrameHeader h{};
  h.result = 1;
  h.command = command;
  h.service_index = service_index;
  h.num = num;
  h.source = source;
  h.frame_type = type;
  h.data_size = uint32_t(data.size());
  const auto* p = reinterpret_cast<const uint8_t*>(&h);
  std::vector<uint8_t> out(p, p + sizeof h);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<uint8_t> ble_init_pack(uint8_t index, const BleInitValues& v) {
  std::vector<uint8_t> pack(4);
  uint32_t count = 0;
  auto entry = [&](uint16_t i, std::span<const uint8_t> value) {
    put_entry(pack, i, value);
    count++;
  };
  const uint8_t zeros[4] = {};
  switch (index) {
    case 0: {  // Generic Access: Device Name, Appearance
      const uint8_t appearance[2] = {uint8_t(v.appearance), uint8_t(v.appearance >> 8)};
      entry(0, bytes_of(v.name));
      entry(1, appearance);
      break;
    }
    case 1:  // Generic Attribute: Service Changed (4 bytes)
      entry(0, std::span<const uint8_t>(zeros, 4));
      break;
    case 2:  // Device Information: Serial Number, Hardware and Software Revision
      entry(0, bytes_of(v.serial));
      entry(1, bytes_of(v.hardware));
      entry(2, bytes_of(v.software));
      break;
    case 3:  // Battery: Level (1 byte), Status (3 bytes)
      entry(0, std::span<const uint8_t>(&v.battery, 1));
      entry(1, std::span<const uint8_t>(zeros, 3));
      break;
    case 4:  // Nordic UART: Rx and Tx start empty, Cnt (4 bytes)
      entry(0, {});
      entry(1, {});
      entry(2, std::span<const uint8_t>(zeros, 4));
      break;
    case 5:  // HM10 UART: Rx and Tx start empty
      entry(0, {});
      entry(1, {});
      break;
    default: break;
  }
  memcpy(pack.data(), &count, 4);
  return pack;
}

int ble_main(Session& session, std::span<const std::string> args) {
  for (const std::string& arg : args)
    if (arg == "--help" || arg == "-h") {
      fputs(kBleUsage, stdout);
      return 0;
    }
  if (args.empty()) return command_usage_error("ble", "what to do? (status, init, enable, disable, forget)");
  const std::string& action = args[0];
  BleInitValues values;
  if (action == "init") {
    std::string error = parse_init(args, &values);
    if (!error.empty()) return command_usage_error("ble", error);
  } else if (action != "status" && action != "enable" && action != "disable" && action != "forget") {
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
  return command.forget();
}

}  // namespace velkor::host::tool
