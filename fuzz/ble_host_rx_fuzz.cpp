// What velkor-host ble serve reads: channel-5 payloads from the device
// (status reports, the phone's writes, answers to updates) and value lines
// from standard input, interleaved, into the serve side of the services.
// Input: records of [kind u8][length u16 LE][bytes]; an even kind is a
// device payload, an odd kind a line; kind >> 1 seconds pass before it.
// Every frame serve sends must pass the device's own header check and pack
// walk with Request entries only for values the host sets and Response
// entries without a value; every line it prints is printable text.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ble_records.h"
#include "ble_server.h"
#include "fuzz_check.h"

using velkor::host::tool::ble_char_count;
using velkor::host::tool::ble_parse_value_line;
using velkor::host::tool::ble_value_capacity;
using velkor::host::tool::ble_value_slot;
using velkor::host::tool::BleInitValues;
using velkor::host::tool::BleServer;
using velkor::host::tool::BleValueLine;

namespace {

void check_printable(const std::string& line) {
  for (char c : line) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
}

struct SentCheck {
  uint8_t frame_type;
  uint16_t service;
  const BleInitValues* init;
};

bool check_entry(const BleCharacteristicDataView* e, void* context) {
  auto* s = static_cast<SentCheck*>(context);
  const auto* slot = ble_value_slot(s->service, e->header.index);
  FUZZ_CHECK(slot != nullptr);
  if (s->frame_type == BleIntercomFrameTypeRequest) {
    // Our own updates: a value the host sets, of a size the device takes.
    FUZZ_CHECK(e->header.frame_type == BleIntercomFrameTypeRequest);
    FUZZ_CHECK(slot->host_sets);
    FUZZ_CHECK(e->header.data_size >= 1 && e->header.data_size <= ble_value_capacity(*slot, *s->init));
  } else {
    FUZZ_CHECK(e->header.frame_type == BleIntercomFrameTypeResponse);
    FUZZ_CHECK(e->header.data_size == 0);
  }
  return true;
}

void check_sent(const std::vector<uint8_t>& frame, const BleInitValues& init) {
  BleIntercomFrameHeader h;
  FUZZ_CHECK(ble_intercom_frame_check(frame.data(), frame.size(), &h) == BleIntercomFrameCheckOk);
  FUZZ_CHECK(frame.size() == sizeof h + h.data_size);
  FUZZ_CHECK(h.result == 1 && h.source == BleIntercomFrameSourceService && h.command == BleServiceCommandUpdate);
  SentCheck s{h.frame_type, h.service_index, &init};
  uint32_t visited = 0;
  FUZZ_CHECK(ble_service_pack_parse(frame.data() + sizeof h, h.data_size, ble_char_count(h.service_index), check_entry,
                                    &s, &visited) == BleServicePackOk);
  uint32_t count;
  memcpy(&count, frame.data() + sizeof h, sizeof count);
  FUZZ_CHECK(visited == count && count >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BleInitValues init;
  BleServer server(check_printable, check_printable);
  std::chrono::milliseconds now{0};
  size_t at = 0;
  while (size - at >= 3) {
    uint8_t kind = data[at];
    size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
    at += 3;
    if (length > size - at) length = size - at;
    // A copy of exactly the record, so reading past it is caught.
    std::vector<uint8_t> record(data + at, data + at + length);
    at += length;
    now += std::chrono::seconds(kind >> 1);
    server.check_time(now);
    if (kind & 1) {
      std::string line(record.begin(), record.end());
      BleValueLine v = ble_parse_value_line(line, init);
      if (v.kind == BleValueLine::Kind::kError) {
        FUZZ_CHECK(!v.error.empty() && v.error.find('\n') == std::string::npos);
        check_printable(v.error);
      } else if (v.kind == BleValueLine::Kind::kUpdate) {
        FUZZ_CHECK(v.slot != nullptr && v.slot->host_sets);
        server.submit(*v.slot, std::move(v.value), "fuzz", now);
      }
    } else {
      server.on_payload(record, now);
    }
    for (const auto& frame : server.outbox()) check_sent(frame, init);
    server.outbox().clear();
  }
  return 0;
}
