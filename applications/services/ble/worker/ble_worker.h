// The BLE worker "BleWorker": the radio side of the BLE service. It owns a
// thread with an event loop, the BLE device (advertising, the connection,
// security), the transmitter and the queue through which the NWP's BLE
// events (SDK callbacks: copied, queued) reach that thread, where all
// device state lives. Connection changes go to the BLE service through its
// callback, which must not block (the service posts them to its own thread).
//
// Callers: the BLE service thread for init, start, stop, forget, name,
// register_service, send and receive_confirm; pairing_exists and registry
// from any thread. The worker lives from the first Init for ever (a second
// Init keeps it and takes the new callback); its thread runs from Enable
// to Disable.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ble_gatt_service.h"
#include "ble_worker_event.h"

#ifdef __cplusplus
extern "C" {
#endif

// Run from the worker thread on a connection change; the address is the
// 18-byte text, all zero after a disconnection. Must not block.
typedef void (*BleConnectionChangedCallback)(void* context, bool connected, const char* remote_dev_address);

// Creates the worker (thread not started), registers the SDK callbacks,
// creates the device (loads the bond: needs the record "nvm") with the
// default name. A later call keeps the worker and takes the new callback.
// Always true.
bool ble_worker_init(BleConnectionChangedCallback callback, void* context);
bool ble_worker_exists(void);
// Starts the thread (advertising begins) unless it runs; waits until it is
// ready. True when the device advertises or is connected; false without a
// worker.
bool ble_worker_start(void);
// Stops a running thread: a connected peer is disconnected first; returns
// after the thread ended.
void ble_worker_stop(void);
// Disconnects a connected peer and deletes the bond; the deletion's result.
bool ble_worker_forget_pairing(void);
bool ble_worker_pairing_exists(void);
// Registers a service in the NWP and the registry (once per service).
bool ble_worker_register_service(BleServiceObject* service, void* context);
// BLE service thread: a host value to the connected client (notification,
// or indication when bit 1 of `cccd_value` is set); blocks for indications.
void ble_worker_send(uint16_t handle, uint32_t data_size, const uint8_t* data, uint8_t cccd_value);
// BLE service thread: the host acknowledged the client's value at `handle`.
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value);
// The advertised name (cut to fit); applied in the worker thread.
void ble_worker_set_name(const char* name);
BleServiceRegistry* ble_worker_registry(void);

// Any context: queues an NWP event for the worker thread (a copy of
// `data_size` bytes). Exit and Disconnected are never lost to a full queue;
// other events are dropped with a warning. Fatal check: type 1..16.
void ble_worker_spawn_event(BleIncomingNwpEventType type, uint32_t data_size, const void* data);

// Tests: forgets the worker (its thread must not run).
void ble_worker_reset_for_test(void);

#ifdef __cplusplus
}
#endif
