#include "ble_worker_event.h"

#include <string.h>

namespace {

// Bytes copied per event type (the SDK's record sizes).
const uint32_t record_size[BleIncomingNwpEventTypeCount] = {
    0,    // Unknown
    0,    // Exit
    30,   // Connected: rsi_ble_event_enhance_conn_status_t
    7,    // Disconnected
    8,    // PhyUpdateComplete
    12,   // ConnUpdate
    14,   // DataLengthChange
    14,   // ReceiveRemoteFeatures
    12,   // ReadRequest
    251,  // Write
    0,    // DataTransmit
    8,    // Mtu
    12,   // SmpResponse
    36,   // SmpEncryptStarted
    18,   // SmpLtkRequest
    80,   // SmpSecurityKeys
    6,    // SmpPairingFailed
};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

uint32_t ble_nwp_event_record_size(BleIncomingNwpEventType type) {
  return type < BleIncomingNwpEventTypeCount ? record_size[type] : 0;
}

BleNwpEventDecode ble_nwp_event_decode(uint8_t type, const uint8_t* d, uint32_t size, BleNwpEventView* v) {
  memset(v, 0, sizeof *v);
  v->type = BleIncomingNwpEventType(type);
  if (type == BleIncomingNwpEventTypeUnknown || type >= BleIncomingNwpEventTypeCount ||
      type == BleIncomingNwpEventTypeDataTransmit)
    return BleNwpEventDecodeBadType;
  if (type == BleIncomingNwpEventTypeExit) return BleNwpEventDecodeOk;
  if (d == nullptr || size < record_size[type]) return BleNwpEventDecodeShort;
  // The enhanced connection record starts with the address type.
  memcpy(v->addr, type == BleIncomingNwpEventTypeConnected ? d + 1 : d, 6);
  switch (v->type) {
    case BleIncomingNwpEventTypeConnected:
      v->u.timings = {le16(d + 20), le16(d + 22), le16(d + 24)};
      break;
    case BleIncomingNwpEventTypeConnUpdate:
      v->u.timings = {le16(d + 6), le16(d + 8), le16(d + 10)};
      break;
    case BleIncomingNwpEventTypePhyUpdateComplete:
      v->u.phy = {d[6], d[7]};
      break;
    case BleIncomingNwpEventTypeDataLengthChange:
      v->u.length = {le16(d + 6), le16(d + 8), le16(d + 10), le16(d + 12)};
      break;
    case BleIncomingNwpEventTypeReceiveRemoteFeatures:
      memcpy(v->u.features, d + 6, 8);
      break;
    case BleIncomingNwpEventTypeReadRequest:
      v->u.read = {le16(d + 6), d[8], le16(d + 10)};
      break;
    case BleIncomingNwpEventTypeMtu:
      v->u.mtu = le16(d + 6);
      break;
    case BleIncomingNwpEventTypeWrite: {
      v->u.write.pkt_type = d[7];
      v->u.write.handle = le16(d + 8);
      uint8_t length = d[10];
      if (v->u.write.pkt_type != BLE_NWP_WRITE_REQUEST) break;
      // The value must be there: neither empty nor past what the event carries.
      if (length == 0 || length > BLE_NWP_WRITE_VALUE_MAX || length > size - BLE_NWP_WRITE_VALUE_OFFSET)
        return BleNwpEventDecodeBadLength;
      v->u.write.length = length;
      v->u.write.value = d + BLE_NWP_WRITE_VALUE_OFFSET;
      break;
    }
    default:
      break;  // the SMP records are taken whole by their handlers
  }
  return BleNwpEventDecodeOk;
}

const char* ble_nwp_event_decode_name(BleNwpEventDecode r) {
  switch (r) {
    case BleNwpEventDecodeOk: return "ok";
    case BleNwpEventDecodeBadType: return "unknown event type";
    case BleNwpEventDecodeShort: return "record too short";
    case BleNwpEventDecodeBadLength: return "write length outside the record";
  }
  return "unknown result";
}
