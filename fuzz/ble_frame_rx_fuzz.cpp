// Arbitrary channel-5 payloads from the host into the BLE service's frame
// check and, for frames it accepts, the service pack walk. An accepted
// frame must hold its whole data within the bytes received, name a known
// source and type and, for service frames, one of the six services; the
// pack walk must stay inside the data and only ever hand out entries whose
// index is below the characteristic count and whose value lies inside the
// pack.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ble_intercom_frame.h"
#include "fuzz_check.h"

namespace {

struct Walk {
  const uint8_t* begin;
  const uint8_t* end;
  uint16_t char_count;
  uint32_t seen;
};

bool visit(const BleCharacteristicDataView* e, void* context) {
  auto* w = static_cast<Walk*>(context);
  FUZZ_CHECK(e->header.index < w->char_count);
  FUZZ_CHECK(e->data >= w->begin && e->data + e->header.data_size <= w->end);
  // Touch every value byte so the address sanitizer checks the range.
  volatile uint8_t sum = 0;
  for (uint16_t i = 0; i < e->header.data_size; ++i) sum = uint8_t(sum + e->data[i]);
  ++w->seen;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* payload = size ? static_cast<uint8_t*>(malloc(size)) : nullptr;
  if (size) memcpy(payload, data, size);

  BleIntercomFrameHeader header;
  BleIntercomFrameCheck check = ble_intercom_frame_check(payload, size, &header);
  FUZZ_CHECK(ble_intercom_frame_check_name(check) != nullptr);
  if (check == BleIntercomFrameCheckOk) {
    FUZZ_CHECK(size >= sizeof header && size <= BLE_INTERCOM_FRAME_MAX);
    FUZZ_CHECK(header.data_size <= size - sizeof header);
    FUZZ_CHECK(header.source == BleIntercomFrameSourceSystem || header.source == BleIntercomFrameSourceService);
    FUZZ_CHECK(header.frame_type == BleIntercomFrameTypeRequest || header.frame_type == BleIntercomFrameTypeResponse);
    if (header.source == BleIntercomFrameSourceService) {
      FUZZ_CHECK(header.service_index < BLE_SERVICE_COUNT);
      // The characteristic counts of the six services: 2, 1, 3, 2, 3, 2.
      static const uint16_t counts[BLE_SERVICE_COUNT] = {2, 1, 3, 2, 3, 2};
      const uint8_t* pack = payload + sizeof header;
      Walk w{pack, pack + header.data_size, counts[header.service_index], 0};
      uint32_t visited = 0;
      BleServicePackResult r =
          ble_service_pack_parse(pack, header.data_size, w.char_count, visit, &w, &visited);
      FUZZ_CHECK(ble_service_pack_result_name(r) != nullptr);
      FUZZ_CHECK(visited == w.seen);
    } else if (header.command == BleCommandGetStatus && header.data_size >= BLE_STATUS_DATA_SIZE) {
      char text[BLE_ADDRESS_TEXT_SIZE];
      ble_format_address(payload + sizeof header + 1, text);
      FUZZ_CHECK(strlen(text) == 17);
    }
  }
  free(payload);
  return 0;
}
