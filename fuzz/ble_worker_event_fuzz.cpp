// NWP BLE event records into the worker's decoding: the first byte is the
// event type, the rest the record as the SDK would hand it over (any size).
// A record the decoder accepts must be at least as long as the worker copies
// for its type; a write request it accepts must carry a value of 1 to 240
// bytes that lies wholly inside the record; a refusal names a known reason.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ble_worker_event.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t type = data[0];
  uint32_t record_size = uint32_t(size - 1);
  // A heap copy of exactly the record, so reading past it is caught.
  uint8_t* record = record_size ? static_cast<uint8_t*>(malloc(record_size)) : nullptr;
  if (record_size) memcpy(record, data + 1, record_size);

  BleNwpEventView view;
  BleNwpEventDecode r = ble_nwp_event_decode(type, record, record_size, &view);
  FUZZ_CHECK(ble_nwp_event_decode_name(r) != nullptr);
  FUZZ_CHECK(view.type == type);
  bool known = type > BleIncomingNwpEventTypeUnknown && type < BleIncomingNwpEventTypeCount &&
               type != BleIncomingNwpEventTypeDataTransmit;
  if (!known) FUZZ_CHECK(r == BleNwpEventDecodeBadType);
  if (r == BleNwpEventDecodeOk) {
    FUZZ_CHECK(known);
    uint32_t need = ble_nwp_event_record_size(BleIncomingNwpEventType(type));
    FUZZ_CHECK(record_size >= need);
    if (type != BleIncomingNwpEventTypeExit) {
      size_t at = type == BleIncomingNwpEventTypeConnected ? 1 : 0;
      FUZZ_CHECK(memcmp(view.addr, record + at, 6) == 0);
    }
    if (type == BleIncomingNwpEventTypeWrite && view.u.write.pkt_type == BLE_NWP_WRITE_REQUEST) {
      const uint8_t* v = view.u.write.value;
      FUZZ_CHECK(view.u.write.length >= 1 && view.u.write.length <= BLE_NWP_WRITE_VALUE_MAX);
      FUZZ_CHECK(v >= record && v + view.u.write.length <= record + record_size);
      // Touch every value byte so the address sanitizer checks the range.
      volatile uint8_t sum = 0;
      for (uint8_t i = 0; i < view.u.write.length; ++i) sum = uint8_t(sum + v[i]);
    }
    if (type == BleIncomingNwpEventTypeReadRequest) FUZZ_CHECK(view.u.read.handle == (record[6] | record[7] << 8));
  } else if (r == BleNwpEventDecodeBadLength) {
    FUZZ_CHECK(type == BleIncomingNwpEventTypeWrite && record[7] == BLE_NWP_WRITE_REQUEST);
    uint8_t length = record[10];
    FUZZ_CHECK(length == 0 || length > BLE_NWP_WRITE_VALUE_MAX || length > record_size - BLE_NWP_WRITE_VALUE_OFFSET);
  } else if (r == BleNwpEventDecodeShort) {
    FUZZ_CHECK(known && record_size < ble_nwp_event_record_size(BleIncomingNwpEventType(type)));
  }
  free(record);
  return 0;
}
