// Key storage: crypto key objects kept in two partitions of the network
// processor's common flash, each a packed, append-only run of slots (a
// 28-byte header, then the key bytes) checked by a CRC-32, found by key type
// and id. A partition only grows; the only way to replace a key is to wipe
// the whole partition. A device-wide access mode, kept in the NVM service,
// makes the store read-only once provisioning is finished.
//
// Any firmware thread (not interrupts). No lock of its own: the NWP
// serialises flash commands, the system has one writer at a time (the
// key-storage command) and readers may run concurrently. Keys returned are
// the caller's to free (omek_hal_crypto_key_free). Operations that read the
// access mode open the record "nvm" first, so they wait for the NVM service.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "omek_hal_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  OmekHalCryptoPartitionMain = 0,  // common flash 0x0000..0x3FFF
  OmekHalCryptoPartitionUser = 1,  // common flash 0x4000..0x4FFF
  OmekHalCryptoPartitionMax = 2,
} OmekHalCryptoPartition;

#define OMEK_HAL_CRYPTO_SLOT_MAGIC 0x56454C4Bu
#define OMEK_HAL_CRYPTO_SLOT_ERASED 0xFFFFFFFFu
#define OMEK_HAL_CRYPTO_SLOT_HEADER_SIZE 28u

// A slot header as stored: 28 bytes, little-endian, in this order. The CRC
// is the CRC-32 of crc32_calc_buffer over the first 24 header bytes,
// continued over the key bytes zero-padded to OMEK_HAL_CRYPTO_KEY_DATA_SIZE.
typedef struct {
  uint32_t magic_number;  // OMEK_HAL_CRYPTO_SLOT_MAGIC
  uint16_t reserved;      // 0xFFFF
  uint16_t size;          // key bytes after the header, 0..996
  uint32_t type;          // OmekHalCryptoKeyType
  uint32_t flags;         // OmekHalCryptoKeyFlag
  uint32_t id;
  uint32_t reserved1;     // 0xFFFFFFFF
  uint32_t crc32;
} OmekHalCryptoKeySlotHeader;

typedef struct {
  OmekHalCryptoPartition partition;
  uint32_t offset;  // from the partition's first address
} OmekHalCryptoKeyAddress;

typedef struct {
  OmekHalCryptoKeySlotHeader header;
  OmekHalCryptoKeyAddress address;
} OmekHalCryptoKeySlot;

typedef struct {
  OmekHalCryptoKeyAddress address;
} OmekHalCryptoKeyIter;

typedef enum {
  OmekHalCryptoStorageAccessModeReadOnly = 0,
  OmekHalCryptoStorageAccessModeReadWrite = 1,
} OmekHalCryptoStorageAccessMode;

// ------------------------------------------------------- slot layout
// Pure functions of the storage format; any context.

// First and last (inclusive) common-flash address of a partition. Fatal
// check: a partition outside Main/User.
uint32_t omek_hal_crypto_storage_partition_first(OmekHalCryptoPartition partition);
uint32_t omek_hal_crypto_storage_partition_last(OmekHalCryptoPartition partition);

// The header of a slot for `key` under `id`, with its CRC.
OmekHalCryptoKeySlotHeader omek_hal_crypto_slot_header_make(const OmekHalCryptoKey* key, uint32_t id);
// The slot CRC of `header`'s first 24 bytes and `size` key bytes (at most
// OMEK_HAL_CRYPTO_KEY_DATA_SIZE, fatal check) padded with zeros.
uint32_t omek_hal_crypto_slot_crc(const OmekHalCryptoKeySlotHeader* header, const uint8_t* data, size_t size);
// The 28 stored bytes of a header, and back.
void omek_hal_crypto_slot_header_encode(const OmekHalCryptoKeySlotHeader* header,
                                        uint8_t out[OMEK_HAL_CRYPTO_SLOT_HEADER_SIZE]);
OmekHalCryptoKeySlotHeader omek_hal_crypto_slot_header_decode(const uint8_t in[OMEK_HAL_CRYPTO_SLOT_HEADER_SIZE]);

// ---------------------------------------------------------- the store

// Appends `key` as a new slot under `id`. `slot_out` (may be null) receives
// the header and address written. ErrorAccess (read-only mode), Duplicate
// (this type and id exist), StorageFull, Fail (flash refused, or the
// partition holds something that is not a slot), FailWrite (read-back
// differs). Nothing is written unless the whole slot fits in the partition.
OmekHalCryptoStatus omek_hal_crypto_storage_write_ex(const OmekHalCryptoKey* key, OmekHalCryptoPartition partition,
                                                     uint32_t id, OmekHalCryptoKeySlot* slot_out);
// The first key of `type` and `id`, in a new key object.
OmekHalCryptoStatus omek_hal_crypto_storage_read(OmekHalCryptoKey** key_out, OmekHalCryptoPartition partition,
                                                 OmekHalCryptoKeyType type, uint32_t id);
// As _read, and its slot in `slot` (may be null). NotFound when the walk
// reaches the erased area, or a slot that would pass the partition's end;
// ErrorCrc or Fail when it meets a damaged slot or a refused read first (a
// damaged slot hides every slot after it).
OmekHalCryptoStatus omek_hal_crypto_storage_read_ex(OmekHalCryptoKey** key_out, OmekHalCryptoKeySlot* slot,
                                                    OmekHalCryptoPartition partition, OmekHalCryptoKeyType type,
                                                    uint32_t id);

OmekHalCryptoKeyIter omek_hal_crypto_key_iter_init(OmekHalCryptoPartition partition);
// Loads the slot at the iterator into a new key and `slot_out` (may be
// null) and advances past it. StorageFull at the partition's end; NotFound
// at the erased area, or at a slot that would pass the partition's end;
// ErrorCrc, Fail: the iterator stays where it is.
OmekHalCryptoStatus omek_hal_crypto_key_iter_get_and_advance(OmekHalCryptoKeyIter* iter, OmekHalCryptoKey** key_out,
                                                             OmekHalCryptoKeySlot* slot_out);

// Erases the whole partition. ErrorAccess (read-only mode) or Fail.
OmekHalCryptoStatus omek_hal_crypto_storage_wipe(OmekHalCryptoPartition partition);

// Stores the access mode in the NVM counter. Ok, or Fail when the NVM
// write failed.
OmekHalCryptoStatus omek_hal_crypto_storage_set_access_mode(OmekHalCryptoStorageAccessMode mode);
// The access mode: ReadWrite when no counter was ever stored (the factory
// state); ReadOnly when it says so, and also when a stored counter cannot
// be read or holds a value above 1 (the store fails closed).
OmekHalCryptoStorageAccessMode omek_hal_crypto_storage_get_access_mode(void);

#ifdef __cplusplus
}
#endif
