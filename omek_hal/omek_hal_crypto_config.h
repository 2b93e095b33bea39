// Options of the crypto engine (omek_hal_crypto). Build-time constants; a
// build may define any of them on the compiler's command line.
#pragma once

// OMEK_HAL_CRYPTO_WRAP_IV: the 16-byte IV under which the network processor
// wraps and later unwraps every key (CBC wrap mode), as 16 printable ASCII
// characters (the string's terminating NUL is not used).
// Default "VelkorWrapIV2026".
// Hazard: keys stored in a device's key storage were wrapped under the IV of
// the firmware that wrapped them; a build with another IV can no longer use
// them. Change it only together with a wipe of the key storage.
#ifndef OMEK_HAL_CRYPTO_WRAP_IV
#define OMEK_HAL_CRYPTO_WRAP_IV "VelkorWrapIV2026"
#endif

// OMEK_HAL_CRYPTO_TRNG_KEY: the four 32-bit words programmed into the
// network processor's true random generator before every read (its
// conditioning key). Default 0x56454C4B, 0x4F525452, 0x4E474B45, 0x59313730.
// Any value works; it is not a secret of the device.
#ifndef OMEK_HAL_CRYPTO_TRNG_KEY
#define OMEK_HAL_CRYPTO_TRNG_KEY {0x56454C4Bu, 0x4F525452u, 0x4E474B45u, 0x59313730u}
#endif

// OMEK_HAL_CRYPTO_TRNG_ATTEMPTS: calls of the random generator's read while
// it answers busy (0xB62), in all. Default 10. Range 1..255.
#ifndef OMEK_HAL_CRYPTO_TRNG_ATTEMPTS
#define OMEK_HAL_CRYPTO_TRNG_ATTEMPTS 10
#endif

// OMEK_HAL_CRYPTO_CSR_BUFFER: bytes of the heap buffer a certificate
// signing request is written into before it is copied into a key (whose
// data field holds at most OMEK_HAL_CRYPTO_KEY_DATA_SIZE bytes). Default 2048.
#ifndef OMEK_HAL_CRYPTO_CSR_BUFFER
#define OMEK_HAL_CRYPTO_CSR_BUFFER 2048
#endif
