// The six built-in GATT services: their UUIDs, characteristics, properties
// and initial value sizes (the structure; the values live on the host), and
// their layout in the NWP's attribute table. Pure data and the one routine
// that enters a service into the NWP; the service objects, their hooks and
// the handle registry build on it. Any firmware thread (registration: the
// BLE service thread).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rsi_ble.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  BleServiceIndexGenericAccess = 0,
  BleServiceIndexGenericAttribute = 1,
  BleServiceIndexDeviceInfo = 2,
  BleServiceIndexBattery = 3,
  BleServiceIndexNordicUart = 4,
  BleServiceIndexHm10Uart = 5,
  BleServiceIndexCount = 6,
} BleServiceIndex;

typedef enum : uint8_t {
  BleServiceInitMethodLocal = 0,
  BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

// A 16-bit UUID, or a 128-bit one stored in its textual order, first byte first.
typedef union {
  uint16_t Char_UUID_16;
  uint8_t Char_UUID_128[16];
} Char_UUID_t;

#define BLE_CHAR_PROP_READ 0x02u
#define BLE_CHAR_PROP_WRITE 0x08u
#define BLE_CHAR_PROP_NOTIFY 0x10u
#define BLE_CHAR_PROP_INDICATE 0x20u

typedef struct {
  uint16_t intercom_index;  // index inside its service and on the wire
  Char_UUID_t uuid;
  uint8_t uuid_size;  // 2 or 16
  uint8_t char_properties;
  uint8_t initial_data_size;  // 0: sized by the first value
  uint8_t security_permissions;
  const char* name;
} BleCharacteristicDescriptor;

typedef struct {
  Char_UUID_t uuid;
  uint8_t uuid_size;
  BleServiceIndex index;
  uint8_t char_count;
  BleServiceInitMethod init_method;
  const BleCharacteristicDescriptor* char_descriptors;
  const char* name;
} BleServiceDescriptor;

// The built-in services in BleServiceIndex order.
extern const BleServiceDescriptor ble_service_config[BleServiceIndexCount];

// Converts a descriptor's UUID to the NWP's form: 16-bit copied with size
// 2; 128-bit b0..b15 as data1 = b0..b3, data2 = b4 b5, data3 = b6 b7 (each
// big-endian) and data4 = b9 b8 b11 b10 b15 b14 b13 b12.
void ble_service_registry_prepare_uuid(const Char_UUID_t* uuid, uint8_t uuid_size, uuid_t* out);

// Handles the NWP gave one service.
typedef struct {
  void* service_handler;
  uint16_t handle;  // the service declaration
  uint16_t value_handle[8];  // per intercom_index
  uint16_t cccd_handle[8];   // 0 without notify/indicate
} BleServiceHandles;

// Enters `service` into the NWP's attribute table: the declaration, then
// per characteristic its declaration (h + 1), its value (h + 2, served by
// the application, `values[i]`/`sizes[i]` cut to 240 bytes) and, with
// notify or indicate, its CCCD (h + 3). False when the NWP refuses the
// service (nothing entered); a refused attribute is counted in `*failures`
// and registration goes on with its handles still used.
bool ble_service_layout_register(const BleServiceDescriptor* service, const uint8_t* const* values,
                                 const size_t* sizes, BleServiceHandles* handles, uint32_t* failures);

#ifdef __cplusplus
}
#endif
