// The BLE transmitter: values to the connected client as indications (one
// at a time, each confirmed by the client within its limit) or as
// notifications (queued, sent by the worker thread, pausing while the NWP's
// buffers are full until it asks for more data); and the canary that keeps
// a repeating warning to one log line.
//
// Callers: ble_transmitter_send_chunk from the thread that pushes a value
// (it blocks for an indication's confirmation); indication_done and
// need_more_data from the SDK's event context; reset, subscribe, unsubscribe
// and enable_notifications from the worker thread. The transmitter owns its
// semaphores, its queue and every queued item.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "omek_event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

// Limits, ms; retry counts.
#define BLE_INDICATE_ATTEMPTS 4u            // sends of one indication while one is pending (-39)
#define BLE_INDICATE_RETRY_DELAY_MS 100u    // between those attempts
#define BLE_INDICATE_CONFIRM_TIMEOUT_MS 1000u  // the client's confirmation
#define BLE_NOTIFY_QUEUE_LENGTH 20u         // notifications waiting for the worker
#define BLE_NOTIFY_ENQUEUE_TIMEOUT_MS 300u
#define BLE_NOTIFY_MORE_DATA_TIMEOUT_MS 500u  // NWP buffers full: wait for its more-data event

typedef enum {
  BleTransmitterTypeIndication = 0,
  BleTransmitterTypeSet = 1,
  BleTransmitterTypeCount = 2,
} BleTransmitterType;

// One queued notification: the header and the value bytes after it.
typedef struct __attribute__((packed)) {
  uint16_t handle;
  uint32_t data_size;
  uint8_t remote_dev_address[6];
  uint8_t reserved[4];
} BleDataHeader;

typedef struct BleTransmitter BleTransmitter;

BleTransmitter* ble_transmitter_alloc(void);
void ble_transmitter_free(BleTransmitter* transmitter);
// An indication when bit 1 (0x02) of `cccd_value` is set, else a
// notification. True when the indication was confirmed or the notification
// queued.
bool ble_transmitter_send_chunk(BleTransmitter* transmitter, const uint8_t dev_addr[6], uint16_t handle,
                                uint32_t data_size, const uint8_t* data, uint8_t cccd_value);
// SDK context: the client confirmed an indication.
void ble_transmitter_indication_done(BleTransmitter* transmitter);
// SDK context: the NWP has room for notifications again.
void ble_transmitter_need_more_data(BleTransmitter* transmitter);
// Every disconnection: nothing pending, the queue emptied, notifications
// refused until enabled again.
void ble_transmitter_reset(BleTransmitter* transmitter);
// While the worker thread runs: its event loop serves the notification queue.
void ble_transmitter_subscribe(BleTransmitter* transmitter, OmekEventLoop* event_loop, void* context);
void ble_transmitter_unsubscribe(BleTransmitter* transmitter, OmekEventLoop* event_loop);
// After connection tuning: notifications may be queued.
void ble_transmitter_enable_notifications(BleTransmitter* transmitter);

// ------------------------------------------------------------------ canary
typedef enum {
  BleCanaryTypeHitOnce = 0,
  BleCanaryTypeHitAlways = 1,
} BleCanaryType;

typedef struct BleDebugCanary BleDebugCanary;

BleDebugCanary* ble_debug_canary_alloc(BleCanaryType type);
void ble_debug_canary_free(BleDebugCanary* canary);
// Logs the message (Warn, `tag`) when the canary fires: always, or only the
// first time.
void ble_debug_canary_test_log(BleDebugCanary* canary, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
uint32_t ble_debug_canary_hit_count(BleDebugCanary* canary);

#ifdef __cplusplus
}
#endif
