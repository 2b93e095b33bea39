/*
 * Turns the host's values into channel-5 record bytes and turns records and typed lines back into
 * checked values and text. The table kSlots drives the value side: parsing a line, finding a
 * capacity, printing help and rendering a phone's write all read a slot's form and sizes from it.
 * An input line goes from BleLineSplitter to ble_parse_value_line, which picks the slot by its
 * word and hands the rest to parse_value. Values sized by their first value depend on the
 * BleInitValues passed in, so the Init pack and later parsing must be given the same ones. Only
 * BleLineSplitter keeps state between calls.
 */
#include "ble_records.h"

#include <cstdio>
#include <cstring>

namespace velkor::host::tool {

namespace {

// Indexed by the status byte, so the order is part of the protocol: 3 reads as advertising, 5 as
// connected.
const char* const kStatusTexts[] = {"reset", "initialization", "ready", "advertising", "connectable", "connected", "error"};
// Must agree with two other places: the rows per service in kSlots and the entries ble_init_pack
// adds for each index. The sum is 13, the number of rows below.
const uint16_t kCharCounts[BLE_SERVICE_COUNT] = {2, 1, 3, 2, 3, 2};
// What the UART services' values hold.
constexpr uint8_t kUartCapacity = 237;

// Row fields are word, service, index, form, size, capacity, host_sets and summary. A nonzero size
// means exactly that many bytes; size 0 with a capacity means 1 up to that many; both 0 means the
// limit is the length of the Init value. Words are matched exactly, so they must stay unique and
// free of blanks.
const BleValueSlot kSlots[] = {
    {"name", 0, 0, BleValueForm::kText, 0, 0, true, "TEXT: the device name (advertised)"},
    {"appearance", 0, 1, BleValueForm::kU16, 2, 0, true, "N: the GAP appearance, 0-65535"},
    {"service-changed", 1, 0, BleValueForm::kHandleRange, 4, 0, true,
     "FIRST LAST: the handles that changed (indicated)"},
    {"serial", 2, 0, BleValueForm::kText, 0, 0, true, "TEXT: the serial number"},
    {"hardware", 2, 1, BleValueForm::kText, 0, 0, true, "TEXT: the hardware revision"},
    {"software", 2, 2, BleValueForm::kText, 0, 0, true, "TEXT: the software revision"},
    {"battery", 3, 0, BleValueForm::kPercent, 1, 0, true, "N: the battery level, 0-100 % (notified)"},
    {"battery-status", 3, 1, BleValueForm::kHex, 3, 0, true, "HEX: the battery level status, 3 bytes (notified)"},
    {"uart-rx", 4, 0, BleValueForm::kText, 0, kUartCapacity, false, "written by the phone"},
    {"uart-tx", 4, 1, BleValueForm::kText, 0, kUartCapacity, true, "TEXT: to the phone, up to 237 bytes (indicated)"},
    {"uart-cnt", 4, 2, BleValueForm::kU32, 4, 0, true, "N: the UART counter, 0-4294967295 (the phone writes it too)"},
    {"hm10-rx", 5, 0, BleValueForm::kHex, 0, kUartCapacity, true, "HEX: the HM10 receive value, up to 237 bytes (the phone writes it too)"},
    {"hm10-tx", 5, 1, BleValueForm::kHex, 0, kUartCapacity, true, "HEX: to the phone, up to 237 bytes (notified)"},
};

// Appends one entry, header first and value directly behind it with no padding. The size is
// narrowed to 16 bits, so a value must stay below 65536 bytes. An empty value still produces a
// header, with data_size 0.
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

// A view, not a copy: the string must outlive its use. put_entry copies the bytes at once.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs only; the result points into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The -1 for a non-digit lets callers test for a negative result, since 0 is a valid digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal bytes, two digits each, blanks or ':' allowed between bytes.
bool parse_hex(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (is_blank(text[i]) || text[i] == ':') {
      i++;
      continue;
    }
    // A digit without a partner ends the parse: "0a1" yields 0A and then fails. Bytes already
    // pushed stay in out, so the caller has to clear it on failure.
    if (i + 1 >= text.size()) return false;
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    // Separators may stand between bytes but not inside one: in "0 a" the low digit is a blank,
    // which gives -1.
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
    i += 2;
  }
  return !out->empty();
}

// A decimal number, or hexadecimal after 0x; at most `max`.
bool parse_number(std::string_view text, uint64_t max, uint64_t* out) {
  uint64_t v = 0;
  unsigned base = 10;
  // The length must exceed 2, so a bare "0x" stays decimal and fails on its x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Ten characters after the prefix keep v from overflowing: the largest results are 9999999999
  // and 2^40 - 1, both well inside 64 bits. It also means a number padded with zeros past ten
  // characters is refused.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    int d = base == 16 ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return false;
    v = v * base + unsigned(d);
  }
  // The range is tested once at the end, and out is written only on success.
  if (v > max) return false;
  *out = v;
  return true;
}

// Lowest byte first, whatever the host's byte order: 0x0341 with size 2 becomes 41 03.
void put_le(std::vector<uint8_t>* out, uint64_t v, size_t size) {
  for (size_t i = 0; i < size; i++) out->push_back(uint8_t(v >> (8 * i)));
}

// Has to mirror the limits parse_value applies, because it is built after a failure without
// knowing which check failed. For a 7-byte name it says "name takes 1 to 7 bytes of text (the
// length of its first value)".
std::string form_error(const BleValueSlot& slot, const BleInitValues& init) {
  std::string w = slot.word;
  size_t cap = ble_value_capacity(slot, init);
  switch (slot.form) {
    case BleValueForm::kText:
      return w + (cap == 1 ? std::string(" takes 1 byte of text") : " takes 1 to " + std::to_string(cap) + " bytes of text") +
             (slot.capacity == 0 ? " (the length of its first value)" : "");
    case BleValueForm::kHex:
      if (slot.size) return w + " takes exactly " + std::to_string(slot.size) + " bytes in hexadecimal, like 0A1B2C";
      return w + " takes 1 to " + std::to_string(cap) + " bytes in hexadecimal, like 0A1B";
    case BleValueForm::kPercent: return w + " takes a whole number from 0 to 100";
    case BleValueForm::kU16: return w + " takes a number from 0 to 65535";
    case BleValueForm::kU32: return w + " takes a number from 0 to 4294967295";
    case BleValueForm::kHandleRange:
      return w + " takes two handles FIRST LAST from 1 to 65535, FIRST not above LAST";
  }
  return w + ": bad value";
}

// The value of `slot` from its text; false when the text does not fit.
bool parse_value(const BleValueSlot& slot, std::string_view text, const BleInitValues& init,
                 std::vector<uint8_t>* out) {
  out->clear();
  uint64_t n = 0;
  switch (slot.form) {
    case BleValueForm::kText:
      // The text is taken untrimmed, so blanks at either end are sent to the phone as typed.
      out->assign(text.begin(), text.end());
      return !out->empty() && out->size() <= ble_value_capacity(slot, init);
    case BleValueForm::kHex:
      if (!parse_hex(text, out)) return false;
      return slot.size ? out->size() == slot.size : out->size() <= ble_value_capacity(slot, init);
    case BleValueForm::kPercent:
      // parse_number would read 0x10 as 16, so the prefix is refused separately: a percentage is
      // meant to be decimal.
      if (!parse_number(trim(text), 100, &n) || trim(text).starts_with("0x")) return false;
      put_le(out, n, 1);
      return true;
    case BleValueForm::kU16:
      if (!parse_number(trim(text), 0xFFFF, &n)) return false;
      put_le(out, n, 2);
      return true;
    case BleValueForm::kU32:
      if (!parse_number(trim(text), 0xFFFFFFFFu, &n)) return false;
      put_le(out, n, 4);
      return true;
    case BleValueForm::kHandleRange: {
      std::string_view t = trim(text);
      // The first blank separates the two handles, and more blanks after it are trimmed. A third
      // number fails, because the blank before it is not a digit.
      size_t gap = t.find_first_of(" \t");
      if (gap == std::string_view::npos) return false;
      uint64_t first = 0, last = 0;
      if (!parse_number(t.substr(0, gap), 0xFFFF, &first) || !parse_number(trim(t.substr(gap)), 0xFFFF, &last))
        return false;
      // Handle 0 is refused; FIRST equal to LAST is a valid range of one. "1 65535" becomes 01 00
      // FF FF.
      if (first == 0 || last < first) return false;
      put_le(out, first, 2);
      put_le(out, last, 2);
      return true;
    }
  }
  return false;
}

std::string hex_text(std::span<const uint8_t> value) {
  std::string out;
  // Two digits and the terminating NUL.
  char pair[3];
  for (uint8_t b : value) {
    snprintf(pair, sizeof pair, "%02X", b);
    out += pair;
  }
  return out;
}

std::string quoted_text(std::span<const uint8_t> value) {
  std::string out = "\"";
  char esc[5];
  for (uint8_t b : value) {
    // Quotes and backslashes are escaped too, so a byte the phone sent can't be confused with the
    // closing quote or with an escape written here.
    if (b == '"' || b == '\\') {
      out += '\\';
      out += char(b);
    } else if (b >= 0x20 && b <= 0x7E) {
      out += char(b);
    } else {
      // Control bytes and everything above 0x7E become four characters such as \x0A, which keeps
      // the output on one line and stops the terminal from acting on it. With the NUL that fills
      // esc exactly.
      snprintf(esc, sizeof esc, "\\x%02X", b);
      out += esc;
    }
  }
  return out + "\"";
}

}  // namespace

std::string ble_status_text(uint8_t status) {
  // The byte comes from the device, so it is checked against the table before it is used as an
  // index.
  if (status < std::size(kStatusTexts)) return kStatusTexts[status];
  return "status " + std::to_string(status);
}

std::vector<uint8_t> ble_frame(uint8_t command, uint8_t source, uint8_t type, std::span<const uint8_t> data,
                               uint16_t service_index, uint32_t num) {
  // Value initialization zeroes the fields not set below, so no stray memory goes out when the
  // struct is copied byte for byte.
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
  // The first four bytes are held for the entry count, which is known only after the entries have
  // been added.
  std::vector<uint8_t> pack(4);
  uint32_t count = 0;
  // Entries go through this lambda so that the count can't drift from what the pack holds.
  auto entry = [&](uint16_t i, std::span<const uint8_t> value) {
    put_entry(pack, i, value);
    count++;
  };
  const uint8_t zeros[4] = {};
  switch (index) {
    case 0: {  // Generic Access: Device Name, Appearance
      // Split by hand into low and high byte, the same order put_le uses for a later update.
      const uint8_t appearance[2] = {uint8_t(v.appearance), uint8_t(v.appearance >> 8)};
      entry(0, bytes_of(v.name));
      entry(1, appearance);
      break;
    }
    case 1:  // Generic Attribute: Service Changed (4 bytes)
      entry(0, std::span<const uint8_t>(zeros, 4));
      break;
    case 2:  // Device Information: Serial Number, Hardware and Software Revision
      // The lengths sent here are the limits ble_value_capacity reports afterwards: serial "SN-1"
      // allows later values of up to 4 bytes.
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
    // An index outside 0-5 gives a pack of just the count, 0.
    default: break;
  }
  // Copied in the host's own byte order, like the headers.
  memcpy(pack.data(), &count, 4);
  return pack;
}

uint16_t ble_char_count(uint16_t service) { return service < BLE_SERVICE_COUNT ? kCharCounts[service] : 0; }

std::string ble_status_line(std::span<const uint8_t> data) {
  // The address is read at fixed offsets below, so a short payload is turned away first.
  if (data.size() < BLE_STATUS_DATA_SIZE) return "";
  std::string line = "status " + ble_status_text(data[0]);
  const char* text = reinterpret_cast<const char*>(data.data() + 1);
  // strnlen stops at the last byte before the field's end, so an address without a NUL is cut
  // rather than read past.
  std::string address(text, strnlen(text, BLE_ADDRESS_TEXT_SIZE - 1));
  for (char& c : address)
    if (c < 0x20 || c > 0x7E) c = '?';
  if (!address.empty()) line += " " + address;
  return line;
}

std::span<const BleValueSlot> ble_value_slots() { return kSlots; }

const BleValueSlot* ble_value_slot(uint16_t service, uint16_t index) {
  for (const BleValueSlot& s : kSlots)
    if (s.service == service && s.index == index) return &s;
  return nullptr;
}

// The order of the tests matters: a fixed size wins, then the table's capacity, and only slots
// with neither are looked up by service and index in the Init values. A new slot sized by its
// first value needs a line here, or its capacity is 0 and parse_value refuses every text.
size_t ble_value_capacity(const BleValueSlot& slot, const BleInitValues& init) {
  if (slot.size) return slot.size;
  if (slot.capacity) return slot.capacity;
  if (slot.service == 0 && slot.index == 0) return init.name.size();
  if (slot.service == 2 && slot.index == 0) return init.serial.size();
  if (slot.service == 2 && slot.index == 1) return init.hardware.size();
  if (slot.service == 2 && slot.index == 2) return init.software.size();
  return 0;
}

BleValueLine ble_parse_value_line(std::string_view line, const BleInitValues& init) {
  BleValueLine r;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view content = trim(line);
  if (content.empty() || content.front() == '#') return r;
  // With no blank, gap is npos and the word is the whole content; value then stays empty, which
  // every form refuses.
  size_t gap = content.find_first_of(" \t");
  std::string_view word = content.substr(0, gap);
  // The value is everything after the one blank that ends the word (text
  // keeps its own blanks).
  std::string_view value;
  if (gap != std::string_view::npos) {
    // gap counts from the trimmed content, so the leading blanks of line are added back. In "
    // battery   100  " start is 2 and gap 7, and value begins at 10 with "  100  ". Cutting from
    // line rather than content keeps a text's trailing blanks.
    size_t start = line.find_first_not_of(" \t");
    value = line.substr(start + gap + 1);
  }
  // Only a lone "help" counts; "help me" falls through to the unknown-value error.
  if (word == "help" && gap == std::string_view::npos) {
    r.kind = BleValueLine::Kind::kHelp;
    return r;
  }
  for (const BleValueSlot& slot : kSlots) {
    if (word != slot.word) continue;
    // Set before the checks so that each early return below reports an error; it becomes kUpdate
    // only after the value parses.
    r.kind = BleValueLine::Kind::kError;
    if (!slot.host_sets) {
      r.error = std::string(slot.word) + " is written by the phone; the host does not set it";
      return r;
    }
    if (!parse_value(slot, value, init, &r.value)) {
      // Drops bytes a failed parse may have left, so an error carries no value.
      r.value.clear();
      r.error = form_error(slot, init);
      return r;
    }
    r.kind = BleValueLine::Kind::kUpdate;
    r.slot = &slot;
    return r;
  }
  r.kind = BleValueLine::Kind::kError;
  // At most 40 bytes of the word are echoed, with unprintable ones replaced, so a pasted or piped
  // line can't flood or steer the terminal.
  std::string shown(word.substr(0, 40));
  for (char& c : shown)
    if (c < 0x20 || c > 0x7E) c = '?';
  r.error = "unknown value '" + shown + "' (help lists the values)";
  return r;
}

std::string ble_value_help(const BleInitValues& init) {
  std::string out;
  for (const BleValueSlot& slot : kSlots) {
    if (!slot.host_sets) continue;
    std::string summary = slot.summary;
    // Only these limits depend on the Init values; the other summaries state theirs in the table.
    if (slot.form == BleValueForm::kText && slot.capacity == 0)
      summary += ", up to " + std::to_string(ble_value_capacity(slot, init)) +
                 (ble_value_capacity(slot, init) == 1 ? " byte" : " bytes");
    char line[160];
    snprintf(line, sizeof line, "  %-16s %s\n", slot.word, summary.c_str());
    out += line;
  }
  return out;
}

std::string ble_render_value(const BleValueSlot& slot, std::span<const uint8_t> value) {
  std::string out = value.empty() ? "(empty)" : hex_text(value);
  uint64_t n = 0;
  switch (slot.form) {
    case BleValueForm::kPercent:
    case BleValueForm::kU16:
    case BleValueForm::kU32:
      // A phone may write another length than the form has; then only the hexadecimal is shown: 2A
      // 00 00 00 gives "2A000000 (42)", a single 2A just "2A".
      if (value.size() == slot.size) {
        for (size_t i = 0; i < value.size(); i++) n |= uint64_t(value[i]) << (8 * i);
        return out + " (" + std::to_string(n) + ")";
      }
      return out;
    case BleValueForm::kHandleRange: return out;
    case BleValueForm::kText:
    case BleValueForm::kHex: return value.empty() ? out : out + " " + quoted_text(value);
  }
  return out;
}

// Chunks may end anywhere: a piece without a newline waits in buffer_ for the next call. The view
// given to line_ points into buffer_ and is valid only during the callback.
void BleLineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!dropping_) {
      // Checked before appending, so the buffer never grows past kMaxLine. The rest of a long line
      // is skipped until its newline, and being in dropping_ is what keeps the report to one.
      if (buffer_.size() + piece.size() > kMaxLine) {
        dropping_ = true;
        buffer_.clear();
        too_long_(number_ + 1);
      } else {
        buffer_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    // Dropped lines are counted too, so later numbers still match the input.
    number_++;
    if (!dropping_) line_(number_, buffer_);
    buffer_.clear();
    dropping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void BleLineSplitter::finish() {
  // A dropped last line was already reported by feed, and an empty rest is no line, so neither is
  // delivered.
  if (!buffer_.empty() && !dropping_) line_(++number_, buffer_);
  buffer_.clear();
  dropping_ = false;
}

}  // namespace velkor::host::tool
