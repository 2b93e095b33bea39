// CRC-32 as zlib and IEEE 802.3 compute it: reflected polynomial 0xEDB88320,
// initial value and final XOR 0xFFFFFFFF; check value 0xCBF43926 over the
// ASCII text "123456789". Any thread or interrupt may call it; it allocates
// nothing and only reads the caller's buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The CRC-32 of `size` bytes at `buffer`, continuing from `crc`: pass 0 to
// start, or a previous result to extend it over more data (so a message fed
// in pieces gives the CRC of the whole). `size` 0 returns `crc` unchanged.
// Computed four bits at a time with a 16-entry table (64 bytes of table,
// two lookups per byte). Fatal check: `buffer` non-null when `size` > 0.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

#ifdef __cplusplus
}
#endif
