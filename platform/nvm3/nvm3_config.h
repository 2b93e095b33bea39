// Options of the nvm3 stand-in. Each is a build-time constant; tests and
// the simulator may lower the capacity at run time (nvm3_sim.h).
#pragma once

// NVM3_MAX_OBJECT_SIZE: the largest data object, in bytes.
// Default 4092 (the largest object nvm3 keeps in one flash page with the
// default 4 KiB pages). Range 1..4092.
#define NVM3_MAX_OBJECT_SIZE 4092u

// NVM3_KEY_MAX: the largest object key. nvm3 keys are 20 bits.
// Default 0xFFFFF.
#define NVM3_KEY_MAX 0xFFFFFu

// NVM3_DEFAULT_CAPACITY: bytes the default instance holds, counting
// NVM3_OBJECT_OVERHEAD per object and its data rounded up to 4 bytes.
// Default 0x8000: the 40 KiB (0xA000) flash area less the pages nvm3 keeps
// free for repacking. A write that would exceed it is refused with
// ECODE_NVM3_ERR_STORAGE_FULL. Range 64..16 MiB.
#define NVM3_DEFAULT_CAPACITY 0x8000u

// NVM3_OBJECT_OVERHEAD: bytes of header each object costs against the
// capacity. Default 12 (key, type and length words).
#define NVM3_OBJECT_OVERHEAD 12u

// NVM3_DEFAULT_CACHE_SIZE: entries of the object cache; the store refuses
// a new object once this many exist (ECODE_NVM3_ERR_STORAGE_FULL).
// Default 200.
#define NVM3_DEFAULT_CACHE_SIZE 200u

// NVM3_STORE_FILE: the store's file in the simulator's state directory.
#define NVM3_STORE_FILE "nvm3.store"
