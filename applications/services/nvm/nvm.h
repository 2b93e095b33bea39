// The NVM service: the system's persistent key-value store for small
// settings (BLE bonds, the Matter configuration, the key-storage access
// mode), a locked wrapper around the application core's nvm3 store,
// published as the record "nvm" by the start-up hook nvm_on_system_start.
//
// Any firmware thread may call the operations once it holds the record
// (omek_record_open("nvm") waits until the store is open); not interrupts.
// Every nvm3 operation runs under the service's mutex (nvm3's lock hooks),
// so calls from different threads are serialised. The service owns the
// mutex and the store; callers own their buffers.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Nvm Nvm;

// Object keys (nvm3's keys are 20 bits: the ranges stay below
// NvmKeyRangeMax, which marks the end of the key space).
typedef enum {
  NvmKeyRangeMin = 0,
  NvmKeyRangeUser1Min = 0x10000,
  NvmKeyBlePairingData = 0x10001,
  NvmKeyCryptoAccessMode = 0x10002,
  NvmKeyRangeUser1Max = 0x87000,
  NvmKeyRangeUser2Min = 0x88000,
  NvmKeyRangeMax = 0x1000000,
} NvmKey;

// What the store knows of a key.
typedef enum {
  NvmPresenceAbsent = 0,      // no object with this key
  NvmPresencePresent = 1,     // an object exists
  NvmPresenceUnreadable = 2,  // the store could not tell (not open, bad key): treat as unknown, not as absent
} NvmPresence;

// Each returns true when nvm3 answered success. Fatal check: a null
// instance or data/value pointer.
// True when an object exists; `len` (may be null) receives its size.
bool nvm_exists(Nvm* instance, uint32_t key, size_t* len);
// As nvm_exists, telling an absent object from a store that cannot answer.
NvmPresence nvm_presence(Nvm* instance, uint32_t key, size_t* len);
// The whole object into `data` (`len` bytes of room; false if larger).
bool nvm_read(Nvm* instance, uint32_t key, void* data, size_t len);
// `len` bytes from `offset` of the object.
bool nvm_read_partial(Nvm* instance, uint32_t key, void* data, size_t offset, size_t len);
// Creates or replaces the object (1..4092 bytes).
bool nvm_write(Nvm* instance, uint32_t key, const void* data, size_t len);
bool nvm_read_counter(Nvm* instance, uint32_t key, uint32_t* value);
bool nvm_write_counter(Nvm* instance, uint32_t key, uint32_t value);
bool nvm_delete(Nvm* instance, uint32_t key);

// Start-up hook (stack 2560): waits for the record "wifi" (the network
// processor started), creates the lock, opens the store, publishes "nvm".
void nvm_on_system_start(void);

#ifdef __cplusplus
}
#endif
