// Arbitrary channel-6 payloads from the host into the crypto backup
// server's record check, then into the range check a Write goes through
// before it touches flash. An accepted record must never let a command use
// data that did not arrive (data_size within 512 and within the bytes
// received); a Write the range check lets through must lie inside the key
// area; the check must agree with the rules written out here; and nothing
// is written outside the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto_backup_protocol.h"
#include "fuzz_check.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so the address sanitizer sees any read past it.
  uint8_t* payload = size ? static_cast<uint8_t*>(malloc(size)) : nullptr;
  if (size) memcpy(payload, data, size);

  CryptoBackupEvent guard[3];
  memset(guard, 0x5A, sizeof guard);
  CryptoBackupEventCheck check = crypto_backup_event_check(payload, size, &guard[1]);
  const CryptoBackupEvent& e = guard[1];
  for (size_t i = 0; i < sizeof(CryptoBackupEvent); ++i) {
    FUZZ_CHECK(reinterpret_cast<const uint8_t*>(&guard[0])[i] == 0x5A);
    FUZZ_CHECK(reinterpret_cast<const uint8_t*>(&guard[2])[i] == 0x5A);
  }
  size_t kept = size < sizeof e ? size : sizeof e;
  FUZZ_CHECK(kept == 0 || memcmp(&e, payload, kept) == 0);
  for (size_t i = kept; i < sizeof e; ++i) FUZZ_CHECK(reinterpret_cast<const uint8_t*>(&e)[i] == 0);

  CryptoBackupEventCheck expected = CryptoBackupEventCheckOk;
  if (size < CRYPTO_BACKUP_HEADER_SIZE) {
    expected = CryptoBackupEventCheckTooShort;
  } else if (size > CRYPTO_BACKUP_EVENT_SIZE) {
    expected = CryptoBackupEventCheckTooLong;
  } else if (le32(payload + 8) > CRYPTO_BACKUP_DATA_SIZE) {
    expected = CryptoBackupEventCheckDataAboveField;
  } else if (le32(payload + 8) > size - CRYPTO_BACKUP_HEADER_SIZE) {
    expected = CryptoBackupEventCheckDataNotReceived;
  }
  FUZZ_CHECK(check == expected);
  FUZZ_CHECK(crypto_backup_event_check_name(check)[0] != '?');
  FUZZ_CHECK(crypto_backup_cmd_name(e.cmd) != nullptr);

  if (check == CryptoBackupEventCheckOk) {
    // Everything a command may use arrived.
    FUZZ_CHECK(e.data_size <= CRYPTO_BACKUP_DATA_SIZE);
    FUZZ_CHECK(CRYPTO_BACKUP_HEADER_SIZE + e.data_size <= size);
    if (e.cmd == CryptoBackupCmdWrite) {
      uint32_t length = e.data_size & 0xFFFFu;
      bool inside = crypto_backup_range_in_area(e.address, length);
      uint64_t end = uint64_t(e.address) + length;
      bool expected_inside = length > 0 && e.address >= CRYPTO_BACKUP_AREA_FIRST &&
                             end <= uint64_t(CRYPTO_BACKUP_AREA_FIRST) + CRYPTO_BACKUP_AREA_SIZE;
      FUZZ_CHECK(inside == expected_inside);
      if (inside) {
        // Where the write lands: within a mock of the key area.
        static uint8_t area[CRYPTO_BACKUP_AREA_SIZE];
        memcpy(area + (e.address - CRYPTO_BACKUP_AREA_FIRST), e.data, length);
      }
    }
  }

  CryptoBackupEvent reply;
  memset(&reply, 0xA5, sizeof reply);
  crypto_backup_event_init(&reply, CryptoBackupCmdNack);
  FUZZ_CHECK(reply.cmd == CryptoBackupCmdNack && reply.address == 0 && reply.data_size == 0);
  free(payload);
  return 0;
}
