// The BLE service's channel-5 wire format: the 14-byte frame header, the
// system commands and their replies, and the service packs that carry
// characteristic values. Pure code with no runtime behind it: the service,
// the host tool, the tests and the fuzz target link it as it is. Any
// context. Every length that arrives from the host is checked against the
// bytes actually received before anything is read or copied.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  BleIntercomFrameSourceUnknown = 0,
  BleIntercomFrameSourceSystem = 1,
  BleIntercomFrameSourceService = 2,
} BleIntercomFrameSource;

typedef enum : uint8_t {
  BleIntercomFrameTypeUnknown = 0,
  BleIntercomFrameTypeRequest = 1,
  BleIntercomFrameTypeResponse = 2,
} BleIntercomFrameType;

typedef enum : uint8_t {
  BleCommandUnknown = 0,
  BleCommandInit = 1,
  BleCommandDeinit = 2,
  BleCommandEnable = 3,
  BleCommandDisable = 4,
  BleCommandGetStatus = 5,
  BleCommandSetStatus = 6,
  BleCommandForgetPairing = 7,
  BleCommandCount = 8,
} BleSystemCommand;

typedef enum : uint8_t {
  BleServiceCommandUnknown = 0,
  BleServiceCommandInit = 1,
  BleServiceCommandDeinit = 2,
  BleServiceCommandRun = 3,
  BleServiceCommandUpdate = 4,
  BleServiceCommandCount = 5,
} BleServiceCommandEnum;

typedef enum : uint8_t {
  BleServiceStatusReset = 0,
  BleServiceStatusInitialization = 1,
  BleServiceStatusReady = 2,
  BleServiceStatusAdvertising = 3,
  BleServiceStatusConnectable = 4,
  BleServiceStatusConnected = 5,
  BleServiceStatusError = 6,
  BleServiceStatusCount = 7,
} BleServiceStatus;

#define BLE_SERVICE_COUNT 6u

typedef struct __attribute__((packed)) {
  uint8_t result;          // 1 = success
  uint8_t command;         // BleSystemCommand or BleServiceCommandEnum
  uint16_t service_index;  // service frames: 0..5
  uint32_t num;            // service frames: the sender's frame number
  uint8_t source;          // BleIntercomFrameSource
  uint8_t frame_type;      // BleIntercomFrameType
  uint32_t data_size;      // payload bytes that follow
} BleIntercomFrameHeader;

static_assert(sizeof(BleIntercomFrameHeader) == 14, "the channel-5 header is 14 bytes");

// One host-link payload: header and a 1005-byte data area.
#define BLE_INTERCOM_FRAME_DATA_MAX 1005u
typedef struct __attribute__((packed)) {
  BleIntercomFrameHeader header;
  uint8_t data[BLE_INTERCOM_FRAME_DATA_MAX];
} BleIntercomFrameGeneric;

static_assert(sizeof(BleIntercomFrameGeneric) == 1019, "one host-link payload");

// The largest frame received or sent, header included.
#define BLE_INTERCOM_FRAME_MAX 1004u
// The peer address text: "AA:BB:CC:DD:EE:FF" and its NUL.
#define BLE_ADDRESS_TEXT_SIZE 18u
// GetStatus and SetStatus payloads: the status and the address text.
#define BLE_STATUS_DATA_SIZE (1u + BLE_ADDRESS_TEXT_SIZE)

typedef enum {
  BleIntercomFrameCheckOk = 0,
  BleIntercomFrameCheckShorterThanHeader,  // fewer than 14 bytes received
  BleIntercomFrameCheckTooLong,            // more than 1004 bytes received
  BleIntercomFrameCheckDataPastEnd,        // data_size runs past the bytes received
  BleIntercomFrameCheckUnknownSource,
  BleIntercomFrameCheckUnknownType,
  BleIntercomFrameCheckBadServiceIndex,  // a service frame for no service (6 or more)
} BleIntercomFrameCheck;

// Checks a received channel-5 payload of `received` bytes and copies its
// header into `header` (also on failure, as far as it was received, so a
// log line can name it; zero-filled beyond). On Ok, header->data_size bytes
// of data follow the header within `received`.
BleIntercomFrameCheck ble_intercom_frame_check(const uint8_t* payload, size_t received, BleIntercomFrameHeader* header);
// A short text for each result ("shorter than its header", ...).
const char* ble_intercom_frame_check_name(BleIntercomFrameCheck check);

// Formats a 6-byte address (least significant byte first) as the peer
// address text: "%02X" groups, most significant first, joined by ":".
void ble_format_address(const uint8_t address[6], char text[BLE_ADDRESS_TEXT_SIZE]);

// ------------------------------------------------------------ service packs
// BleIntercomServiceData: u32 char_count, then char_count entries of a
// 9-byte BleCharacteristicDataHeader and data_size value bytes.
typedef struct __attribute__((packed)) {
  uint16_t index;      // the characteristic's intercom_index
  uint16_t data_size;  // value bytes that follow (0 in Response entries)
  uint8_t frame_type;  // BleIntercomFrameType
  uint32_t seq_num;
} BleCharacteristicDataHeader;

static_assert(sizeof(BleCharacteristicDataHeader) == 9, "a pack entry's header is 9 bytes");

typedef struct {
  BleCharacteristicDataHeader header;
  const uint8_t* data;  // header.data_size bytes inside the pack
} BleCharacteristicDataView;

typedef enum {
  BleServicePackOk = 0,
  BleServicePackShort,           // fewer than 4 bytes for char_count
  BleServicePackEntryTruncated,  // an entry's header or value runs past the pack
  BleServicePackBadIndex,        // an entry's index is not below the characteristic count
  BleServicePackBadFrameType,    // neither Request nor Response
  BleServicePackTooManyEntries,  // char_count above what the pack could hold
} BleServicePackResult;

// Reads the pack `data`/`size` for a service of `char_count`
// characteristics. Every entry is checked against the bytes that remain
// and its index against `char_count` before `visit` sees it; `visit` runs
// for each good entry in order and may stop the walk by returning false
// (the result is then Ok with `*visited` entries seen). The first bad entry
// ends the walk with its result; entries before it have been visited.
typedef bool (*BleServicePackVisitor)(const BleCharacteristicDataView* entry, void* context);
BleServicePackResult ble_service_pack_parse(const uint8_t* data, size_t size, uint16_t char_count,
                                            BleServicePackVisitor visit, void* context, uint32_t* visited);
const char* ble_service_pack_result_name(BleServicePackResult result);

#ifdef __cplusplus
}
#endif
