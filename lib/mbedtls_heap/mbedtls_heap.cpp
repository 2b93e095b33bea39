/*
 * Backs mbedTLS's calloc and free with the firmware heap, relying on omek_malloc to return zeroed
 * memory.
 */
#include "mbedtls_heap.h"

#include <stdint.h>

#include "memmgr.h"

void* velkor_mbedtls_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  size_t bytes = count * size;
  return omek_malloc(bytes == 0 ? 1 : bytes);
}

void velkor_mbedtls_free(void* p) {
  if (p != nullptr) omek_free(p);
}
