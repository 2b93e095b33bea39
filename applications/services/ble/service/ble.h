// "BleSrv" (record "ble"): the BLE service. It owns host-link channel 5,
// where system frames switch the BLE stack on and off and report its status
// (handled here by a small command engine over one mailbox) and service
// frames carry characteristic values to the six GATT service objects.
//
// Contexts: the channel and link-state callbacks run in the host link's
// receive context (they check, copy and raise events, never wait without
// bound); everything else runs in the service thread, except the
// connection-change report, which the BLE worker calls from its thread.
// The instance lives for ever; it owns the mailbox, the locks, the engine,
// the processing queue and the six service objects.
#pragma once

#include <stdint.h>

#include "ble_gatt_service.h"
#include "ble_intercom_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BLE "ble"

// Limits, ms.
#define BLE_LOCK_TIMEOUT_MS 100u      // ble_lock in the event handler
#define BLE_MAILBOX_TIMEOUT_MS 100u   // mailbox for a received or injected frame
#define BLE_SEND_TIMEOUT_MS 1000u     // one system frame on channel 5
// Entries of the service processing queue.
#define BLE_MESSAGE_QUEUE_LENGTH 6u
// Connection changes the worker reported and the service thread has not yet
// sent to the host (each a SetStatus). Default 8.
#define BLE_REPORT_QUEUE_LENGTH 8u

typedef enum : uint32_t {
  BleEventTypeInitOnStart = 1,
  BleEventTypeEnableOnStart = 2,
  BleEventTypeApiCommand = 4,
  BleEventTypeFrameReceived = 8,
  BleEventTypeIntercomInit = 16,
  BleEventTypeIntercomDeinit = 32,
  BleEventTypeConnectionChanged = 64,  // the worker posted a connection change
} BleEventType;

typedef struct Ble Ble;

typedef enum : uint8_t {
  BleCommandEngineExtractFrameSourceCommandBuffer = 0,
  BleCommandEngineExtractFrameSourceIntercomBuffer = 1,
} BleCommandEngineExtractFrameSource;

typedef bool (*BleCommandHandler)(BleIntercomFrameGeneric* frame, Ble* ble);
typedef struct {
  BleCommandHandler request;
  BleCommandHandler response;
} BleCommandItem;

typedef BleIntercomFrameGeneric* (*BleCommandEngineExtractFrame)(Ble* ble, BleCommandEngineExtractFrameSource source);
typedef struct BleCommandEngine BleCommandEngine;

BleCommandEngine* ble_command_engine_alloc(Ble* ble, const BleCommandItem* commands, uint8_t commands_count,
                                           BleCommandEngineExtractFrame extract_frame);
bool ble_command_engine_run(BleCommandEngine* engine, BleCommandEngineExtractFrameSource source);

typedef void (*BleServicePostProcessCallback)(BleServiceObject* service, bool result, void* context);
void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback);

// The instance once "BleSrv" has built it, else null (any context, no wait).
Ble* ble_get_instance(void);
// The status reported to the host (any thread).
BleServiceStatus ble_get_status(Ble* ble);
BleServiceObject* ble_get_service(Ble* ble, uint8_t index);

// Reported by the worker from its thread: posted to the service thread,
// which sends the SetStatus; never waits.
void ble_connection_changed_callback(void* context, bool connected, const char* remote_dev_address);

int32_t ble_srv(void* arg);

#ifdef __cplusplus
}
#endif
