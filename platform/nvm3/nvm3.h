// The nvm3 object store of the application core: data objects (up to
// NVM3_MAX_OBJECT_SIZE bytes) and 32-bit counters addressed by 20-bit keys,
// kept in the simulator's state directory. Every change reaches the file
// atomically before the call returns, so a power cut at any moment leaves
// either the old or the new store; a file that fails its checks is reported
// and formatted anew, never trusted.
//
// Firmware threads call it (not interrupts: a change blocks on the file
// system as a flash write stalls the core). Every operation is bracketed by
// nvm3_lockBegin()/nvm3_lockEnd(), which the firmware supplies (the NVM
// service's mutex); the weak defaults here do nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nvm3_config.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t Ecode_t;
typedef uint32_t nvm3_ObjectKey_t;

#define ECODE_NVM3_OK 0u
#define ECODE_NVM3_ERR_NOT_OPENED 0xF00E0001u            // initDefault not done, or failed
#define ECODE_NVM3_ERR_PARAMETER 0xF00E0002u             // null handle or buffer
#define ECODE_NVM3_ERR_KEY_INVALID 0xF00E0003u           // key above NVM3_KEY_MAX
#define ECODE_NVM3_ERR_KEY_NOT_FOUND 0xF00E0004u         // no object with this key
#define ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA 0xF00E0005u    // a counter read or written as data
#define ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER 0xF00E0006u
#define ECODE_NVM3_ERR_READ_DATA_SIZE 0xF00E0007u        // buffer or range does not fit the object
#define ECODE_NVM3_ERR_WRITE_DATA_SIZE 0xF00E0008u       // 0 or more than NVM3_MAX_OBJECT_SIZE bytes
#define ECODE_NVM3_ERR_STORAGE_FULL 0xF00E0009u          // capacity or object count exceeded
#define ECODE_NVM3_ERR_WRITE_FAILED 0xF00E000Au          // the flash (the file) refused the change

#define NVM3_OBJECTTYPE_DATA 0u
#define NVM3_OBJECTTYPE_COUNTER 1u

typedef struct nvm3_Handle nvm3_Handle_t;

// The default instance, opened by nvm3_initDefault().
extern nvm3_Handle_t* const nvm3_defaultHandle;

// Opens the default instance from the state directory (see nvm3_sim.h).
// OK, or NOT_OPENED when the file cannot be created. A corrupt file is
// reported on the simulator's standard error, kept beside as
// "<file>.corrupt" and replaced by an empty store (OK).
Ecode_t nvm3_initDefault(void);

// Type (NVM3_OBJECTTYPE_*) and size in bytes (4 for a counter) of `key`.
// KEY_NOT_FOUND, KEY_INVALID, NOT_OPENED, PARAMETER (null type or len).
Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len);

// Copies the whole data object into `value`, which holds `max_len` bytes.
// READ_DATA_SIZE when the object is larger than `max_len` (nothing copied);
// OBJECT_IS_NOT_DATA for a counter; KEY_NOT_FOUND; KEY_INVALID.
Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t max_len);

// Copies `len` bytes from `offset` of the data object. READ_DATA_SIZE
// unless offset + len lies within the object (checked without overflow).
Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t offset, size_t len);

// Creates or replaces a data object of 1..NVM3_MAX_OBJECT_SIZE bytes.
// WRITE_DATA_SIZE, STORAGE_FULL, WRITE_FAILED (the store is unchanged),
// OBJECT_IS_NOT_DATA when the key holds a counter.
Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value, size_t len);

// Counters. OBJECT_IS_NOT_A_COUNTER when the key holds data.
Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value);
Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value);

// Removes the object. KEY_NOT_FOUND if there is none; WRITE_FAILED.
Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key);

// Number of objects in the store (0 when not opened).
size_t nvm3_countObjects(nvm3_Handle_t* h);

// Lock hooks, called around every operation above in the calling thread.
// Supplied by the firmware; weak defaults do nothing.
void nvm3_lockBegin(void);
void nvm3_lockEnd(void);

#ifdef __cplusplus
}
#endif
