/*
 * Judges received records, bounds flash ranges and prepares outgoing records, keeping no state
 * between calls. crypto_backup_event_check copies the bytes into the caller's record before
 * judging them, and looks at sizes only. A write's address therefore needs the separate
 * crypto_backup_range_in_area check before flash is touched.
 */
#include "crypto_backup_protocol.h"

#include <stddef.h>
#include <string.h>

// Records are copied to and from the link as raw bytes, so padding or a moved field would change
// the wire format.
static_assert(sizeof(CryptoBackupEvent) == CRYPTO_BACKUP_EVENT_SIZE, "record layout");
static_assert(offsetof(CryptoBackupEvent, address) == 4, "record layout");
static_assert(offsetof(CryptoBackupEvent, data_size) == 8, "record layout");
static_assert(offsetof(CryptoBackupEvent, data) == CRYPTO_BACKUP_HEADER_SIZE, "record layout");
static_assert(CRYPTO_BACKUP_AREA_SIZE % CRYPTO_BACKUP_DATA_SIZE == 0, "whole packets");

CryptoBackupEventCheck crypto_backup_event_check(const void* data, size_t size, CryptoBackupEvent* event) {
  // Filled before any check, so the caller can still log the command of a refused record.
  memset(event, 0, sizeof *event);
  if (size > 0) memcpy(event, data, size < sizeof *event ? size : sizeof *event);
  if (size < CRYPTO_BACKUP_HEADER_SIZE) return CryptoBackupEventCheckTooShort;
  if (size > CRYPTO_BACKUP_EVENT_SIZE) return CryptoBackupEventCheckTooLong;
  if (event->data_size > CRYPTO_BACKUP_DATA_SIZE) return CryptoBackupEventCheckDataAboveField;
  // Cannot wrap, since shorter records have already returned. With 32 bytes received, 20 are data,
  // so a data_size of 21 is refused.
  if (event->data_size > size - CRYPTO_BACKUP_HEADER_SIZE) return CryptoBackupEventCheckDataNotReceived;
  return CryptoBackupEventCheckOk;
}

const char* crypto_backup_event_check_name(CryptoBackupEventCheck check) {
  switch (check) {
    case CryptoBackupEventCheckOk: return "ok";
    case CryptoBackupEventCheckTooShort: return "shorter than its header";
    case CryptoBackupEventCheckTooLong: return "longer than a record";
    case CryptoBackupEventCheckDataAboveField: return "data size above 512";
    case CryptoBackupEventCheckDataNotReceived: return "data size above the bytes received";
  }
  return "?";
}

bool crypto_backup_range_in_area(uint32_t address, uint32_t size) {
  if (size == 0) return false;
  // In 64 bits, so address + size cannot wrap.
  uint64_t first = CRYPTO_BACKUP_AREA_FIRST;
  uint64_t end = first + CRYPTO_BACKUP_AREA_SIZE;
  // `end` is exclusive: one byte at 0x4FFF ends at 0x5000 and passes, two bytes do not.
  return (uint64_t)address >= first && (uint64_t)address + size <= end;
}

const char* crypto_backup_cmd_name(uint32_t cmd) {
  switch (cmd) {
    case CryptoBackupCmdRead: return "Read";
    case CryptoBackupCmdWrite: return "Write";
    case CryptoBackupCmdNwpInit: return "NwpInit";
    case CryptoBackupCmdNwpDeinit: return "NwpDeinit";
    case CryptoBackupCmdUserDataWipe: return "UserDataWipe";
    case CryptoBackupCmdAsk: return "Ask";
    case CryptoBackupCmdNack: return "Nack";
    case CryptoBackupCmdError: return "Error";
    default: return "Unknown";
  }
}

void crypto_backup_event_init(CryptoBackupEvent* event, uint32_t cmd) {
  // Clears the data too, so a reused reply carries nothing over from the packet before.
  memset(event, 0, sizeof *event);
  event->cmd = cmd;
}
