// The seam where the BLE worker and device (advertising, connections,
// security, the client's reads and writes) plug in. What exists now: the
// one worker object the BLE Init creates (a second Init reuses it), the
// attribute registry it owns and the registration of services in the NWP.
// Starting the radio is not built yet: ble_worker_start reports false and
// no pairing is ever stored, so the BLE service tells the host the truth.
// Callers: the BLE service thread; ble_worker_registry from any thread.
#pragma once

#include <stdbool.h>

#include "ble_gatt_service.h"

#ifdef __cplusplus
extern "C" {
#endif

// Run from the worker thread on a connection change; the address is the
// 18-byte text, all zero after a disconnection.
typedef void (*BleConnectionChangedCallback)(void* context, bool connected, const char* remote_dev_address);

// Creates the worker on first use; later calls keep it and only update
// the callback. Always true.
bool ble_worker_init(BleConnectionChangedCallback callback, void* context);
bool ble_worker_exists(void);
// False: the radio side is not available in this build.
bool ble_worker_start(void);
void ble_worker_stop(void);
bool ble_worker_forget_pairing(void);
bool ble_worker_pairing_exists(void);
// Registers a service in the NWP and the registry (once per service).
bool ble_worker_register_service(BleServiceObject* service, void* context);
BleServiceRegistry* ble_worker_registry(void);
// Tests: forgets the worker (the registry with it).
void ble_worker_reset_for_test(void);

#ifdef __cplusplus
}
#endif
