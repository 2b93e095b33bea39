// mbedTLS on the firmware heap. The build links mbedTLS from copies of its
// static libraries in which every call of calloc and free is renamed to the
// two functions below, so the TLS library's memory is counted in the
// firmware's heap figures like everything else the firmware allocates.
// Any thread; not interrupts (the heap's rule).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// calloc as mbedTLS expects it: zeroed memory, NULL when count x size
// overflows (mbedTLS reports that as an allocation failure). A zero-sized
// request gets a one-byte block, so every success is a distinct pointer.
// Exhaustion is a fatal stop like any firmware allocation.
void* velkor_mbedtls_calloc(size_t count, size_t size);
// free for mbedTLS: NULL is ignored; the block is wiped by the heap.
void velkor_mbedtls_free(void* p);

#ifdef __cplusplus
}
#endif
