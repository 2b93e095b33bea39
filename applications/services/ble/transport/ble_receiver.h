// The receiver of one connection: the client's writes reach the GATT
// services, a CCCD write is answered at once, a value is answered only when
// the host has acknowledged it, and one write is open at a time.
//
// Callers: process_write_request from the worker thread; transfer_confirm
// from the BLE service thread (the host's acknowledgement). Created with
// each connection and freed when it closes; it owns its semaphore.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ble_gatt_service.h"

#ifdef __cplusplus
extern "C" {
#endif

// How long a write waits for the previous one to be acknowledged, ms.
#define BLE_RECEIVE_TIMEOUT_MS 10000u

typedef struct BleReceiver BleReceiver;

BleReceiver* ble_receiver_alloc(const uint8_t peer_addr[6]);
void ble_receiver_free(BleReceiver* receiver);
// True when the write was taken (answered now, or when the host
// acknowledges); false when refused (the client gets the ATT error at once)
// or when the previous write stayed open past its limit.
bool ble_receiver_process_write_request(BleReceiver* receiver, BleServiceObject* service, uint16_t char_index,
                                        uint16_t handle, uint32_t data_size, const uint8_t* data);
// The host acknowledged the client's value at `handle`: the client gets its
// answer (a write response, or the indication-style confirmation when the
// characteristic indicates). A handle that is not the open write's is
// ignored with a warning.
void ble_receiver_transfer_confirm(BleReceiver* receiver, uint16_t handle, uint8_t cccd_value);
// The handle of the write that waits for the host; 0 for none.
uint16_t ble_receiver_pending_handle(BleReceiver* receiver);

#ifdef __cplusplus
}
#endif
