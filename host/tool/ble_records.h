// What velkor-host knows of the BLE service's channel-5 records, as pure
// code (no link, no I/O): building frames and Init packs, the text of a
// status, the thirteen characteristic values of the six GATT services by
// the words `ble serve` reads them under, the value lines it reads from
// standard input, and how a value the phone wrote is shown. Everything that
// arrives from the device or from standard input is bounded and checked
// here before it is used. Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble_intercom_frame.h"

namespace velkor::host::tool {

// "reset", "initialization", "ready", "advertising", "connectable",
// "connected", "error"; "status N" outside.
std::string ble_status_text(uint8_t status);

// A channel-5 frame: the header and `data`.
std::vector<uint8_t> ble_frame(uint8_t command, uint8_t source, uint8_t type, std::span<const uint8_t> data = {},
                               uint16_t service_index = 0, uint32_t num = 0);

// The values `ble init` and `ble serve` give the six services (what the
// command line left unset keeps these defaults).
struct BleInitValues {
  std::string name = "Velkor";
  uint16_t appearance = 0;
  std::string serial = "0000000000";
  std::string hardware = "1";
  std::string software = "1";
  uint8_t battery = 100;
};

// The Init pack of service `index` (0-5): a Request entry with a value for
// every characteristic.
std::vector<uint8_t> ble_init_pack(uint8_t index, const BleInitValues& values);

// The characteristic counts of the six services.
uint16_t ble_char_count(uint16_t service);

// A status payload (GetStatus answer or SetStatus report) as one line:
// "status connected C1:22:33:44:55:66", or "status advertising" without a
// peer. Empty when the payload is shorter than a status.
std::string ble_status_line(std::span<const uint8_t> data);

// ------------------------------------------------------------ values
enum class BleValueForm : uint8_t {
  kText,         // the rest of the line, as bytes
  kHex,          // hexadecimal bytes, optionally separated by blanks or ':'
  kPercent,      // a whole number 0-100, one byte
  kU16,          // a number 0-65535 (decimal or 0x...), two bytes little-endian
  kU32,          // a number 0-4294967295 (decimal or 0x...), four bytes little-endian
  kHandleRange,  // two attribute handles FIRST LAST, four bytes little-endian
};

struct BleValueSlot {
  const char* word;  // the word on a value line and in what serve prints
  uint16_t service;  // BleServiceIndex
  uint16_t index;    // the characteristic's intercom_index
  BleValueForm form;
  uint8_t size;        // fixed size in bytes; 0 = 1 up to `capacity`
  uint8_t capacity;    // for variable sizes; 0 = the length of its Init value
  bool host_sets;      // false: only the phone writes it
  const char* summary;  // one line for the help
};

// Every characteristic of the six services, in service order.
std::span<const BleValueSlot> ble_value_slots();
// The slot of (service, index); null when there is none.
const BleValueSlot* ble_value_slot(uint16_t service, uint16_t index);
// The longest value `slot` takes from the host, given the Init values.
size_t ble_value_capacity(const BleValueSlot& slot, const BleInitValues& init);

struct BleValueLine {
  enum class Kind { kNothing, kHelp, kUpdate, kError } kind = Kind::kNothing;
  const BleValueSlot* slot = nullptr;  // kUpdate
  std::vector<uint8_t> value;          // kUpdate
  std::string error;                   // kError: one line, no "error:" prefix
};

// One line of `ble serve`'s standard input (without its newline; a
// trailing CR is ignored): empty or "#..." is nothing, "help" asks for the
// forms, "WORD VALUE" an update. A value that the device would refuse (too
// long, out of range) is an error here already.
BleValueLine ble_parse_value_line(std::string_view line, const BleInitValues& init);

// The help for value lines: one line per form.
std::string ble_value_help(const BleInitValues& init);

// A value the phone wrote, as serve prints it: the bytes in hexadecimal,
// then the text (printable ASCII as is, everything else escaped) or, for a
// number form of the right size, the number.
std::string ble_render_value(const BleValueSlot& slot, std::span<const uint8_t> value);

// Splits standard input into lines of at most kMaxLine bytes. A longer
// line is dropped whole and reported once (`too_long` with its number).
class BleLineSplitter {
 public:
  static constexpr size_t kMaxLine = 4096;
  using LineFn = std::function<void(size_t number, std::string_view line)>;
  using TooLongFn = std::function<void(size_t number)>;

  BleLineSplitter(LineFn line, TooLongFn too_long) : line_(std::move(line)), too_long_(std::move(too_long)) {}
  void feed(std::string_view bytes);
  // End of input: a last line without its newline still counts.
  void finish();

 private:
  LineFn line_;
  TooLongFn too_long_;
  std::string buffer_;
  size_t number_ = 0;
  bool dropping_ = false;
};

}  // namespace velkor::host::tool
