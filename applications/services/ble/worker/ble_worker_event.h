// The NWP's BLE event records as the worker receives them: the event types,
// how many bytes of each SDK record the worker copies, and the decoding of
// a copied record into its fields. Every field is checked against the bytes
// the event carries, so a short record or a write whose length byte claims
// more than it carries is refused here, before any handler reads it.
//
// Pure code (no kernel), any context; the fuzz target links it alone. The
// view points into the caller's record and is valid as long as it is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  BleIncomingNwpEventTypeUnknown = 0,
  BleIncomingNwpEventTypeExit = 1,
  BleIncomingNwpEventTypeConnected = 2,
  BleIncomingNwpEventTypeDisconnected = 3,
  BleIncomingNwpEventTypePhyUpdateComplete = 4,
  BleIncomingNwpEventTypeConnUpdate = 5,
  BleIncomingNwpEventTypeDataLengthChange = 6,
  BleIncomingNwpEventTypeReceiveRemoteFeatures = 7,
  BleIncomingNwpEventTypeReadRequest = 8,
  BleIncomingNwpEventTypeWrite = 9,
  BleIncomingNwpEventTypeDataTransmit = 10,
  BleIncomingNwpEventTypeMtu = 11,
  BleIncomingNwpEventTypeSmpResponse = 12,
  BleIncomingNwpEventTypeSmpEncryptStarted = 13,
  BleIncomingNwpEventTypeSmpLtkRequest = 14,
  BleIncomingNwpEventTypeSmpSecurityKeys = 15,
  BleIncomingNwpEventTypeSmpPairingFailed = 16,
  BleIncomingNwpEventTypeCount = 17,
} BleIncomingNwpEventType;

// Write packet types (byte 7 of the write record).
#define BLE_NWP_WRITE_CMD 1u
#define BLE_NWP_WRITE_REQUEST 2u
#define BLE_NWP_WRITE_NOTIFICATION 3u
#define BLE_NWP_WRITE_INDICATION 4u
// Offset of the value in a write record and the most it carries.
#define BLE_NWP_WRITE_VALUE_OFFSET 11u
#define BLE_NWP_WRITE_VALUE_MAX 240u

typedef struct {
  BleIncomingNwpEventType type;
  uint8_t addr[6];  // the peer (every record but Exit's starts with it)
  union {
    struct {
      uint16_t interval, latency, timeout;
    } timings;  // Connected, ConnUpdate
    struct {
      uint8_t tx, rx;
    } phy;
    struct {
      uint16_t max_tx_octets, max_tx_time, max_rx_octets, max_rx_time;
    } length;
    uint8_t features[8];
    struct {
      uint16_t handle;
      uint8_t type;  // 0 read, 1 read blob
      uint16_t offset;
    } read;
    struct {
      uint8_t pkt_type;
      uint16_t handle;
      uint8_t length;
      const uint8_t* value;  // `length` bytes inside the record (write requests)
    } write;
    uint16_t mtu;
  } u;
} BleNwpEventView;

typedef enum {
  BleNwpEventDecodeOk = 0,
  BleNwpEventDecodeBadType = 1,      // not 1..16, or DataTransmit (never raised)
  BleNwpEventDecodeShort = 2,        // fewer bytes than the record's fields need
  BleNwpEventDecodeBadLength = 3,    // a write request of length 0 or past the record
} BleNwpEventDecode;

// Bytes of the SDK's record the worker copies for `type` (0 for Exit and
// for types without a record).
uint32_t ble_nwp_event_record_size(BleIncomingNwpEventType type);
// Decodes `size` bytes of a `type` record into `*view` (left zeroed on a
// refusal, except `type` and, when the record holds one, `addr`).
BleNwpEventDecode ble_nwp_event_decode(uint8_t type, const uint8_t* data, uint32_t size, BleNwpEventView* view);
const char* ble_nwp_event_decode_name(BleNwpEventDecode result);

#ifdef __cplusplus
}
#endif
