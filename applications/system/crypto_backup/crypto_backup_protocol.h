// The channel-6 records of the crypto backup server: one fixed 524-byte
// record in both directions, with which the host reads the whole key area
// of the NWP common flash, writes raw bytes into it and erases it. This
// module holds the wire layout, the key area's bounds and the checks of a
// received record and of a write's range; it touches no flash, so the host
// tool and the fuzz target link it as it is.
//
// Pure functions; any context.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The key area: both key-storage partitions, common-flash addresses
// 0x0000-0x4FFF.
#define CRYPTO_BACKUP_AREA_FIRST 0x0000u
#define CRYPTO_BACKUP_AREA_SIZE 0x5000u
#define CRYPTO_BACKUP_DATA_SIZE 512u
#define CRYPTO_BACKUP_HEADER_SIZE 12u
#define CRYPTO_BACKUP_EVENT_SIZE 524u
// A Read sends the area in this many records of CRYPTO_BACKUP_DATA_SIZE.
#define CRYPTO_BACKUP_READ_PACKETS (CRYPTO_BACKUP_AREA_SIZE / CRYPTO_BACKUP_DATA_SIZE)

typedef enum : uint32_t {
  CryptoBackupCmdRead = 0,
  CryptoBackupCmdWrite = 1,
  CryptoBackupCmdNwpInit = 2,
  CryptoBackupCmdNwpDeinit = 3,
  CryptoBackupCmdUserDataWipe = 4,
  CryptoBackupCmdAsk = 5,  // acknowledge
  CryptoBackupCmdNack = 6,
  CryptoBackupCmdMax = 7,
  CryptoBackupCmdError = 0xFFFFFFFFu,
} CryptoBackupCmd;

// Both directions, 524 bytes, little-endian.
typedef struct {
  uint32_t cmd;        // CryptoBackupCmd
  uint32_t address;    // Write: common-flash address to write at
  uint32_t data_size;  // meaningful bytes in `data`, at most 512
  uint8_t data[CRYPTO_BACKUP_DATA_SIZE];
} CryptoBackupEvent;

typedef enum {
  CryptoBackupEventCheckOk = 0,
  CryptoBackupEventCheckTooShort = 1,         // fewer than the 12 header bytes
  CryptoBackupEventCheckTooLong = 2,          // more than 524 bytes
  CryptoBackupEventCheckDataAboveField = 3,   // data_size above 512
  CryptoBackupEventCheckDataNotReceived = 4,  // data_size above the data bytes received
} CryptoBackupEventCheck;

// Copies what fits of the `size` received bytes into *event (the rest zero)
// and tells whether the record can be acted on. `data_size` is checked for
// every command, so no command reads data that did not arrive.
CryptoBackupEventCheck crypto_backup_event_check(const void* data, size_t size, CryptoBackupEvent* event);
const char* crypto_backup_event_check_name(CryptoBackupEventCheck check);

// Whether `size` bytes at common-flash `address` lie within the key area
// and are at least one byte (overflow-safe).
bool crypto_backup_range_in_area(uint32_t address, uint32_t size);

// "Read", "Write", "NwpInit", "NwpDeinit", "UserDataWipe", "Ask", "Nack",
// "Error", or "Unknown".
const char* crypto_backup_cmd_name(uint32_t cmd);

// A zeroed record carrying only `cmd`.
void crypto_backup_event_init(CryptoBackupEvent* event, uint32_t cmd);

#ifdef __cplusplus
}
#endif
