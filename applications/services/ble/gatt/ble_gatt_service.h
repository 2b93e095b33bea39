// The six GATT service objects: the characteristic values held for the
// host, the Init and Update packs from the host, the capacity rule,
// readiness, and the attribute registry (handle -> service and
// characteristic) the worker routes the client's reads and writes through.
//
// Callers: ble_gatt_service_process_mailbox from the host link's receive
// context; ble_gatt_service_process and ble_gatt_service_deinit from the
// BLE service thread; the registry look-ups from any thread (the registry
// has its own lock). Each service object owns its characteristics and its
// frame buffers; the registry owns its entries, never the services.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ble_intercom_frame.h"
#include "ble_service_config.h"
#include "intercom.h"
#include "omek_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

// Longest value the NWP holds for one attribute; a characteristic sized by
// its first value (initial size 0) refuses a longer first value.
#define BLE_ATTRIBUTE_VALUE_MAX 240u
// Lock limits, ms.
#define BLE_SERVICE_LOCK_TIMEOUT_MS 5000u
#define BLE_SERVICE_FRAME_LOCK_TIMEOUT_MS 500u
#define BLE_SERVICE_ENQUEUE_TIMEOUT_MS 100u
#define BLE_SERVICE_SEND_TIMEOUT_MS 1000u

typedef enum : uint8_t {
  BleCharacteristicStateInit = 0,
  BleCharacteristicStateIdle = 1,
  BleCharacteristicStateModifiedLocal = 2,
  BleCharacteristicStateModifiedRemote = 3,
  BleCharacteristicStateWaitResponse = 4,
} BleCharacteristicState;

typedef struct BleCharacteristicObject {
  BleCharacteristicState state;
  uint32_t sequence_num;
  uint8_t max_data_size;  // capacity; 0 until the first value when sized by it
  uint8_t data_size;
  uint8_t cccd_value;
  uint16_t cccd_handle, handle;
  uint8_t* data;
  const BleCharacteristicDescriptor* descriptor;
} BleCharacteristicObject;

typedef struct BleServiceObject BleServiceObject;

// Registration of a service in the NWP, done by the worker (it owns the
// registry). False: the service stays not ready.
typedef bool (*BleServiceRegisterFn)(BleServiceObject* service, void* context);
// Run in the BLE service thread, under the service's lock, when the host has
// acknowledged a value the client wrote (its write may now be answered).
typedef void (*BleServiceTxDoneFn)(BleServiceObject* service, uint16_t char_index, void* context);
// Run in the BLE service thread, without the service's lock, for each value
// the host changed with an Update (after the host got its Update Response):
// a copy of the value, its handle and the client's CCCD value at that time.
typedef void (*BleServiceUpdateFn)(BleServiceObject* service, uint16_t char_index, uint16_t handle,
                                   const uint8_t* data, size_t size, uint8_t cccd_value, void* context);

struct BleServiceObject {
  bool ready;
  bool registered;  // entered in the NWP once; its handles are kept
  const BleServiceDescriptor* config;
  BleCharacteristicObject* chars;  // config->char_count, by intercom_index
  OmekMessageQueue* message_queue;
  OmekMutex* service_lock;
  IntercomChannel* intercom_ch;
  OmekSemaphore* input_lock;  // owns input_frame
  bool input_pending;
  uint8_t input_frame[BLE_INTERCOM_FRAME_MAX];
  size_t input_size;
  // The pack being sent to the host; used under service_lock (a frame this
  // size does not belong on the service thread's stack).
  uint8_t output_frame[BLE_INTERCOM_FRAME_MAX];
  char error[64];
  uint32_t sequence_num;
  void* service_handler;
  uint16_t handle;
  BleServiceRegisterFn register_fn;
  void* register_ctx;
  BleServiceTxDoneFn tx_done_fn;
  void* tx_done_ctx;
  BleServiceUpdateFn update_fn;
  void* update_ctx;
  uint8_t push_mask;  // characteristics the host changed that wait for update_fn
};

BleServiceObject* ble_gatt_service_alloc(const BleServiceDescriptor* descriptor, OmekMessageQueue* message_queue,
                                         IntercomChannel* intercom_ch);
void ble_gatt_service_free(BleServiceObject* service);
// Channel 5 is opened after the objects exist; it is given to them here.
void ble_gatt_service_set_channel(BleServiceObject* service, IntercomChannel* intercom_ch);
// Who registers the service in the NWP; none (before the BLE Init) makes
// a service Init fail.
void ble_gatt_service_set_register(BleServiceObject* service, BleServiceRegisterFn fn, void* context);
// Host link receive context: copies a checked frame (header and data, at
// most 1004 bytes) and queues the service.
void ble_gatt_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size);
bool ble_gatt_service_process(BleServiceObject* service);

// Who pushes the host's changed values to the client (none: nobody).
void ble_gatt_service_set_update(BleServiceObject* service, BleServiceUpdateFn fn, void* context);

// Who is told when the host acknowledges a client's value (none: nobody).
void ble_gatt_service_set_tx_done(BleServiceObject* service, BleServiceTxDoneFn fn, void* context);

typedef enum {
  BleServiceWriteRefused = 0,    // no such attribute, no write property, empty or too long, busy
  BleServiceWriteCccd = 1,       // the client configuration stored: answer at once
  BleServiceWriteForwarded = 2,  // the value goes to the host: answer on its acknowledgement
} BleServiceWriteResult;

// A client's write (worker thread) to characteristic `index` at `handle`
// (its value or its CCCD). A CCCD keeps only the notify/indicate bits the
// characteristic declares; a value needs the write property and at most the
// characteristic's capacity, and waits while the previous client value is
// still with the host. A refusal names its ATT error in `*att_error`
// (RSI_BLE_ATT_ERR_*).
BleServiceWriteResult ble_gatt_service_write_by_handle(BleServiceObject* service, uint16_t index, uint16_t handle,
                                                       const uint8_t* data, size_t size, uint8_t* att_error);
bool ble_gatt_service_is_ready(BleServiceObject* service);
void ble_gatt_service_deinit(BleServiceObject* service);
const char* ble_gatt_service_error(BleServiceObject* service);

// ------------------------------------------------------------- registry
typedef struct {
  BleServiceObject* service;
  uint16_t char_index;
} BleServiceRegistryEntry;

typedef struct BleServiceRegistry BleServiceRegistry;

BleServiceRegistry* ble_service_registry_alloc(void);
void ble_service_registry_free(BleServiceRegistry* registry);
// Enters the service into the NWP and its value and CCCD handles into the
// map; a service already registered is not entered again.
bool ble_service_registry_add_service_entry(BleServiceRegistry* registry, BleServiceObject* service);
// Copies the entry for `handle` into `*entry`; false when none.
bool ble_service_registry_get_service_entry(BleServiceRegistry* registry, uint16_t handle,
                                            BleServiceRegistryEntry* entry);
size_t ble_service_registry_count(BleServiceRegistry* registry);
void ble_service_registry_reset_cccds(BleServiceRegistry* registry);

#ifdef __cplusplus
}
#endif
