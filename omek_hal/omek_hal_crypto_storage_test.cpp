// Key storage on the network processor's common flash: the slot bytes
// exactly, the capacity of each partition, damaged stores, failed and cut
// flash writes, the access mode in the NVM store.
#include "omek_hal_crypto_storage.h"

#include <cstring>

#include "crypto_fixture.h"
#include "support/process_run.h"
#include "memmgr.h"
#include "nvm.h"
#include "nwp_sim.h"
#include "sl_nwp.h"

using velkor::testing::Bytes;
using velkor::testing::CryptoTest;

namespace {

using StorageTest = CryptoTest;

// Exercises the store through its public calls on a simulated flash and NVM, then checks the raw
// flash bytes, statuses and log. Expected slots are built by a second, separate encoder and CRC,
// so an error in the real format code can't confirm itself. Most tests are tables of rows whose
// body runs inside the fixture's run call; damage, refused commands and power cuts are set up
// through direct flash commands or the simulator. The restart tests go further and run this same
// program twice as child processes sharing one state directory.
constexpr OmekHalCryptoPartition kMain = OmekHalCryptoPartitionMain;
constexpr OmekHalCryptoPartition kUser = OmekHalCryptoPartitionUser;

// CRC-32 written bit by bit from its definition (IEEE 802.3, reflected,
// initial and final inversion), independent of the toolbox's table version.
uint32_t crc32_bitwise(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    crc ^= byte;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// The stored bytes of a slot, built from the format's definition.
Bytes expected_slot(uint32_t type, uint32_t flags, uint32_t id, const Bytes& data) {
  // Builds the header in stored order with literal numbers instead of the constants in the header
  // file, so a changed constant there makes the tests fail.
  Bytes header;
  le32(header, 0x56454C4B);
  header.push_back(0xFF), header.push_back(0xFF);
  header.push_back(uint8_t(data.size())), header.push_back(uint8_t(data.size() >> 8));
  le32(header, type);
  le32(header, flags);
  le32(header, id);
  le32(header, 0xFFFFFFFF);
  // Copied while the header still has 24 bytes, before the CRC is appended, so the sum leaves
  // itself out.
  Bytes covered = header;
  covered.insert(covered.end(), data.begin(), data.end());
  // Pads key data to the full 996 bytes with zeros, giving 1020 bytes under the CRC even for an
  // empty key.
  covered.resize(24 + 996, 0);
  le32(header, crc32_bitwise(covered));
  header.insert(header.end(), data.begin(), data.end());
  return header;
}

// Reads through the flash command directly, past the store, so the tests see the raw bytes. A
// refused read is reported but still returns the zero-filled buffer.
Bytes flash(uint32_t address, size_t length) {
  Bytes out(length);
  EXPECT_EQ(sl_si91x_command_to_read_common_flash(address, length, out.data()), SL_STATUS_OK);
  return out;
}

// Programs without erasing, so it can clear bits but not set them. Rows that need a bit set must
// erase the range first.
void poke(uint32_t address, const Bytes& data) {
  ASSERT_EQ(sl_si91x_command_to_write_common_flash(address, data.data(), uint32_t(data.size()), 0), SL_STATUS_OK);
}

Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  // The step of 7 is odd, so values don't repeat within 256 bytes, and a different seed changes
  // every byte. Shifted or swapped data therefore shows up in a comparison.
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

OmekHalCryptoKey* make_key(OmekHalCryptoKeyType type, const Bytes& data, uint32_t flags = 0) {
  OmekHalCryptoKey* key = nullptr;
  EXPECT_EQ(omek_hal_crypto_key_init_raw(&key, type, data.data(), data.size()), OmekHalCryptoStatusOk);
  // The flags are set by hand after the raw initialiser, which isn't given them.
  key->flags = OmekHalCryptoKeyFlag(flags);
  return key;
}

OmekHalCryptoStatus store(OmekHalCryptoKeyType type, const Bytes& data, uint32_t id,
                          OmekHalCryptoPartition partition = kMain, OmekHalCryptoKeySlot* slot = nullptr) {
  // The key object is made and freed here whatever the status, so refusal tests don't leak and the
  // heap comparison further down stays exact.
  OmekHalCryptoKey* key = make_key(type, data);
  OmekHalCryptoStatus status = omek_hal_crypto_storage_write_ex(key, partition, id, slot);
  omek_hal_crypto_key_free(key);
  return status;
}

// Reads (type, id) and compares its data; returns the read status.
OmekHalCryptoStatus load(OmekHalCryptoKeyType type, uint32_t id, Bytes* data = nullptr,
                         OmekHalCryptoPartition partition = kMain) {
  OmekHalCryptoKey* key = nullptr;
  OmekHalCryptoStatus status = omek_hal_crypto_storage_read(&key, partition, type, id);
  if (status == OmekHalCryptoStatusOk) {
    // The data is copied out before the key is freed; data is left alone when the read fails.
    if (data) data->assign(key->data, key->data + key->length);
    omek_hal_crypto_key_free(key);
  }
  return status;
}

}  // namespace

// Needs no fixture, because the header functions work on memory alone. The sizes 0, 16, 32 and 996
// cover no key bytes, partial padding and no padding at all.
TEST(StorageSlot, HeaderBytesAndCrcFollowTheStoredFormat) {
  struct Row {
    const char* label;
    OmekHalCryptoKeyType type;
    uint32_t flags;
    uint32_t id;
    Bytes data;
  } rows[] = {
      {"empty key", OmekHalCryptoKeyTypeHmacSha256, 0, 0, {}},
      {"AES-128", OmekHalCryptoKeyTypeAes128, 0, 0x01020304, pattern(16, 1)},
      {"wrapped P-256", OmekHalCryptoKeyTypeEcdsaPriv256, 1, 0xDEADBEEF, pattern(32, 9)},
      {"largest document", OmekHalCryptoKeyTypeCrtDerEcdsa256, 0, 0xFFFFFFFF, pattern(996, 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    OmekHalCryptoKey key{};
    key.type = row.type;
    key.flags = OmekHalCryptoKeyFlag(row.flags);
    key.length = uint16_t(row.data.size());
    // An empty vector's data pointer may be null, which memcpy doesn't allow even for zero bytes.
    if (!row.data.empty()) memcpy(key.data, row.data.data(), row.data.size());
    OmekHalCryptoKeySlotHeader header = omek_hal_crypto_slot_header_make(&key, row.id);
    uint8_t raw[28];
    omek_hal_crypto_slot_header_encode(&header, raw);
    Bytes want = expected_slot(row.type, row.flags, row.id, row.data);
    // Just the first 28 bytes are compared, since the expected slot also carries the key data
    // after its header.
    EXPECT_EQ(Bytes(raw, raw + 28), Bytes(want.begin(), want.begin() + 28));
    OmekHalCryptoKeySlotHeader back = omek_hal_crypto_slot_header_decode(raw);
    // Comparing the structs as memory works because the fields add up to 28 bytes with no padding
    // between them: 4 + 2 + 2 + 5 * 4.
    EXPECT_EQ(memcmp(&back, &header, sizeof header), 0) << "decode undoes encode";
    EXPECT_EQ(back.size, row.data.size());
  }
}

// The offsets in the rows follow from 28 header bytes plus the key: 28 + 100 = 128, then 128 + 78
// = 206, then 206 + 28 = 234 for the key after the empty one. The last slot ends at 234 + 60 =
// 294.
TEST_F(StorageTest, SlotsAreStoredByteForByteOneAfterTheOther) {
  struct Row {
    const char* label;
    OmekHalCryptoKeyType type;
    uint32_t id;
    Bytes data;
    uint32_t offset;  // where the slot starts
  } rows[] = {
      {"100-byte document", OmekHalCryptoKeyTypeMatterSetup, 7, pattern(100, 1), 0},
      {"50-byte document right after it", OmekHalCryptoKeyTypeMatterDeviceInfo, 8, pattern(50, 2), 128},
      {"empty key as a bare header", OmekHalCryptoKeyTypeHmacSha1, 9, {}, 206},
      {"AES-256 key", OmekHalCryptoKeyTypeAes256, 0x80000001, pattern(32, 5), 234},
  };
  run([&] {
    OmekHalCryptoKey* none = nullptr;
    EXPECT_EQ(omek_hal_crypto_storage_read(&none, kMain, OmekHalCryptoKeyTypeAes256, 1), OmekHalCryptoStatusNotFound)
        << "a fresh partition holds nothing";
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      secret(row.data.data(), row.data.size());
      OmekHalCryptoKeySlot slot{};
      ASSERT_EQ(store(row.type, row.data, row.id, kMain, &slot), OmekHalCryptoStatusOk);
      EXPECT_EQ(slot.address.offset, row.offset);
      Bytes want = expected_slot(row.type, 0, row.id, row.data);
      EXPECT_EQ(flash(row.offset, want.size()), want);
      // The CRC handed back in the slot must equal the one expected in flash, rebuilt here from
      // bytes 24 to 27.
      EXPECT_EQ(slot.header.crc32, uint32_t(want[24] | want[25] << 8 | want[26] << 16 | uint32_t(want[27]) << 24));
    }
    // 28 bytes is one header's length, the place where the next walk looks for a magic, so it must
    // still read as erased.
    EXPECT_EQ(flash(294, 28), Bytes(28, 0xFF)) << "nothing written past the last slot";
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      Bytes data;
      ASSERT_EQ(load(row.type, row.id, &data), OmekHalCryptoStatusOk);
      EXPECT_EQ(data, row.data);
    }
    // The iterator walks them in order and stops at the erased area.
    OmekHalCryptoKeyIter iter = omek_hal_crypto_key_iter_init(kMain);
    for (const auto& row : rows) {
      OmekHalCryptoKey* key = nullptr;
      OmekHalCryptoKeySlot slot{};
      ASSERT_EQ(omek_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot), OmekHalCryptoStatusOk);
      EXPECT_EQ(slot.header.id, row.id);
      EXPECT_EQ(key->type, row.type);
      EXPECT_EQ(key->length, row.data.size());
      omek_hal_crypto_key_free(key);
    }
    OmekHalCryptoKey* key = nullptr;
    // NotFound rather than StorageFull, because offset 294 is erased flash well short of the
    // partition's end.
    EXPECT_EQ(omek_hal_crypto_key_iter_get_and_advance(&iter, &key, nullptr), OmekHalCryptoStatusNotFound);
    // A failed step must not move the iterator.
    EXPECT_EQ(iter.address.offset, 294u);
  });
}

TEST_F(StorageTest, SameIdAndTypeIsADuplicateButAnotherTypeIsNot) {
  run([&] {
    // Taken before the first key exists. By the end, every key and read-back buffer has been
    // freed, on the refused path too, so the figure must match.
    size_t heap = memmgr_get_free_heap();
    ASSERT_EQ(store(OmekHalCryptoKeyTypeAes128, pattern(16, 1), 5), OmekHalCryptoStatusOk);
    EXPECT_EQ(store(OmekHalCryptoKeyTypeAes128, pattern(16, 2), 5), OmekHalCryptoStatusDuplicate);
    // The same id under another type is a separate key, since both fields take part in the
    // duplicate test.
    EXPECT_EQ(store(OmekHalCryptoKeyTypeAes256, pattern(32, 3), 5), OmekHalCryptoStatusOk);
    Bytes data;
    ASSERT_EQ(load(OmekHalCryptoKeyTypeAes128, 5, &data), OmekHalCryptoStatusOk);
    EXPECT_EQ(data, pattern(16, 1)) << "the first key stays";
    // The id exists, but not with this type, so the search must not settle for the id alone.
    EXPECT_EQ(load(OmekHalCryptoKeyTypeAes192, 5), OmekHalCryptoStatusNotFound);
    EXPECT_EQ(memmgr_get_free_heap(), heap) << "every temporary buffer went back to the heap";
  });
  EXPECT_NE(log_.find("[E][OmekHalCryptoStorage] \x1b[0mKey with type 0 and id 0x00000005 already exists\r\n"),
            std::string::npos) << log_;
}

TEST_F(StorageTest, EachPartitionHoldsItsNumberOfLargestKeysAndRefusesTheNext) {
  struct Row {
    OmekHalCryptoPartition partition;
    uint32_t first, last;
    // A largest slot takes 28 + 996 = 1024 bytes. Main's 16384 bytes would hold 16, and User's
    // 4096 would hold 4, but the last one would use the partition's final byte, so one fewer fits.
    int fit;
  } rows[] = {{kMain, 0x0000, 0x3FFF, 15}, {kUser, 0x4000, 0x4FFF, 3}};
  run([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.partition);
      for (int i = 0; i < row.fit; ++i) ASSERT_EQ(store(OmekHalCryptoKeyTypeCrtDerEcdsa256, pattern(996, uint8_t(i)), i, row.partition), OmekHalCryptoStatusOk);
      // The whole partition is recorded, so a refusal that wrote even part of a header would be
      // noticed.
      Bytes before = flash(row.first, row.last - row.first + 1);
      EXPECT_EQ(store(OmekHalCryptoKeyTypeCrtDerEcdsa256, pattern(996, 99), 99, row.partition),
                OmekHalCryptoStatusStorageFull);
      EXPECT_EQ(flash(row.first, row.last - row.first + 1), before) << "a refused key writes nothing";
      // A small key still fits in what is left.
      EXPECT_EQ(store(OmekHalCryptoKeyTypeAes128, pattern(16, 1), 100, row.partition), OmekHalCryptoStatusOk);
      Bytes data;
      // Reads the last of the large keys, so the walk has to pass over all the earlier ones and
      // work close to the partition's end.
      ASSERT_EQ(load(OmekHalCryptoKeyTypeCrtDerEcdsa256, row.fit - 1, &data, row.partition), OmekHalCryptoStatusOk);
      EXPECT_EQ(data, pattern(996, uint8_t(row.fit - 1)));
    }
    EXPECT_EQ(flash(0x3FFF, 1), Bytes{0xFF}) << "Main's last byte is never used";
  });
  // One refusal leaves both lines: find_place logs the first when the length doesn't fit, and the
  // write call logs the second.
  EXPECT_NE(log_.find("[E][OmekHalCryptoStorage] \x1b[0mKey exceeds storage limits\r\n"), std::string::npos);
  EXPECT_NE(log_.find("[E][OmekHalCryptoStorage] \x1b[0mNo free space for key storage\r\n"), std::string::npos);
}

// Reads load and check every slot on the way, so damage in the second key also hides the third.
// Appends look at headers alone, so a bad data byte doesn't stop them, while a bad header or a
// used byte in the free area does. The next free place is 104 + 68 = 172; the new key takes 60
// bytes there, up to 231, so the cleared byte at 200 lies in its way. The bad size, E5 03, is 997,
// one above the limit.
TEST_F(StorageTest, DamageHidesWhatFollowsAndStopsAppendsButNothingBefore) {
  // Three keys at 0 (AES-128, 44 bytes), 44 (P-256, 60 bytes), 104 (document, 28 + 40).
  struct Row {
    const char* label;
    uint32_t address;
    // The size row needs this: the stored size is 32, and going from 0x20 to 0xE5 means setting
    // bits, which programming alone can't do.
    bool erase;  // erase the bytes' range first (NOR writes only clear bits)
    Bytes bytes;
    OmekHalCryptoStatus first, second, third;  // reads after the damage
    OmekHalCryptoStatus append;
  } rows[] = {
      {"a data byte of the second key", 44 + 28 + 5, false, {0x00}, OmekHalCryptoStatusOk, OmekHalCryptoStatusErrorCrc,
       OmekHalCryptoStatusErrorCrc, OmekHalCryptoStatusOk},
      {"a byte of the erased tail where the next slot goes", 200, false, {0x00}, OmekHalCryptoStatusOk, OmekHalCryptoStatusOk, OmekHalCryptoStatusOk,
       OmekHalCryptoStatusFail},
      {"a foreign magic where the next slot goes", 172, false, {0x4B, 0x4C, 0x45, 0x00}, OmekHalCryptoStatusOk,
       OmekHalCryptoStatusOk, OmekHalCryptoStatusOk, OmekHalCryptoStatusFail},
      {"an impossible size in the second header", 44 + 6, true, {0xE5, 0x03}, OmekHalCryptoStatusOk,
       OmekHalCryptoStatusNotFound, OmekHalCryptoStatusNotFound, OmekHalCryptoStatusFail},
      {"the second magic", 44, false, {0x00}, OmekHalCryptoStatusOk, OmekHalCryptoStatusNotFound,
       OmekHalCryptoStatusNotFound, OmekHalCryptoStatusFail},
  };
  run([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      // Starts each row from an erased Main, using the flash command directly so the row doesn't
      // depend on the store's own wipe or on the access mode.
      ASSERT_EQ(sl_si91x_command_to_write_common_flash(0, nullptr, 0x4000, 1), SL_STATUS_OK);
      ASSERT_EQ(store(OmekHalCryptoKeyTypeAes128, pattern(16, 1), 1), OmekHalCryptoStatusOk);
      ASSERT_EQ(store(OmekHalCryptoKeyTypeEcdsaPriv256, pattern(32, 2), 2), OmekHalCryptoStatusOk);
      ASSERT_EQ(store(OmekHalCryptoKeyTypeMatterSetup, pattern(40, 3), 3), OmekHalCryptoStatusOk);
      if (row.erase) {
        ASSERT_EQ(sl_si91x_command_to_write_common_flash(row.address, nullptr, uint32_t(row.bytes.size()), 1),
                  SL_STATUS_OK);
      }
      poke(row.address, row.bytes);
      EXPECT_EQ(load(OmekHalCryptoKeyTypeAes128, 1), row.first);
      EXPECT_EQ(load(OmekHalCryptoKeyTypeEcdsaPriv256, 2), row.second);
      EXPECT_EQ(load(OmekHalCryptoKeyTypeMatterSetup, 3), row.third);
      // Taken after the damage, so the comparison shows only what the append did.
      Bytes before = flash(0, 0x4000);
      OmekHalCryptoStatus append = store(OmekHalCryptoKeyTypeAes256, pattern(32, 4), 4);
      EXPECT_EQ(append, row.append);
      if (append != OmekHalCryptoStatusOk) {
        EXPECT_EQ(flash(0, 0x4000), before) << "a refused append writes nothing";
      }
    }
  });
  EXPECT_NE(log_.find("Error: Key CRC32 mismatch for read key\r\n"), std::string::npos);
  // The number is the status as an integer, here Fail, which is the one the damaged rows produce.
  EXPECT_NE(log_.find("Failed to find a clean place for key storage: 1\r\n"), std::string::npos);
}

TEST_F(StorageTest, ASlotThatWouldPassThePartitionsEndIsNotAKey) {
  run([&] {
    // Three slots of 1024 bytes and one of 928 leave 96 bytes of User.
    for (uint32_t id = 1; id <= 3; ++id)
      ASSERT_EQ(store(OmekHalCryptoKeyTypeCrtDerEcdsa256, pattern(996, uint8_t(id)), id, kUser), OmekHalCryptoStatusOk);
    // 3 * 1024 + 928 = 4000, which is 0xFA0, so the next slot would start at 0x4FA0.
    ASSERT_EQ(store(OmekHalCryptoKeyTypeMatterAttestation, pattern(900, 4), 4, kUser), OmekHalCryptoStatusOk);
    // There, a slot with a sound magic and CRC whose 80 bytes would run 12
    // bytes past 0x4FFF.
    OmekHalCryptoKey forged{};
    // The key bytes stay zero. The CRC is sound for that content, so the length is the one reason
    // left to reject the slot: 28 + 80 = 108 bytes where 96 remain.
    forged.type = OmekHalCryptoKeyTypeAes128;
    forged.length = 80;
    OmekHalCryptoKeySlotHeader header = omek_hal_crypto_slot_header_make(&forged, 5);
    uint8_t raw[28];
    omek_hal_crypto_slot_header_encode(&header, raw);
    poke(0x4FA0, Bytes(raw, raw + 28));
    // Forgets the set-up traffic, so the journal check below covers just the calls made on the bad
    // slot.
    sim::nwp::clear_journal();
    EXPECT_EQ(load(OmekHalCryptoKeyTypeAes128, 5, nullptr, kUser), OmekHalCryptoStatusNotFound);
    // An id that was never stored must end the same way, because the walk stops at the bad slot
    // and doesn't try to step past it.
    EXPECT_EQ(load(OmekHalCryptoKeyTypeAes128, 6, nullptr, kUser), OmekHalCryptoStatusNotFound);
    OmekHalCryptoKeyIter iter = omek_hal_crypto_key_iter_init(kUser);
    // Puts the iterator straight onto the bad slot, so this check doesn't depend on the walk over
    // the four keys before it.
    iter.address.offset = 0xFA0;
    OmekHalCryptoKey* key = nullptr;
    EXPECT_EQ(omek_hal_crypto_key_iter_get_and_advance(&iter, &key, nullptr), OmekHalCryptoStatusNotFound);
    // There the magic is neither erased nor part of a slot that fits, so the append reports
    // damage, not a full partition.
    EXPECT_EQ(store(OmekHalCryptoKeyTypeAes128, pattern(16, 6), 6, kUser), OmekHalCryptoStatusFail)
        << "nothing is appended after a slot that cannot be";
    // A read past the end would show up as a refused command in the journal, even if the store had
    // turned it into a harmless status.
    for (const auto& entry : sim::nwp::journal())
      EXPECT_EQ(entry.status, SL_STATUS_OK) << entry.call << ": every access stayed inside the flash";
    Bytes data;
    ASSERT_EQ(load(OmekHalCryptoKeyTypeMatterAttestation, 4, &data, kUser), OmekHalCryptoStatusOk);
    EXPECT_EQ(data, pattern(900, 4));
    EXPECT_EQ(flash(0, 0x4000), Bytes(0x4000, 0xFF)) << "Main untouched";
  });
}

// Each fault hits a different step of the append. The header is the first write, so failing the
// next write hits it. The data starts at 0x200 + 28 = 0x21C, which the header write doesn't reach.
// For reads, the header look-up also stops at 0x21B, so the first to touch 0x21C is the check that
// the new place is erased.
TEST_F(StorageTest, AFailedFlashWriteLeavesEveryEarlierKeyReadable) {
  struct Row {
    const char* label;
    void (*fault)();
    OmekHalCryptoStatus written;
  } rows[] = {
      {"the header write refused", [] { sim::nwp::flash_fail_next('w', 1); }, OmekHalCryptoStatusFail},
      {"the data write refused", [] { sim::nwp::flash_fail_at('w', 0x200 + 28); }, OmekHalCryptoStatusFail},
      {"a read of the new place refused", [] { sim::nwp::flash_fail_at('r', 0x200 + 28); }, OmekHalCryptoStatusFail},
  };
  run([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      // Cleared before the erase and the set-up writes, so a fault left from the row before can't
      // strike them.
      sim::nwp::flash_clear_faults();
      ASSERT_EQ(sl_si91x_command_to_write_common_flash(0, nullptr, 0x4000, 1), SL_STATUS_OK);
      for (uint32_t id = 0; id < 4; ++id)
        ASSERT_EQ(store(OmekHalCryptoKeyTypeMatterSetup, pattern(100, uint8_t(id)), id), OmekHalCryptoStatusOk);
      // Four slots of 128 bytes: the next one starts at 0x200.
      row.fault();
      EXPECT_EQ(store(OmekHalCryptoKeyTypeMatterSetup, pattern(100, 9), 9), row.written);
      // Cleared again so that the reads below test the stored keys and not the fault.
      sim::nwp::flash_clear_faults();
      for (uint32_t id = 0; id < 4; ++id) {
        Bytes data;
        // The walk finds these four before it reaches 0x200, so whatever the failed append left
        // there can't affect them.
        ASSERT_EQ(load(OmekHalCryptoKeyTypeMatterSetup, id, &data), OmekHalCryptoStatusOk) << id;
        EXPECT_EQ(data, pattern(100, uint8_t(id)));
      }
    }
  });
  EXPECT_NE(log_.find("Failed to write to NWP flash: 0x00010061\r\n"), std::string::npos);
  EXPECT_NE(log_.find("Failed to read from NWP flash: 0x00010061\r\n"), std::string::npos);
}

TEST_F(StorageTest, APowerCutInASlotWriteLosesAtMostThatSlot) {
  // How many bytes of the header write land before the power goes.
  const uint32_t landed[] = {0, 2, 6, 8, 20, 28};
  run([&] {
    for (uint32_t bytes : landed) {
      SCOPED_TRACE(bytes);
      ASSERT_EQ(sl_si91x_command_to_write_common_flash(0, nullptr, 0x4000, 1), SL_STATUS_OK);
      for (uint32_t id = 0; id < 3; ++id)
        ASSERT_EQ(store(OmekHalCryptoKeyTypeEcdsaPriv256, pattern(32, uint8_t(id)), id), OmekHalCryptoStatusOk);
      sim::nwp::flash_cut_next_write(bytes);
      // The exact status isn't fixed; what matters is that the caller is never told the key was
      // stored.
      EXPECT_NE(store(OmekHalCryptoKeyTypeEcdsaPriv256, pattern(32, 7), 7), OmekHalCryptoStatusOk);
      // Confirms that the cut really happened, since otherwise the rest of the row would prove
      // nothing.
      ASSERT_TRUE(sim::nwp::powered_off());
      power_on_nwp(dir_);  // the device restarts on the same flash
      for (uint32_t id = 0; id < 3; ++id) {
        Bytes data;
        ASSERT_EQ(load(OmekHalCryptoKeyTypeEcdsaPriv256, id, &data), OmekHalCryptoStatusOk) << id;
        EXPECT_EQ(data, pattern(32, uint8_t(id)));
      }
      Bytes data;
      // Either NotFound or a CRC error is acceptable here, depending on how much of the header
      // landed.
      EXPECT_NE(load(OmekHalCryptoKeyTypeEcdsaPriv256, 7, &data), OmekHalCryptoStatusOk) << "the cut slot is lost";
    }
  });
}

TEST_F(StorageTest, AccessModeReadsReadWriteOnlyWhenAbsentOrOne) {
  struct Row {
    const char* label;
    // Plain function pointers are enough because the lambdas capture nothing; the NVM handle
    // arrives as their argument.
    void (*set)(Nvm*);
    OmekHalCryptoStorageAccessMode mode;
  } rows[] = {
      {"never written (factory)", [](Nvm* n) { nvm_delete(n, NvmKeyCryptoAccessMode); },
       OmekHalCryptoStorageAccessModeReadWrite},
      {"0", [](Nvm* n) { ASSERT_TRUE(nvm_write_counter(n, NvmKeyCryptoAccessMode, 0)); },
       OmekHalCryptoStorageAccessModeReadOnly},
      {"1", [](Nvm* n) { ASSERT_TRUE(nvm_write_counter(n, NvmKeyCryptoAccessMode, 1)); },
       OmekHalCryptoStorageAccessModeReadWrite},
      {"2", [](Nvm* n) { ASSERT_TRUE(nvm_write_counter(n, NvmKeyCryptoAccessMode, 2)); },
       OmekHalCryptoStorageAccessModeReadOnly},
      {"0xFFFFFFFF", [](Nvm* n) { ASSERT_TRUE(nvm_write_counter(n, NvmKeyCryptoAccessMode, 0xFFFFFFFF)); },
       OmekHalCryptoStorageAccessModeReadOnly},
      {"a data object, not a counter",
       [](Nvm* n) {
         // The counter left by the row before is removed first, so the key holds a data object and
         // nothing else.
         nvm_delete(n, NvmKeyCryptoAccessMode);
         // The value is 1 on purpose: if the byte were taken for a counter, the mode would come
         // out as read-write and the row would fail.
         uint8_t one = 1;
         ASSERT_TRUE(nvm_write(n, NvmKeyCryptoAccessMode, &one, 1));
       },
       OmekHalCryptoStorageAccessModeReadOnly},
      {"a store that cannot be read",
       [](Nvm* n) {
         // With the key deleted, a working store would report it absent and give read-write. The
         // row thus shows that a store which can't be read isn't mistaken for the factory state.
         nvm_delete(n, NvmKeyCryptoAccessMode);
         // This row has to stay last, since the rows before it need an NVM that still accepts
         // writes.
         sim::nvm3::cut_next_write();  // the store closes
         EXPECT_FALSE(nvm_write_counter(n, NvmKeyBlePairingData, 1));
       },
       OmekHalCryptoStorageAccessModeReadOnly},
  };
  run([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      // Rows run in order on the same NVM, so each one sets or deletes the counter itself and
      // doesn't rely on what it finds.
      row.set(nvm_);
      EXPECT_EQ(omek_hal_crypto_storage_get_access_mode(), row.mode);
    }
  });
}

TEST_F(StorageTest, ReadOnlyRefusesWritesAndWipesAndStillReads) {
  run([&] {
    ASSERT_EQ(store(OmekHalCryptoKeyTypeAes128, pattern(16, 1), 1), OmekHalCryptoStatusOk);
    ASSERT_EQ(store(OmekHalCryptoKeyTypeAes128, pattern(16, 2), 2, kUser), OmekHalCryptoStatusOk);
    ASSERT_EQ(omek_hal_crypto_storage_set_access_mode(OmekHalCryptoStorageAccessModeReadOnly), OmekHalCryptoStatusOk);
    // Covers the whole common flash, so a refused call that touched the other partition would be
    // noticed too.
    Bytes before = flash(0, SL_SI91X_COMMON_FLASH_SIZE);
    EXPECT_EQ(store(OmekHalCryptoKeyTypeAes128, pattern(16, 3), 3), OmekHalCryptoStatusErrorAccess);
    EXPECT_EQ(omek_hal_crypto_storage_wipe(kMain), OmekHalCryptoStatusErrorAccess);
    EXPECT_EQ(omek_hal_crypto_storage_wipe(kUser), OmekHalCryptoStatusErrorAccess);
    EXPECT_EQ(flash(0, SL_SI91X_COMMON_FLASH_SIZE), before);
    EXPECT_EQ(load(OmekHalCryptoKeyTypeAes128, 1), OmekHalCryptoStatusOk);
    // Back to read-write (the provisioning command's job), a wipe erases
    // exactly its partition.
    ASSERT_EQ(omek_hal_crypto_storage_set_access_mode(OmekHalCryptoStorageAccessModeReadWrite), OmekHalCryptoStatusOk);
    EXPECT_EQ(omek_hal_crypto_storage_wipe(kMain), OmekHalCryptoStatusOk);
    EXPECT_EQ(flash(0, 0x4000), Bytes(0x4000, 0xFF));
    // User's key must survive the wipe of Main, which shows that the erase stops at the partition
    // border.
    EXPECT_EQ(load(OmekHalCryptoKeyTypeAes128, 2, nullptr, kUser), OmekHalCryptoStatusOk);
    // Makes the next erase fail. The mode is read-write at this point, so Fail comes from the
    // flash command and not from the access check.
    sim::nwp::flash_fail_next('e', 1);
    EXPECT_EQ(omek_hal_crypto_storage_wipe(kUser), OmekHalCryptoStatusFail);
    // A failed NVM write must reach the caller, who would otherwise believe that the store is
    // locked.
    sim::nvm3::fail_writes(1);
    EXPECT_EQ(omek_hal_crypto_storage_set_access_mode(OmekHalCryptoStorageAccessModeReadOnly), OmekHalCryptoStatusFail);
  });
}

// ------------------------------------------------------------- restarts
// The two lives of one device run as two processes of this program on one
// state directory (VELKOR_RESTART_DIR); on their own (no directory given)
// they skip.

namespace {

// Fixture for the two halves of the restart test. It takes its state directory from the
// environment, so two separate processes can open the same flash and NVM contents.
class RestartPhase : public CryptoTest {
 protected:
  std::string state_dir_override() override {
    const char* dir = getenv("VELKOR_RESTART_DIR");
    // getenv returns null for an unset variable, and building a std::string from null is
    // undefined, hence the test.
    return dir ? dir : "";
  }
  void SetUp() override {
    // The skip returns from SetUp before the base set-up runs, so nothing is started, and
    // GoogleTest then leaves out the test body.
    if (!getenv("VELKOR_RESTART_DIR")) GTEST_SKIP() << "runs inside StorageRestart only";
    CryptoTest::SetUp();
  }
};

}  // namespace

// First life of the device: one key in each partition, then the lock. The lock must come last,
// because the store refuses writes after it.
TEST_F(RestartPhase, ProvisionAndLock) {
  run([&] {
    ASSERT_EQ(store(OmekHalCryptoKeyTypeEcdsaPriv256, pattern(32, 1), 1), OmekHalCryptoStatusOk);
    ASSERT_EQ(store(OmekHalCryptoKeyTypeAes128, pattern(16, 2), 2, kUser), OmekHalCryptoStatusOk);
    ASSERT_EQ(omek_hal_crypto_storage_set_access_mode(OmekHalCryptoStorageAccessModeReadOnly), OmekHalCryptoStatusOk);
  });
}

// Second life, in a new process that starts with nothing in memory; the keys and the lock can come
// only from the state directory. It fails unless the first phase ran there before it.
TEST_F(RestartPhase, LockedAfterTheRestart) {
  run([&] {
    EXPECT_EQ(omek_hal_crypto_storage_get_access_mode(), OmekHalCryptoStorageAccessModeReadOnly);
    Bytes before = flash(0, SL_SI91X_COMMON_FLASH_SIZE);
    EXPECT_EQ(store(OmekHalCryptoKeyTypeAes128, pattern(16, 3), 3), OmekHalCryptoStatusErrorAccess);
    EXPECT_EQ(omek_hal_crypto_storage_wipe(kMain), OmekHalCryptoStatusErrorAccess);
    EXPECT_EQ(omek_hal_crypto_storage_wipe(kUser), OmekHalCryptoStatusErrorAccess);
    EXPECT_EQ(flash(0, SL_SI91X_COMMON_FLASH_SIZE), before) << "nothing changed";
    Bytes data;
    ASSERT_EQ(load(OmekHalCryptoKeyTypeEcdsaPriv256, 1, &data), OmekHalCryptoStatusOk);
    EXPECT_EQ(data, pattern(32, 1));
    ASSERT_EQ(load(OmekHalCryptoKeyTypeAes128, 2, &data, kUser), OmekHalCryptoStatusOk);
    EXPECT_EQ(data, pattern(16, 2));
  });
}

TEST(StorageRestart, ReadOnlySurvivesARestartAndRefusesWritesAndWipes) {
  char self[4096] = {};
  // readlink adds no terminating zero. The zeroed array and the size reduced by one make sure that
  // there is one.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string dir = velkor::testing::make_state_dir();
  // Set in this process for the child runs to pick up; it is what turns their skip into a real
  // run.
  setenv("VELKOR_RESTART_DIR", dir.c_str(), 1);
  // The order is fixed, since the second phase checks what the first one left behind.
  for (const char* phase : {"RestartPhase.ProvisionAndLock", "RestartPhase.LockedAfterTheRestart"}) {
    auto run = velkor::testing::run_program(self, {std::string("--gtest_filter=") + phase});
    EXPECT_EQ(run.status, 0) << phase << "\n" << run.out << run.err;
    // The exit status isn't enough: a skipped test, or a filter that matches nothing, also ends
    // with 0. Those runs report 0 tests passed, so this text proves that the phase really ran.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  }
  // Without this, restart phases run later in this same process would no longer skip and would use
  // the directory deleted below.
  unsetenv("VELKOR_RESTART_DIR");
  (void)system(("rm -rf " + dir).c_str());
}
