/*
 * Serves the `crypto` shell command, which manages keys held in the network processor's flash.
 * crypto_command takes the first word off the argument string and hands the rest to one handler,
 * which reads its fields from left to right, calls key storage and prints the outcome with a `RET:
 * 0` or `RET: 1` line. The handlers share no variables; what persists between commands lives in
 * key storage. A handler owns the key objects it is given and frees them before it returns. Dump
 * and read leave out the data of unwrapped AES, HMAC and EC private keys.
 */
#include "crypto_command.h"

#include <string.h>

#include "cli.h"
#include "memmgr.h"
#include "omek_hal_crypto.h"
#include "omek_hal_crypto_storage.h"
#include "omek_record.h"
#include "omek_stdio.h"
#include "sl_nwp.h"
#include "strint.h"

// The dump steps through this area in whole DUMP_BLOCK_SIZE blocks, 0x5000 / 1024 = 20 of them.
// Keep it a multiple of the block size, or the last block would be read and printed past the end
// of the buffer.
#define KEY_AREA_SIZE 0x5000u
#define DUMP_BLOCK_SIZE 1024u
#define PARTITION_USAGE "<partition> 0-partition_main, 1-partition_user\r\n"
#define DEFAULT_SUBJECT "CN=Default Subject, O=Default Org, C=Default Country"

// Indexed by the partition number that read_partition accepted, so a new partition needs a name
// here and a mention in PARTITION_USAGE.
static const char* const partition_names[] = {"partition_main", "partition_user"};

// Statuses without a case of their own, such as InvalidParameter and Unavailable, come out as
// "Unknown error"; callers that can meet those test for them first when they want a clearer
// message.
static void print_status(OmekHalCryptoStatus status) {
  switch (status) {
    case OmekHalCryptoStatusOk: omek_puts("Success"); return;
    case OmekHalCryptoStatusFail: omek_puts("Fail"); return;
    case OmekHalCryptoStatusFailWrite: omek_puts("Write error"); return;
    case OmekHalCryptoStatusStorageFull: omek_puts("Storage full"); return;
    case OmekHalCryptoStatusDuplicate: omek_puts("Duplicate key"); return;
    case OmekHalCryptoStatusNotFound: omek_puts("Key not found"); return;
    case OmekHalCryptoStatusErrorCrc: omek_puts("CRC error"); return;
    case OmekHalCryptoStatusErrorAccess: omek_puts("Access denied"); return;
    default: omek_puts("Unknown error"); return;
  }
}

// The table is indexed by the numeric key type, so its order must follow the OmekHalCryptoKeyType
// values. The bound check matters because crypto_read passes the type from a stored slot header,
// not one that read_type has checked.
static const char* crypto_command_show_type(uint32_t type) {
  static const char* const names[] = {
      "OmekHalCryptoKeyTypeAes128",          "OmekHalCryptoKeyTypeAes192",         "OmekHalCryptoKeyTypeAes256",
      "OmekHalCryptoKeyTypeHmacSha1",        "OmekHalCryptoKeyTypeHmacSha256",     "OmekHalCryptoKeyTypeHmacSha384",
      "OmekHalCryptoKeyTypeHmacSha512",      "OmekHalCryptoKeyTypeEcdsaPriv224",   "OmekHalCryptoKeyTypeEcdsaPriv256",
      "OmekHalCryptoKeyTypeEcdsaPub224",     "OmekHalCryptoKeyTypeEcdsaPub256",    "OmekHalCryptoKeyTypeCsrDerEcdsa256",
      "OmekHalCryptoKeyTypeCrtDerEcdsa256",  "OmekHalCryptoKeyTypeMatterAttestation",
      "OmekHalCryptoKeyTypeMatterSetup",     "OmekHalCryptoKeyTypeMatterDeviceInfo",
  };
  return type < sizeof names / sizeof names[0] ? names[type] : "Unknown type";
}

// AES, HMAC and EC private keys: their plain bytes are never shown.
static bool is_secret_type(uint32_t type) { return type <= OmekHalCryptoKeyTypeEcdsaPriv256; }

// Prints the result of one slot operation together with its RET line, so a caller must not add
// another. The type is shown in decimal and the id in hex: partition 1, type 2, id 26 reads as
// "Key 1:2:1A".
static void show_status(OmekHalCryptoStatus status, int partition, uint32_t type, uint32_t id, const char* operation) {
  if (status == OmekHalCryptoStatusOk) {
    omek_printf("Key %d:%d:%lX %s SUCCESS\r\nRET: 0\r\n", partition, (int)type, (unsigned long)id, operation);
    return;
  }
  omek_printf("Key %d:%d:%lX %s ERROR: ", partition, (int)type, (unsigned long)id, operation);
  print_status(status);
  omek_puts("RET: 1");
}

// Returns void so that a handler can refuse its arguments with a single `return
// usage_failed(...)`, which also supplies the RET line.
static void usage_failed(const char* cmd, const char* usage) {
  cli_print_usage(cmd, usage, NULL);
  omek_puts("RET: 1");
}

// Reads one word as an unsigned number in `base`.
static bool read_number(OmekString* args, uint8_t base, uint32_t* value) {
  size_t length = args_get_first_word_length(args);
  // Sixteen characters and the terminator fill `word` exactly; the check has to come before the
  // copy.
  if (length == 0 || length > 16) return false;
  char word[17];
  memcpy(word, omek_string_get_cstr(args), length);
  word[length] = '\0';
  char* end = NULL;
  uint32_t parsed = 0;
  // The parser must stop at the very end of the word. For "12x" in base 10 it stops at the x, so
  // the word is refused instead of being taken as 12.
  if (strint_to_uint32(word, &end, &parsed, base) != StrintParseNoError || end != word + length) return false;
  *value = parsed;
  // The word is removed from `args` only once it has parsed, leaving the next field at the front
  // for the next call. On failure both `args` and `*value` are unchanged.
  OmekString* rest = omek_string_alloc();
  args_read_string_and_trim(args, rest);
  omek_string_free(rest);
  return true;
}

// The range check is what allows the result to be used as an index into partition_names and as a
// storage partition.
static bool read_partition(OmekString* args, OmekHalCryptoPartition* partition) {
  uint32_t value = 0;
  if (!read_number(args, 10, &value) || value >= OmekHalCryptoPartitionMax) return false;
  *partition = (OmekHalCryptoPartition)value;
  return true;
}

// Types are typed in decimal while ids are in hex, so "10" means 10 as a type but 16 as an id.
// MatterDeviceInfo has to stay the highest type for this bound to hold.
static bool read_type(OmekString* args, OmekHalCryptoKeyType* type) {
  uint32_t value = 0;
  if (!read_number(args, 10, &value) || value > OmekHalCryptoKeyTypeMatterDeviceInfo) return false;
  *type = (OmekHalCryptoKeyType)value;
  return true;
}

// Prints rows of 32 bytes, each led by its offset. `first_offset` lets a large area be printed in
// pieces with running offsets: in the block at 0x400, the byte at i = 32 starts the row labelled
// 00000420.
static void print_bytes(const uint8_t* data, size_t size, uint32_t first_offset) {
  for (size_t i = 0; i < size; ++i) {
    if (i % 32 == 0) {
      if (i) omek_printf("\r\n");
      omek_printf("%08lx: ", (unsigned long)(first_offset + i));
    }
    omek_printf("%02x ", data[i]);
  }
  omek_printf("\r\n");
}

static void crypto_protect(OmekString* args) {
  // Without an argument the command changes nothing and only reports the current mode.
  if (!omek_string_empty(args)) {
    uint32_t readonly = 0;
    if (!read_number(args, 10, &readonly) || readonly > 1) return usage_failed("crypto protect", "<readonly: 0 or 1>\r\n");
    OmekHalCryptoStatus status = omek_hal_crypto_storage_set_access_mode(
        readonly ? OmekHalCryptoStorageAccessModeReadOnly : OmekHalCryptoStorageAccessModeReadWrite);
    if (status != OmekHalCryptoStatusOk) {
      omek_printf("Cannot set write protect flag: ");
      print_status(status);
      omek_puts("RET: 1");
      return;
    }
  }
  // The mode is read back from storage rather than echoed from the argument, so the line shows
  // what is really in force.
  bool read_only = omek_hal_crypto_storage_get_access_mode() == OmekHalCryptoStorageAccessModeReadOnly;
  omek_printf("Storage access mode is: ");
  omek_puts(read_only ? "read-only\r" : "read-write\r");
  omek_puts("RET: 0");
}

static void crypto_wipe(OmekString* args) {
  OmekHalCryptoPartition partition;
  if (!read_partition(args, &partition)) return usage_failed("crypto wipe", PARTITION_USAGE);
  OmekHalCryptoStatus status = omek_hal_crypto_storage_wipe(partition);
  if (status != OmekHalCryptoStatusOk) {
    omek_printf("Error: Failed to wipe NWP flash %s: ", partition_names[partition]);
    print_status(status);
    omek_puts("RET: 1");
    return;
  }
  omek_printf("Wipe NWP flash %s\r\n", partition_names[partition]);
  omek_puts("RET: 0");
}

// Overwrites, in a copy of the key area, the data of every slot that holds
// an unwrapped secret key with "xx"-printed zeros, so a dump never shows it.
// The walk follows the slot headers of each partition as key storage does.
static void mask_secret_slots(uint8_t* area) {
  for (int p = 0; p < OmekHalCryptoPartitionMax; ++p) {
    uint32_t first = omek_hal_crypto_storage_partition_first((OmekHalCryptoPartition)p);
    uint32_t last = omek_hal_crypto_storage_partition_last((OmekHalCryptoPartition)p);
    uint32_t at = first;
    // `last` is the offset of the partition's final byte, so last + 1 is its end. The loop goes on
    // only while a whole header still fits before that end.
    while (at + OMEK_HAL_CRYPTO_SLOT_HEADER_SIZE <= last + 1) {
      OmekHalCryptoKeySlotHeader h = omek_hal_crypto_slot_header_decode(area + at);
      // The position of the next slot comes from the size in this header, so once the magic or the
      // size is not valid there is nothing to step by and the walk of this partition ends.
      if (h.magic_number != OMEK_HAL_CRYPTO_SLOT_MAGIC || h.size > OMEK_HAL_CRYPTO_KEY_DATA_SIZE) break;
      uint32_t data_at = at + OMEK_HAL_CRYPTO_SLOT_HEADER_SIZE;
      uint32_t size = h.size;
      // Keeps the clearing inside the partition. With last = 0xFFF and data_at = 0xFF0, a size of
      // 32 is cut to 0x1000 - 0xFF0 = 16 bytes.
      if (data_at + size > last + 1) size = last + 1 - data_at;
      if (is_secret_type(h.type) && !(h.flags & OmekHalCryptoKeyFlagWrap)) memset(area + data_at, 0, size);
      // Steps by the size in the header, not the clipped one. The header length alone moves `at`
      // forward, so a slot with size 0 cannot stall the loop.
      at = data_at + h.size;
    }
  }
}

// Reads the whole area before printing any of it. A failed read therefore shows no partial dump,
// and masking can follow slots that cross a 1024-byte block boundary. This takes 20480 bytes of
// heap for the duration of the command.
static void crypto_dump(void) {
  uint8_t* area = (uint8_t*)omek_malloc(KEY_AREA_SIZE);
  for (uint32_t block = 0; block < KEY_AREA_SIZE; block += DUMP_BLOCK_SIZE) {
    if (sl_si91x_command_to_read_common_flash(block, DUMP_BLOCK_SIZE, area + block) != SL_STATUS_OK) {
      omek_printf("Error: Failed to read from NWP flash:: 0x%08lx\r\n", (unsigned long)block);
      omek_puts("RET: 1");
      // On this path the copy has not been masked yet, so it is zeroed before the memory goes back
      // to the heap.
      memset(area, 0, KEY_AREA_SIZE);
      omek_free(area);
      return;
    }
  }
  // Must stay between the last read and the first print: slot headers can be followed only in the
  // complete copy, and the prints below show whatever it holds.
  mask_secret_slots(area);
  for (uint32_t block = 0; block < KEY_AREA_SIZE; block += DUMP_BLOCK_SIZE) {
    omek_printf("Read data from NWP flash address:: 0x%08lx\r\n", (unsigned long)block);
    print_bytes(area + block, DUMP_BLOCK_SIZE, block);
  }
  memset(area, 0, KEY_AREA_SIZE);
  omek_free(area);
  omek_puts("RET: 0");
}

static void crypto_read(OmekString* args) {
  OmekHalCryptoPartition partition;
  OmekHalCryptoKeyType type;
  uint32_t id = 0;
  // The fields are taken in the order they are typed, and `||` stops at the first bad one, so
  // reordering these calls would change the command's syntax.
  if (!read_partition(args, &partition) || !read_type(args, &type) || !read_number(args, 16, &id)) {
    return usage_failed("crypto read", "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n");
  }
  OmekHalCryptoKey* key = NULL;
  OmekHalCryptoKeySlot slot;
  OmekHalCryptoStatus status = omek_hal_crypto_storage_read_ex(&key, &slot, partition, type, id);
  if (status == OmekHalCryptoStatusOk) {
    // These fields come from the stored slot header, so they show what the flash holds rather than
    // repeating the arguments.
    const OmekHalCryptoKeySlotHeader* h = &slot.header;
    omek_printf("partition: %d\r\n", (int)partition);
    omek_printf("magic_number: 0x%08lx\r\n", (unsigned long)h->magic_number);
    omek_printf("key_reserved: 0x%04X\r\n", (unsigned)h->reserved);
    omek_printf("key_size: %d\r\n", (int)h->size);
    omek_printf("key_type: %ld\r\n", (long)h->type);
    omek_printf("key_type_name: %s\r\n", crypto_command_show_type(h->type));
    omek_printf("key_flags: 0x%08lX\r\n", (unsigned long)h->flags);
    omek_printf("key_id: 0x%08lX\r\n", (unsigned long)h->id);
    omek_printf("key_reserved1: 0x%08lX\r\n", (unsigned long)h->reserved1);
    omek_printf("key_crc32: 0x%08lX\r\n", (unsigned long)h->crc32);
    omek_puts("key_data:\r");
    // A secret type is printed only when its data is wrapped; otherwise the header fields above
    // still appear and the data line stays empty. Public keys, certificates and the other types
    // above EcdsaPriv256 are printed as stored.
    if (!(is_secret_type(key->type) && !omek_hal_crypto_key_is_wrapped(key))) print_bytes(key->data, key->length, 0);
    omek_printf("\r\n");
    omek_hal_crypto_key_free(key);
  }
  show_status(status, partition, type, id, "read");
}

static void crypto_list(OmekString* args) {
  OmekHalCryptoPartition partition;
  if (!read_partition(args, &partition)) {
    return usage_failed("crypto list", "<partition> List keys from NWP flash.\r\n");
  }
  omek_puts("\t<part>\t<type>\t<id>\r");
  OmekHalCryptoKeyIter iter = omek_hal_crypto_key_iter_init(partition);
  for (;;) {
    OmekHalCryptoKey* key = NULL;
    OmekHalCryptoKeySlot slot;
    OmekHalCryptoStatus status = omek_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
    // Both statuses mean that the walk has reached its end, so the listing counts as a success,
    // even for a partition without keys.
    if (status == OmekHalCryptoStatusStorageFull || status == OmekHalCryptoStatusNotFound) {
      omek_puts("RET: 0");
      return;
    }
    if (status != OmekHalCryptoStatusOk) {
      show_status(status, partition, slot.header.type, slot.header.id, "read");
      return;
    }
    omek_printf("key:\t%d\t%d\t0x%08lX\r\n", (int)partition, (int)slot.header.type, (unsigned long)slot.header.id);
    // Each step of the iterator hands over a new key object. Only the slot header is used here,
    // but the object must still be freed on every round.
    omek_hal_crypto_key_free(key);
  }
}

#define WRITE_USAGE "<partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in byte>\r\n"

// Wraps `*key` in place when asked; false (message printed) on failure.
static bool wrap_in_place(OmekHalCryptoKey** key) {
  OmekHalCryptoKey* wrapped = NULL;
  OmekHalCryptoStatus status = omek_hal_crypto_wrap_key(*key, &wrapped);
  if (status == OmekHalCryptoStatusUnavailable) {
    omek_puts("Key wrapping is unavailable on this device\r");
    return false;
  }
  if (status != OmekHalCryptoStatusOk) {
    omek_printf("Wrapping failed: %d\r\n", (int)status);
    return false;
  }
  // The plain key is released only after wrapping has succeeded. On either failure above `*key`
  // still points to the original, which the caller has to free.
  omek_hal_crypto_key_free(*key);
  *key = wrapped;
  return true;
}

static void crypto_write(OmekString* args) {
  OmekHalCryptoPartition partition;
  OmekHalCryptoKeyType type;
  uint32_t id = 0, wrap = 0, size = 0;
  // Partition, type and size are decimal, while id and wrap are read as hex. Any nonzero wrap
  // value asks for wrapping.
  if (!read_partition(args, &partition) || !read_type(args, &type) || !read_number(args, 16, &id) ||
      !read_number(args, 16, &wrap) || !read_number(args, 10, &size)) {
    return usage_failed("crypto write", WRITE_USAGE);
  }
  // Checked before the allocation, so the typed number cannot request a buffer larger than one
  // slot's data, nor an empty one.
  if (size < 1 || size > OMEK_HAL_CRYPTO_KEY_DATA_SIZE) {
    omek_puts("Invalid data length\r");
    return usage_failed("crypto write", WRITE_USAGE);
  }
  uint8_t* data = (uint8_t*)omek_malloc(size);
  bool parsed = args_read_hex_bytes(args, data, size);
  OmekHalCryptoKey* key = NULL;
  // The key is built only from a buffer that was filled completely; a failed parse skips the call
  // and is reported below as a usage error.
  OmekHalCryptoStatus status = parsed ? omek_hal_crypto_key_init_raw(&key, type, data, size)
                                      : OmekHalCryptoStatusInvalidParameter;
  // The typed bytes may be a secret, so the buffer is cleared before any result is looked at. No
  // later exit path then has to take care of it.
  memset(data, 0, size);
  omek_free(data);
  if (!parsed) return usage_failed("crypto write", WRITE_USAGE);
  if (status != OmekHalCryptoStatusOk) {
    omek_puts("Invalid data length for selected key type\r");
    return usage_failed("crypto write", WRITE_USAGE);
  }
  if (wrap) {
    omek_puts("Wrapping the key\r");
    if (!wrap_in_place(&key)) {
      // After a failed wrap the handler still owns the unwrapped key; it is freed here and nothing
      // is written.
      omek_hal_crypto_key_free(key);
      return usage_failed("crypto write", WRITE_USAGE);
    }
  }
  status = omek_hal_crypto_storage_write_ex(key, partition, id, NULL);
  omek_hal_crypto_key_free(key);
  show_status(status, partition, type, id, "write");
  if (status != OmekHalCryptoStatusOk) usage_failed("crypto write", WRITE_USAGE);
}

static bool is_ecdsa_private(OmekHalCryptoKeyType type) {
  return type == OmekHalCryptoKeyTypeEcdsaPriv224 || type == OmekHalCryptoKeyTypeEcdsaPriv256;
}

static void crypto_gen(OmekString* args) {
  if (omek_string_empty(args)) {
    return usage_failed("crypto gen", "<partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\n");
  }
  OmekHalCryptoPartition partition;
  OmekHalCryptoKeyType type;
  uint32_t id = 0, wrap = 0;
  if (!read_partition(args, &partition) || !read_type(args, &type) || !read_number(args, 16, &id) ||
      !read_number(args, 16, &wrap)) {
    return usage_failed("crypto gen", "<partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash.\r\n");
  }
  OmekHalCryptoKey* key = NULL;
  OmekHalCryptoStatus status = omek_hal_crypto_gen_random_key(&key, type);
  // This status is how the generator refuses a type it cannot make, so it gets its own message
  // apart from a failure of the generation itself.
  if (status == OmekHalCryptoStatusInvalidParameter) {
    omek_printf("Error: Unsupported key type: %ld\r\n", (long)type);
    omek_puts("RET: 1");
    return;
  }
  if (status != OmekHalCryptoStatusOk) {
    omek_printf("Error: Failed to generate random buffer:: %d\r\n", (int)status);
    omek_puts("RET: 1");
    return;
  }
  // Runs before the wrap step, because from there on `key` may be the wrapped object and no longer
  // the plain key that the public half is derived from.
  if (is_ecdsa_private(type)) {
    OmekHalCryptoKey* pub = NULL;
    if (omek_hal_crypto_gen_asymmetric_pub_key(key, &pub) != OmekHalCryptoStatusOk) {
      // Nothing is stored from a failed derivation.
      omek_puts("Error: Failed to generate public key\r");
      omek_hal_crypto_key_free(key);
      omek_puts("RET: 1");
      return;
    }
    // The public key is stored under the same id as the private one; the two slots differ by their
    // type. A failure here returns before the private key is written.
    status = omek_hal_crypto_storage_write_ex(pub, partition, id, NULL);
    // Copied out because the error message below needs the type after `pub` has been freed.
    OmekHalCryptoKeyType pub_type = pub->type;
    omek_hal_crypto_key_free(pub);
    if (status != OmekHalCryptoStatusOk) {
      omek_puts("Error: Failed to write public key\r");
      show_status(status, partition, pub_type, id, "write");
      omek_hal_crypto_key_free(key);
      return;
    }
    omek_puts("Generated public key successfully\r");
  }
  if (wrap) {
    OmekHalCryptoKey* wrapped = NULL;
    status = omek_hal_crypto_wrap_key(key, &wrapped);
    if (status != OmekHalCryptoStatusOk) {
      omek_puts(status == OmekHalCryptoStatusUnavailable ? "Error: Key wrapping is unsupported\r"
                                                         : "Error: Key wrapping failed\r");
      omek_hal_crypto_key_free(key);
      omek_puts("RET: 1");
      return;
    }
    // Swaps the wrapped key in for the plain one, so the write and the single free below serve
    // both cases.
    omek_hal_crypto_key_free(key);
    key = wrapped;
  }
  status = omek_hal_crypto_storage_write_ex(key, partition, id, NULL);
  omek_hal_crypto_key_free(key);
  omek_puts(status == OmekHalCryptoStatusOk ? "Generated private key successfully\r"
                                            : "Error: Failed to write private key\r");
  show_status(status, partition, type, id, "write");
}

static void crypto_gen_csr(OmekString* args) {
  OmekHalCryptoPartition partition;
  uint32_t id = 0, reserved = 0;
  if (!read_partition(args, &partition) || !read_number(args, 16, &id) || !read_number(args, 16, &reserved)) {
    return usage_failed("crypto gen_csr",
                        "<partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP flash.\r\n");
  }
  // The subject is all the text that remains, not one word, so "CN=Lamp, O=Home" needs no quotes.
  // `subject` points into `args`, which must stay unchanged until the CSR has been made.
  omek_string_trim(args, " \t\r\n");
  const char* subject = omek_string_get_cstr(args);
  if (subject[0] == '\0') {
    omek_puts("Warning: Subject name is required for CSR generation\r");
    subject = DEFAULT_SUBJECT;
    omek_printf("Using default subject name: %s\r\n", subject);
  }
  OmekHalCryptoKey* priv = NULL;
  OmekHalCryptoStatus status = omek_hal_crypto_gen_random_key(&priv, OmekHalCryptoKeyTypeEcdsaPriv256);
  if (status != OmekHalCryptoStatusOk) {
    omek_printf("Error: Failed to generate random key: %d\r\n", (int)status);
    omek_puts("RET: 1");
    return;
  }
  // Both start as NULL because the cleanup at `done` frees only what was created. They are
  // declared ahead of the first `goto`, since C++ does not let a jump skip an initialised variable
  // in the same scope.
  OmekHalCryptoKey* pub = NULL;
  OmekHalCryptoKey* csr = NULL;
  if (omek_hal_crypto_gen_asymmetric_pub_key(priv, &pub) != OmekHalCryptoStatusOk) {
    omek_puts("Error: Failed to generate public key\r");
    goto failed;
  }
  status = omek_hal_crypto_storage_write_ex(pub, partition, id, NULL);
  // Each of the three writes prints its own RET line, so a complete run shows `RET: 0` three
  // times. The public key, the CSR and the private key share one id and are told apart by type.
  show_status(status, partition, OmekHalCryptoKeyTypeEcdsaPub256, id, "write pub key");
  if (status != OmekHalCryptoStatusOk) {
    omek_puts("Error: Failed to save public key\r");
    goto done;  // the slot result said "RET: 1"
  }
  omek_puts("Generated public key successfully\r");
  // Signs with the plain private key, so it has to come before the wrapping step that may replace
  // `priv`.
  if (omek_hal_crypto_gen_csr_der_ecdsa256(priv, &csr, subject) != OmekHalCryptoStatusOk) {
    omek_puts("Error: Failed to generate CSR\r");
    goto failed;
  }
  status = omek_hal_crypto_storage_write_ex(csr, partition, id, NULL);
  show_status(status, partition, OmekHalCryptoKeyTypeCsrDerEcdsa256, id, "write CSR");
  if (status != OmekHalCryptoStatusOk) goto done;  // the slot result said "RET: 1"
  omek_puts("Generated CSR successfully\r");
  {
    // The braces around this block keep `wrapped` out of the scope of the labels below; without
    // them the earlier jumps would cross its initialisation and the code would not compile.
    OmekHalCryptoKey* wrapped = NULL;
    status = omek_hal_crypto_wrap_key(priv, &wrapped);
    if (status == OmekHalCryptoStatusOk) {
      // After the swap `priv` is still the only reference to the private key, so the cleanup frees
      // it exactly once.
      omek_hal_crypto_key_free(priv);
      priv = wrapped;
    } else if (status == OmekHalCryptoStatusUnavailable) {
      omek_puts("Key wrapping is unsupported\r");
    } else {
      omek_printf("Error wrapping key: %d\r\n", (int)status);
    }
  }
  status = omek_hal_crypto_storage_write_ex(priv, partition, id, NULL);
  if (status == OmekHalCryptoStatusOk) omek_puts("Generated private key successfully\r");
  show_status(status, partition, OmekHalCryptoKeyTypeEcdsaPriv256, id, "write private key");
  goto done;
// Entered only by failures that have printed no RET line yet. Failed writes jump to `done`
// instead, because show_status has already printed theirs.
failed:
  omek_puts("RET: 1");
done:
  if (csr) omek_hal_crypto_key_free(csr);
  if (pub) omek_hal_crypto_key_free(pub);
  // No NULL check is needed: both labels are reached only after the private key was generated.
  omek_hal_crypto_key_free(priv);
}

// Shown for a missing or unknown subcommand. Unlike usage_failed it prints no RET line.
static void print_full_usage(void) {
  static const char* const lines[] = {
      "Usage:\r",
      "crypto <cmd> <args>\r",
      "Cmd list:\r",
      "\tcrypto protect <readonly: 0 or 1> Set or clear crypto storage read-only mode.\r",
      "\tcrypto wipe <partition> Clear crypto storage.\r",
      "\tcrypto dump Dump crypto storage.\r",
      "\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r",
      "\tcrypto write <partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in Byte> Write key to NWP flash\r",
      "\tcrypto gen <partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash\r",
      "\tcrypto gen_csr <partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP flash\r",
      "\tcrypto list <partition> List keys from NWP flash\r",
      "\t\t<partition> 0-partition_main, 1-partition_user.\r",
  };
  for (const char* line : lines) omek_puts(line);
}

void crypto_command(PipeSide* pipe, OmekString* args, void* context) {
  (void)pipe;
  (void)context;
  // The record is held for the whole command and closed at the end, so handlers must come back
  // here by returning; an early return added to this function would leave it open.
  omek_record_open("wifi");
  OmekString* word = omek_string_alloc();
  // Removes the subcommand from `args`, so each handler sees only its own arguments.
  bool have_word = args_read_string_and_trim(args, word);
  const char* cmd = omek_string_get_cstr(word);
  if (!have_word) {
    print_full_usage();
  } else if (strcmp(cmd, "protect") == 0) {
    crypto_protect(args);
  } else if (strcmp(cmd, "wipe") == 0) {
    crypto_wipe(args);
  } else if (strcmp(cmd, "dump") == 0) {
    crypto_dump();
  } else if (strcmp(cmd, "read") == 0) {
    crypto_read(args);
  } else if (strcmp(cmd, "write") == 0) {
    crypto_write(args);
  } else if (strcmp(cmd, "gen") == 0) {
    crypto_gen(args);
  } else if (strcmp(cmd, "gen_csr") == 0) {
    crypto_gen_csr(args);
  } else if (strcmp(cmd, "list") == 0) {
    crypto_list(args);
  } else {
    print_full_usage();
  }
  // `cmd` points into `word`, so the string can be freed only after the last comparison.
  omek_string_free(word);
  omek_record_close("wifi");
}
