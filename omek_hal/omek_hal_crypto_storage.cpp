// Key storage over the NWP common flash.
//
// Bounds: every flash access here lies inside the partition it belongs to.
// A slot counts only when its header and its data both end at or before the
// partition's last address; anything else (a foreign magic, an impossible
// size, a slot running past the end) is damage: reads stop there (NotFound
// or ErrorCrc) and appends are refused (Fail) until the partition is wiped,
// so a damaged store is never written over.
//
// Free-space arithmetic keeps the rule of the stored format: a new slot must
// end strictly before the partition's last address, so that byte is never
// used (Main holds 15 keys of the largest size, User 3).
#include "omek_hal_crypto_storage.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "crc32_calc.h"
#include "memmgr.h"
#include "nvm.h"
#include "omek_check.h"
#include "omek_log.h"
#include "omek_record.h"
#include "sl_nwp.h"

namespace {

// Turns key objects into checksummed slots in flash and finds them again by walking from a
// partition's start, since no index is kept. Both walks step by header size plus key size: appends
// go through find_place, which looks at headers alone, while reads go through the iterator, which
// loads every slot it passes and checks its CRC. A write runs in a fixed order: access mode,
// place, header, key bytes, read-back. Besides the flash contents, the shared state is the access
// mode counter in the NVM, which is looked up again on each write and wipe.
constexpr const char* kTag = "OmekHalCryptoStorage";
constexpr uint32_t kHeaderSize = OMEK_HAL_CRYPTO_SLOT_HEADER_SIZE;
// The CRC field sits at bytes 24 to 27 of the header, so the sum stops just before it and doesn't
// cover itself.
constexpr uint32_t kCrcCoveredHeader = 24;

struct PartitionRange {
  uint32_t first, last;  // inclusive
};
constexpr PartitionRange kPartitions[OmekHalCryptoPartitionMax] = {{0x0000, 0x3FFF}, {0x4000, 0x4FFF}};

const PartitionRange& range_of(OmekHalCryptoPartition partition) {
  // The cast turns a negative value into a huge one, so this one comparison catches both ends
  // before the table is indexed.
  omek_check(uint32_t(partition) < OmekHalCryptoPartitionMax);
  return kPartitions[partition];
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
// Least significant byte first, whatever the CPU's own order: the slot magic 0x56454C4B is stored
// as 4B 4C 45 56.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The bytes are widened to uint32_t before shifting; a plain uint8_t would become a signed int,
// and a top byte of 0x80 or more shifted by 24 would overflow it.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A heap buffer that is wiped before it is freed.
class WipedBuffer {
 public:
  explicit WipedBuffer(size_t size) : size_(size), bytes_(static_cast<uint8_t*>(omek_malloc(size))) {}
  // The wipe has to come before the free, while the block still belongs to this object.
  // mbedtls_platform_zeroize is used because a plain memset just before a free may be optimised
  // away.
  ~WipedBuffer() {
    mbedtls_platform_zeroize(bytes_, size_);
    omek_free(bytes_);
  }
  // A copy would hold the same pointer, and the second destructor would wipe and free a block that
  // is already gone.
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  uint8_t* data() { return bytes_; }

 private:
  size_t size_;
  uint8_t* bytes_;
};

OmekHalCryptoStatus flash_read(uint32_t address, uint8_t* out, size_t length) {
  // An empty key has no data bytes, so load_key asks for length 0 here; that succeeds without a
  // flash command.
  if (length == 0) return OmekHalCryptoStatusOk;
  sl_status_t status = sl_si91x_command_to_read_common_flash(address, length, out);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(kTag, "Failed to read from NWP flash: 0x%08lx\r\n", (unsigned long)status);
    return OmekHalCryptoStatusFail;
  }
  return OmekHalCryptoStatusOk;
}

OmekHalCryptoStatus flash_write(uint32_t address, const uint8_t* data, size_t length) {
  if (length == 0) return OmekHalCryptoStatusOk;
  // The last argument selects the operation: 0 programs the bytes, and the wipe passes 1 to erase.
  sl_status_t status = sl_si91x_command_to_write_common_flash(address, data, uint32_t(length), 0);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(kTag, "Failed to write to NWP flash: 0x%08lx\r\n", (unsigned long)status);
    return OmekHalCryptoStatusFail;
  }
  return OmekHalCryptoStatusOk;
}

// Whether `length` bytes from `address` end at or before the partition's
// last address (computed without overflow).
bool fits(const PartitionRange& r, uint32_t address, uint32_t length) {
  // The order of the tests matters: address <= last must hold before the subtraction, or it would
  // wrap. Example for User: from 0x4FA0, 0x4FFF - 0x4FA0 + 1 leaves 96 bytes, so a slot of 28 + 80
  // = 108 doesn't fit.
  return address >= r.first && address <= r.last && length <= r.last - address + 1;
}

bool is_slot_sane(const PartitionRange& r, uint32_t address, const OmekHalCryptoKeySlotHeader& h) {
  // The size field is 16 bits and may hold up to 65535 when damaged. Capping it first protects the
  // key buffer as well as the partition, since load_key reads this many bytes into key->data.
  return h.size <= OMEK_HAL_CRYPTO_KEY_DATA_SIZE && fits(r, address, kHeaderSize + h.size);
}

// Reads the slot header at `offset`. StorageFull at or beyond the last
// address; NotFound where no sound slot starts (erased flash, damage, a
// header or slot that would run past the end); Fail on a refused read.
OmekHalCryptoStatus open_slot(OmekHalCryptoPartition partition, uint32_t offset, OmekHalCryptoKeySlot* slot) {
  const PartitionRange& r = range_of(partition);
  // The iterator's end condition, and also the guard for the addition below: an offset set by a
  // caller can't carry the address out of the partition.
  if (offset >= r.last - r.first) return OmekHalCryptoStatusStorageFull;
  uint32_t address = r.first + offset;
  if (!fits(r, address, kHeaderSize)) return OmekHalCryptoStatusNotFound;
  uint8_t raw[kHeaderSize];
  OmekHalCryptoStatus status = flash_read(address, raw, sizeof raw);
  if (status != OmekHalCryptoStatusOk) return status;
  // An erased header has a magic of all ones, so it fails the same test as a damaged one, and
  // readers get NotFound for both.
  OmekHalCryptoKeySlotHeader header = omek_hal_crypto_slot_header_decode(raw);
  if (header.magic_number != OMEK_HAL_CRYPTO_SLOT_MAGIC || !is_slot_sane(r, address, header))
    return OmekHalCryptoStatusNotFound;
  // The slot is filled in only after the checks, so on failure the caller's object is left as it
  // was.
  slot->header = header;
  slot->address = {partition, offset};
  return OmekHalCryptoStatusOk;
}

// Reads the open slot's key bytes into `key` and checks its CRC.
OmekHalCryptoStatus load_key(const OmekHalCryptoKeySlot& slot, OmekHalCryptoKey* key) {
  const PartitionRange& r = range_of(slot.address.partition);
  // Relies on open_slot having checked the slot: neither the size nor the address is tested again
  // here.
  OmekHalCryptoStatus status = flash_read(r.first + slot.address.offset + kHeaderSize, key->data, slot.header.size);
  if (status != OmekHalCryptoStatusOk) return status;
  key->length = slot.header.size;
  key->type = OmekHalCryptoKeyType(slot.header.type);
  key->flags = OmekHalCryptoKeyFlag(slot.header.flags);
  // Clears the unused tail so that no old heap contents travel with the key. The CRC doesn't
  // depend on this, because omek_hal_crypto_slot_crc supplies its own zero padding.
  memset(key->data + key->length, 0, sizeof key->data - key->length);
  if (omek_hal_crypto_slot_crc(&slot.header, key->data, key->length) != slot.header.crc32) {
    OMEK_LOG_E(kTag, "Error: Key CRC32 mismatch for read key\r\n");
    return OmekHalCryptoStatusErrorCrc;
  }
  return OmekHalCryptoStatusOk;
}

OmekHalCryptoKey* key_alloc() { return static_cast<OmekHalCryptoKey*>(omek_malloc(sizeof(OmekHalCryptoKey))); }

// Finds where a new slot of `length` bytes for (`type`, `id`) goes.
OmekHalCryptoStatus find_place(OmekHalCryptoPartition partition, OmekHalCryptoKeyType type, uint32_t id,
                               uint32_t length, uint32_t* offset_out) {
  // The walk looks at headers and not at key CRCs, so a slot with a damaged key byte is still
  // stepped over and still counts as a duplicate. The result is an offset from the partition's
  // start, set only when Ok is returned.
  const PartitionRange& r = range_of(partition);
  const uint32_t end = r.last;
  uint32_t offset = 0;
  for (;;) {
    uint32_t address = r.first + offset;
    // Not even a bare header would end before the last address. Testing this first also keeps the
    // header read inside the partition.
    if (address + kHeaderSize >= end) return OmekHalCryptoStatusStorageFull;
    uint8_t raw[kHeaderSize];
    OmekHalCryptoStatus status = flash_read(address, raw, sizeof raw);
    if (status != OmekHalCryptoStatusOk) return status;
    OmekHalCryptoKeySlotHeader h = omek_hal_crypto_slot_header_decode(raw);
    // An erased magic marks the end of the run. This must be tested before the soundness check,
    // which would otherwise report the normal free area as damage.
    if (h.magic_number == OMEK_HAL_CRYPTO_SLOT_ERASED) break;
    // Anything but a sound slot means the partition is damaged: appending
    // past it could land on top of data nobody can account for.
    if (h.magic_number != OMEK_HAL_CRYPTO_SLOT_MAGIC || !is_slot_sane(r, address, h)) return OmekHalCryptoStatusFail;
    if (h.type == type && h.id == id) return OmekHalCryptoStatusDuplicate;
    offset += kHeaderSize + h.size;
  }
  uint32_t address = r.first + offset;
  // Example for Main with 15 of the largest keys: the offset is 15 * 1024 = 15360, and 15360 + 28
  // + 996 = 16384 is above 16383, so the key is refused, while a 16-byte key ends at 15404 and
  // fits.
  if (address + kHeaderSize + length > end) {
    OMEK_LOG_E(kTag, "Key exceeds storage limits");
    return OmekHalCryptoStatusStorageFull;
  }
  // The place must be erased flash all the way: NOR writes only clear bits.
  WipedBuffer buffer(kHeaderSize + length);
  // Covers just the bytes the new slot will take; what lies beyond them is left for the next
  // append to check.
  OmekHalCryptoStatus status = flash_read(address, buffer.data(), kHeaderSize + length);
  if (status != OmekHalCryptoStatusOk) return status;
  for (uint32_t i = 0; i < kHeaderSize + length; ++i)
    if (buffer.data()[i] != 0xFF) return OmekHalCryptoStatusFail;
  *offset_out = offset;
  return OmekHalCryptoStatusOk;
}

// Reads back what was written at `address` and compares.
OmekHalCryptoStatus verify(uint32_t address, const uint8_t* header, const OmekHalCryptoKey* key) {
  // The copy read back contains the key itself, hence the buffer that is wiped on return.
  WipedBuffer back(kHeaderSize + key->length);
  OmekHalCryptoStatus status = flash_read(address, back.data(), kHeaderSize + key->length);
  if (status != OmekHalCryptoStatusOk) return status;
  // Both parts are compared with the caller's bytes, not through the CRC, so a bit that failed to
  // program shows up directly as FailWrite.
  if (memcmp(back.data(), header, kHeaderSize) != 0 || memcmp(back.data() + kHeaderSize, key->data, key->length) != 0) {
    OMEK_LOG_E(kTag, "Failed to write key\r\n");
    return OmekHalCryptoStatusFailWrite;
  }
  return OmekHalCryptoStatusOk;
}

}  // namespace

// ------------------------------------------------------------ slot layout

uint32_t omek_hal_crypto_storage_partition_first(OmekHalCryptoPartition partition) { return range_of(partition).first; }
uint32_t omek_hal_crypto_storage_partition_last(OmekHalCryptoPartition partition) { return range_of(partition).last; }

// Writes field by field at fixed offsets, so the stored form doesn't depend on struct padding or
// on the CPU's byte order. Any change to an offset must be mirrored in the decoder, and makes
// existing slots unreadable.
void omek_hal_crypto_slot_header_encode(const OmekHalCryptoKeySlotHeader* h, uint8_t out[kHeaderSize]) {
  omek_check(h != nullptr && out != nullptr);
  put32(out + 0, h->magic_number);
  put16(out + 4, h->reserved);
  put16(out + 6, h->size);
  put32(out + 8, h->type);
  put32(out + 12, h->flags);
  put32(out + 16, h->id);
  put32(out + 20, h->reserved1);
  put32(out + 24, h->crc32);
}

// Accepts any 28 bytes and judges nothing; callers must check the magic and the size before they
// use the result.
OmekHalCryptoKeySlotHeader omek_hal_crypto_slot_header_decode(const uint8_t in[kHeaderSize]) {
  omek_check(in != nullptr);
  OmekHalCryptoKeySlotHeader h;
  h.magic_number = get32(in + 0);
  h.reserved = get16(in + 4);
  h.size = get16(in + 6);
  h.type = get32(in + 8);
  h.flags = get32(in + 12);
  h.id = get32(in + 16);
  h.reserved1 = get32(in + 20);
  h.crc32 = get32(in + 24);
  return h;
}

uint32_t omek_hal_crypto_slot_crc(const OmekHalCryptoKeySlotHeader* header, const uint8_t* data, size_t size) {
  omek_check(header != nullptr && (data != nullptr || size == 0));
  // Also protects the padding loop below, where a larger size would make the unsigned subtraction
  // wrap to a huge count.
  omek_check(size <= OMEK_HAL_CRYPTO_KEY_DATA_SIZE);
  uint8_t raw[kHeaderSize];
  omek_hal_crypto_slot_header_encode(header, raw);
  uint32_t crc = crc32_calc_buffer(0, raw, kCrcCoveredHeader);
  // Passing the previous result back in continues the same sum, as if header, key and padding were
  // one buffer.
  crc = crc32_calc_buffer(crc, data, size);
  static const uint8_t zeros[64] = {};
  // The sum runs over 24 + 996 = 1020 bytes whatever the key's size. For a 16-byte key, 980 zeros
  // remain: 15 blocks of 64 and a last one of 20.
  for (size_t left = OMEK_HAL_CRYPTO_KEY_DATA_SIZE - size; left > 0;) {
    size_t n = left < sizeof zeros ? left : sizeof zeros;
    crc = crc32_calc_buffer(crc, zeros, n);
    left -= n;
  }
  return crc;
}

OmekHalCryptoKeySlotHeader omek_hal_crypto_slot_header_make(const OmekHalCryptoKey* key, uint32_t id) {
  omek_check(key != nullptr && key->length <= OMEK_HAL_CRYPTO_KEY_DATA_SIZE);
  OmekHalCryptoKeySlotHeader h;
  h.magic_number = OMEK_HAL_CRYPTO_SLOT_MAGIC;
  // The reserved fields are all ones, the same as erased flash, and they are part of the CRC, so a
  // different filler would change the stored checksum.
  h.reserved = 0xFFFF;
  h.size = key->length;
  h.type = key->type;
  h.flags = key->flags;
  h.id = id;
  h.reserved1 = 0xFFFFFFFFu;
  // Must stay last, since the sum covers the fields set above.
  h.crc32 = omek_hal_crypto_slot_crc(&h, key->data, key->length);
  return h;
}

// ------------------------------------------------------------- the store

OmekHalCryptoKeyIter omek_hal_crypto_key_iter_init(OmekHalCryptoPartition partition) {
  // Called for its check alone, so that a bad partition stops here and not at the first step of
  // the walk.
  range_of(partition);
  return OmekHalCryptoKeyIter{{partition, 0}};
}

OmekHalCryptoStatus omek_hal_crypto_key_iter_get_and_advance(OmekHalCryptoKeyIter* iter, OmekHalCryptoKey** key_out,
                                                             OmekHalCryptoKeySlot* slot_out) {
  omek_check(iter != nullptr && key_out != nullptr);
  OmekHalCryptoKeySlot slot;
  OmekHalCryptoStatus status = open_slot(iter->address.partition, iter->address.offset, &slot);
  if (status != OmekHalCryptoStatusOk) return status;
  OmekHalCryptoKey* key = key_alloc();
  status = load_key(slot, key);
  if (status != OmekHalCryptoStatusOk) {
    // The key bytes may already have been read when the CRC fails, so the object is released here
    // and key_out stays untouched.
    omek_hal_crypto_key_free(key);
    return status;
  }
  *key_out = key;
  if (slot_out) *slot_out = slot;
  // Moves on only after success. A damaged slot therefore gives the same error on every further
  // call, and a loop must stop on any status but Ok.
  iter->address.offset += kHeaderSize + slot.header.size;
  return OmekHalCryptoStatusOk;
}

OmekHalCryptoStatus omek_hal_crypto_storage_read_ex(OmekHalCryptoKey** key_out, OmekHalCryptoKeySlot* slot,
                                                    OmekHalCryptoPartition partition, OmekHalCryptoKeyType type,
                                                    uint32_t id) {
  omek_check(key_out != nullptr);
  OmekHalCryptoKeyIter iter = omek_hal_crypto_key_iter_init(partition);
  for (;;) {
    OmekHalCryptoKey* key = nullptr;
    OmekHalCryptoKeySlot found;
    OmekHalCryptoStatus status = omek_hal_crypto_key_iter_get_and_advance(&iter, &key, &found);
    // For a search, running off the end simply means that the key isn't there.
    if (status == OmekHalCryptoStatusStorageFull) return OmekHalCryptoStatusNotFound;
    if (status != OmekHalCryptoStatusOk) return status;
    if (found.header.id == id && found.header.type == type) {
      *key_out = key;
      if (slot) *slot = found;
      return OmekHalCryptoStatusOk;
    }
    // Keys that don't match were loaded in full to check their CRC, and are released before the
    // next step; the match is handed to the caller.
    omek_hal_crypto_key_free(key);
  }
}

OmekHalCryptoStatus omek_hal_crypto_storage_read(OmekHalCryptoKey** key_out, OmekHalCryptoPartition partition,
                                                 OmekHalCryptoKeyType type, uint32_t id) {
  return omek_hal_crypto_storage_read_ex(key_out, nullptr, partition, type, id);
}

OmekHalCryptoStatus omek_hal_crypto_storage_write_ex(const OmekHalCryptoKey* key, OmekHalCryptoPartition partition,
                                                     uint32_t id, OmekHalCryptoKeySlot* slot_out) {
  omek_check(key != nullptr && key->length <= OMEK_HAL_CRYPTO_KEY_DATA_SIZE);
  const PartitionRange& r = range_of(partition);
  // Checked before any flash access, so a locked store answers ErrorAccess even for a key that
  // would be a duplicate or too large.
  if (omek_hal_crypto_storage_get_access_mode() != OmekHalCryptoStorageAccessModeReadWrite)
    return OmekHalCryptoStatusErrorAccess;
  uint32_t offset = 0;
  OmekHalCryptoStatus status = find_place(partition, key->type, id, key->length, &offset);
  if (status == OmekHalCryptoStatusDuplicate) {
    OMEK_LOG_E(kTag, "Key with type %d and id 0x%08lx already exists", int(key->type), (unsigned long)id);
    return status;
  }
  if (status == OmekHalCryptoStatusStorageFull) {
    OMEK_LOG_E(kTag, "No free space for key storage");
    return status;
  }
  if (status != OmekHalCryptoStatusOk) {
    OMEK_LOG_E(kTag, "Failed to find a clean place for key storage: %d", int(status));
    return status;
  }
  OmekHalCryptoKeySlotHeader header = omek_hal_crypto_slot_header_make(key, id);
  // Filled in before the flash is written, so it may describe a slot that failed; callers must
  // look at the status first.
  if (slot_out) *slot_out = OmekHalCryptoKeySlot{header, {partition, offset}};
  uint8_t raw[kHeaderSize];
  omek_hal_crypto_slot_header_encode(&header, raw);
  uint32_t address = r.first + offset;
  // Header first, then the key. If the second write doesn't happen, the header still tells later
  // appends how far to skip, and readers get a CRC error for the missing bytes.
  status = flash_write(address, raw, kHeaderSize);
  if (status == OmekHalCryptoStatusOk) status = flash_write(address + kHeaderSize, key->data, key->length);
  if (status != OmekHalCryptoStatusOk) return status;
  return verify(address, raw, key);
}

OmekHalCryptoStatus omek_hal_crypto_storage_wipe(OmekHalCryptoPartition partition) {
  const PartitionRange& r = range_of(partition);
  if (omek_hal_crypto_storage_get_access_mode() != OmekHalCryptoStorageAccessModeReadWrite)
    return OmekHalCryptoStatusErrorAccess;
  // The range is inclusive, hence the + 1: 0x4000 bytes for Main and 0x1000 for User. The data
  // pointer is null because an erase has nothing to write.
  sl_status_t status = sl_si91x_command_to_write_common_flash(r.first, nullptr, r.last - r.first + 1, 1);
  return status == SL_STATUS_OK ? OmekHalCryptoStatusOk : OmekHalCryptoStatusFail;
}

// ----------------------------------------------------------- access mode

OmekHalCryptoStatus omek_hal_crypto_storage_set_access_mode(OmekHalCryptoStorageAccessMode mode) {
  omek_check(mode == OmekHalCryptoStorageAccessModeReadOnly || mode == OmekHalCryptoStorageAccessModeReadWrite);
  Nvm* nvm = static_cast<Nvm*>(omek_record_open("nvm"));
  bool ok = nvm_write_counter(nvm, NvmKeyCryptoAccessMode, uint32_t(mode));
  omek_record_close("nvm");
  return ok ? OmekHalCryptoStatusOk : OmekHalCryptoStatusFail;
}

OmekHalCryptoStorageAccessMode omek_hal_crypto_storage_get_access_mode(void) {
  Nvm* nvm = static_cast<Nvm*>(omek_record_open("nvm"));
  // Starts from the strict answer; just two cases below lift it, so a failed read or an odd value
  // leaves the store read-only.
  OmekHalCryptoStorageAccessMode mode = OmekHalCryptoStorageAccessModeReadOnly;
  switch (nvm_presence(nvm, NvmKeyCryptoAccessMode, nullptr)) {
    case NvmPresenceAbsent:
      mode = OmekHalCryptoStorageAccessModeReadWrite;  // never set: the factory state
      break;
    case NvmPresencePresent: {
      uint32_t value = 0;
      if (nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value) && value == OmekHalCryptoStorageAccessModeReadWrite)
        mode = OmekHalCryptoStorageAccessModeReadWrite;
      break;
    }
    case NvmPresenceUnreadable:
      break;
  }
  omek_record_close("nvm");
  return mode;
}
