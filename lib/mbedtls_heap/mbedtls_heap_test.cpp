// mbedTLS's memory comes from the firmware heap and goes back to it.
#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/sha256.h>

#include <stdint.h>

#include "mbedtls_heap.h"
#include "memmgr.h"

TEST(MbedtlsHeap, BignumsLiveOnTheFirmwareHeapAndReturnToIt) {
  omek_free(omek_malloc(8));  // sets the heap up
  size_t before = memmgr_get_free_heap();
  mbedtls_mpi x;
  mbedtls_mpi_init(&x);
  // 2^4000 needs 4001 bits: about 500 bytes of limbs.
  ASSERT_EQ(mbedtls_mpi_lset(&x, 1), 0);
  ASSERT_EQ(mbedtls_mpi_shift_l(&x, 4000), 0);
  size_t during = memmgr_get_free_heap();
  // 4001 bits round up to 504 bytes of limbs, with 32-bit or 64-bit limbs alike, so 500 is a safe
  // lower bound.
  EXPECT_LE(during + 500, before);
  mbedtls_mpi_free(&x);
  // Exact equality catches even one leaked block, so nothing between the two readings may keep an
  // allocation.
  EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST(MbedtlsHeap, LibraryStillComputesCorrectly) {
  unsigned char digest[32];
  // The last argument 0 selects SHA-256; 1 would select SHA-224.
  ASSERT_EQ(mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>("abc"), 3, digest, 0), 0);
  const unsigned char expected[4] = {0xba, 0x78, 0x16, 0xbf};
  EXPECT_EQ(memcmp(digest, expected, 4), 0);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(MbedtlsHeap, CallocRefusesOverflowAndGivesZeroSizedRequestsABlock) {
  // SIZE_MAX / 2 exceeds SIZE_MAX / 4, so the request is refused before the product can wrap.
  EXPECT_EQ(velkor_mbedtls_calloc(SIZE_MAX / 2, 4), nullptr);
  void* a = velkor_mbedtls_calloc(0, 16);
  void* b = velkor_mbedtls_calloc(16, 0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  // Both blocks are still held here, so their addresses cannot coincide.
  EXPECT_NE(a, b);
  unsigned char* z = static_cast<unsigned char*>(velkor_mbedtls_calloc(3, 5));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(z[i], 0);
  velkor_mbedtls_free(z);
  velkor_mbedtls_free(a);
  velkor_mbedtls_free(b);
  velkor_mbedtls_free(nullptr);
}
