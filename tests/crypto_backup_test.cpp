// The crypto backup server in virtual time, driven by the host inside the
// simulator on channel 6, on a fresh state directory: a Read delivers the
// key area as it is on flash, writes and wipes stay inside the key area and
// respect the read-only mode, a write that does not read back is a Nack,
// flash faults end in an error record or a Nack, commands run one after
// the other. Then the enclave check on provisioned key sets.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "crypto_backup.h"
#include "enclave_provisioning.h"
#include "key_services_fixture.h"
#include "memmgr.h"
#include "nwp_config.h"
#include "omek_log.h"
#include "omek_check.h"
#include "sl_nwp.h"

using velkor::testing::Bytes;
using velkor::testing::KeyServicesTest;
using velkor::testing::provision_enclave;
using velkor::testing::store_raw;

namespace {

// Builds a full-size request record; ask() and answer() send it, and decode() turns replies back
// into the same struct. data_size defaults to the length of data through the UINT32_MAX marker,
// and a test passes another number to make the field disagree with the data, such as 513 over 16
// bytes. Data beyond the field is not copied, and what is left unset stays zero. The check for
// empty data avoids a memcpy from a null pointer.
Bytes event(uint32_t cmd, uint32_t address = 0, const Bytes& data = {}, uint32_t data_size = UINT32_MAX) {
  CryptoBackupEvent e{};
  e.cmd = cmd;
  e.address = address;
  e.data_size = data_size == UINT32_MAX ? uint32_t(data.size()) : data_size;
  if (!data.empty()) memcpy(e.data, data.data(), std::min<size_t>(data.size(), sizeof e.data));
  const auto* p = reinterpret_cast<const uint8_t*>(&e);
  return Bytes(p, p + sizeof e);
}

// A payload of the wrong size fails the test but is still decoded: the copy is limited to the
// smaller size, and missing bytes read as zero.
CryptoBackupEvent decode(const Bytes& payload) {
  CryptoBackupEvent e{};
  EXPECT_EQ(payload.size(), CRYPTO_BACKUP_EVENT_SIZE);
  memcpy(&e, payload.data(), std::min(payload.size(), sizeof e));
  return e;
}

Bytes cut(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

// Bytes step by 13 and wrap at 256, so pattern(8, 3) starts 3, 16, 29. Two different seeds differ
// at every index, which lets a test tell one write from another.
Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

class CryptoBackupTest : public KeyServicesTest {
 protected:
  void boot_backup(std::function<void()> provision = {}) {
    boot_key_services(std::move(provision), [] { crypto_backup_server_init(); });
    run_for(1000);
    ASSERT_TRUE(peer->engine().device_ready(velkor::host::Channel::kCryptoBackup));
    peer->open_channel(velkor::host::Channel::kCryptoBackup);
    run_for(10);
  }

  // Sends `record` and returns every reply that came within `ms`.
  std::vector<CryptoBackupEvent> ask(const Bytes& record, uint64_t ms = 200) {
    // Replies pile up over the whole test, so the count taken before sending marks where the new
    // ones begin. A reply later than `ms` would show up in the next call's result.
    size_t before = received(IntercomChannelIdCryptoBackup).size();
    peer->send(velkor::host::Channel::kCryptoBackup, record);
    run_for(ms);
    auto all = received(IntercomChannelIdCryptoBackup);
    std::vector<CryptoBackupEvent> out;
    for (size_t i = before; i < all.size(); ++i) out.push_back(decode(all[i]));
    return out;
  }

  // The reply of a one-reply command.
  uint32_t answer(const Bytes& record) {
    auto replies = ask(record);
    EXPECT_EQ(replies.size(), 1u);
    // CryptoBackupCmdError is -1, which is UINT32_MAX as a uint32_t; the value for no reply is one
    // less, so that it cannot be taken for an error record.
    return replies.empty() ? UINT32_MAX - 1 : replies.back().cmd;
  }

  // Reads the simulated flash through its file, past the device's own code, so a test compares
  // with what is really stored. Flash addresses are used as file offsets, and the defaults cover
  // the key area.
  Bytes flash(uint32_t address = 0, size_t size = CRYPTO_BACKUP_AREA_SIZE) const {
    Bytes out(size);
    int fd = open((dir_ + "/" NWP_FLASH_FILE).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, out.data(), size, address), ssize_t(size));
    close(fd);
    return out;
  }

  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(CryptoBackupTest, ReadDeliversTheKeyAreaInFortyPacketsAfterAnAsk) {
  // Static, so that the lambda can use them without a capture and they stay alive while the
  // firmware runs it.
  static Bytes main_key = pattern(300, 1), user_key = pattern(77, 2);
  boot_backup([] {
    // The [T] lines expected below are logged only at trace level.
    omek_log_set_level(OmekLogLevelTrace);
    store_raw(OmekHalCryptoKeyTypeCrtDerEcdsa256, 17, main_key.data(), main_key.size());
    OmekHalCryptoKey* key = nullptr;
    omek_check(omek_hal_crypto_key_init_raw(&key, OmekHalCryptoKeyTypeMatterSetup, user_key.data(), user_key.size()) ==
               OmekHalCryptoStatusOk);
    omek_check(omek_hal_crypto_storage_write_ex(key, OmekHalCryptoPartitionUser, 3, nullptr) == OmekHalCryptoStatusOk);
    omek_hal_crypto_key_free(key);
  });
  auto replies = ask(event(CryptoBackupCmdRead), 2000);
  // One Ask, then 20480 bytes in packets of 512: 20480 / 512 = 40.
  ASSERT_EQ(replies.size(), 41u);
  EXPECT_EQ(replies[0].cmd, uint32_t(CryptoBackupCmdAsk));
  EXPECT_EQ(replies[0].data_size, 0u);
  Bytes image;
  for (size_t i = 1; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].cmd, uint32_t(CryptoBackupCmdRead));
    // The address is 0 in every packet, so the host can place the data only by order of arrival,
    // as the append below does.
    EXPECT_EQ(replies[i].address, 0u);
    ASSERT_EQ(replies[i].data_size, CRYPTO_BACKUP_DATA_SIZE);
    image.insert(image.end(), replies[i].data, replies[i].data + CRYPTO_BACKUP_DATA_SIZE);
  }
  EXPECT_EQ(image, flash());
  // Both partitions are in it: the User slot's bytes at 0x4000 + 28.
  EXPECT_EQ(Bytes(image.begin() + 0x4000 + 28, image.begin() + 0x4000 + 28 + 77), user_key);
  const char* lines[] = {"[I][CryptoBackupServer] \x1b[0mServer Init\r\n",
                         "[T][CryptoBackupServer] \x1b[0mStarting thread\r\n",
                         "[D][CryptoBackupServer] \x1b[0mStart\r\n",
                         "[D][CryptoBackupServer] \x1b[0mCmd: 0\r\n",
                         "[D][CryptoBackupServer] \x1b[0mGet command received\r\n",
                         "[T][CryptoBackupServer] \x1b[0mTransmitted 1 packets, 512  bytes\r\n",
                         "[T][CryptoBackupServer] \x1b[0mTransmitted 40 packets, 20480  bytes\r\n",
                         "[D][CryptoBackupServer] \x1b[0mStopping thread\r\n",
                         "[D][CryptoBackupServer] \x1b[0mStop\r\n"};
  // Each search starts at the previous match, which proves the order. This relies on the lines
  // being different; a repeated line would match the same place twice.
  size_t at = 0;
  for (const char* line : lines) {
    size_t found = log_.find(line, at);
    ASSERT_NE(found, std::string::npos) << "in order: " << line;
    at = found;
  }
}

TEST_F(CryptoBackupTest, AFailedFlashReadEndsTheTransferWithAnErrorRecord) {
  boot_backup();
  // 0x1400 is 5120, the start of the eleventh packet of 512 bytes. The packets for 0 to 0x1200 go
  // out before the fault, and the error record names the address that failed.
  sim::nwp::flash_fail_at('r', 0x1400);
  auto replies = ask(event(CryptoBackupCmdRead), 2000);
  ASSERT_EQ(replies.size(), 1u + 10u + 1u) << "Ask, ten packets before 0x1400, the error";
  EXPECT_EQ(replies.back().cmd, uint32_t(CryptoBackupCmdError));
  EXPECT_EQ(replies.back().address, 0x1400u);
  EXPECT_EQ(replies.back().data_size, 0u);
  EXPECT_TRUE(logged("[E][CryptoBackupServer] \x1b[0mFailed to read from NWP flash: 0x")) << log_;
  sim::nwp::flash_clear_faults();
  EXPECT_EQ(ask(event(CryptoBackupCmdRead), 2000).size(), 41u) << "the server goes on";
}

TEST_F(CryptoBackupTest, WritesLandOnlyInsideTheKeyAreaAndOnlyWhenTheyReadBack) {
  boot_backup();
  Bytes data = pattern(512, 9);
  // 0x4E00 + 512 is 0x5000, exactly the end of the area, so this is the last address a full write
  // may have.
  EXPECT_EQ(answer(event(CryptoBackupCmdWrite, 0x4E00, data)), uint32_t(CryptoBackupCmdAsk));
  EXPECT_EQ(flash(0x4E00, 512), data);
  EXPECT_TRUE(logged("[D][CryptoBackupServer] \x1b[0mSet command received\r\n"));

  // 0x4F00 + 512 ends at 0x5100, past 0x5000. 0xFFFFFFF0 + 32 wraps to 0x10 in 32 bits, which a
  // plain check of the end address would accept. 513 is one over the data field, and 100 bytes are
  // claimed in a record cut to 40. The last case writes where the accepted write already put data:
  // byte 0 holds 9, and writing 10 over it leaves 9 & 10 = 8, so the read-back differs.
  struct Case {
    const char* label;
    Bytes record;
    const char* log;
  } refused[] = {
      {"past the area's end", event(CryptoBackupCmdWrite, 0x4F00, data), "are not within the key area"},
      {"beyond the area", event(CryptoBackupCmdWrite, 0x5000, pattern(16, 1)), "are not within the key area"},
      {"address wrapping around", event(CryptoBackupCmdWrite, 0xFFFFFFF0u, pattern(32, 1)), "not within the key area"},
      {"no data", event(CryptoBackupCmdWrite, 0x100, {}), "0 bytes at 0x00000100 are not within"},
      {"data size above the field", event(CryptoBackupCmdWrite, 0x100, pattern(16, 1), 513), "data size above 512"},
      {"data size above what arrived", cut(event(CryptoBackupCmdWrite, 0x100, pattern(16, 1), 100), 40),
       "data size above the bytes received"},
      {"shorter than a header", cut(event(CryptoBackupCmdWrite, 0x100), 8), "shorter than its header"},
      {"longer than a record", Bytes(600, 1), "longer than a record"},
      // NOR flash: the second write over written bytes only clears bits.
      {"over bytes not erased", event(CryptoBackupCmdWrite, 0x4E00, pattern(512, 10)), "reads back different"},
  };
  Bytes before = flash();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(answer(c.record), uint32_t(CryptoBackupCmdNack));
    EXPECT_TRUE(logged(c.log)) << c.log;
    // This record passes the range checks and changes the flash before the read-back fails, so the
    // comparison is left out. It has to stay last in the table, since `before` no longer holds
    // after it.
    if (std::string(c.label) != "over bytes not erased") {
      EXPECT_EQ(flash(), before);
    }
  }
  // A flash that refuses the write.
  sim::nwp::flash_fail_next('w', 1);
  // Range and size are right and 0x200 is still erased, which leaves the injected fault as the
  // reason for the Nack.
  EXPECT_EQ(answer(event(CryptoBackupCmdWrite, 0x200, pattern(8, 3))), uint32_t(CryptoBackupCmdNack));
  EXPECT_TRUE(logged("[E][CryptoBackupServer] \x1b[0mFailed to write to NWP flash: 0x"));
  // A short record with all its data is fine.
  Bytes small = event(CryptoBackupCmdWrite, 0x300, pattern(8, 4));
  // Cut right behind its data, unlike the refused record with 100 bytes claimed: what arrives must
  // cover the header and data_size, not the whole struct.
  small.resize(CRYPTO_BACKUP_HEADER_SIZE + 8);
  EXPECT_EQ(answer(small), uint32_t(CryptoBackupCmdAsk));
  EXPECT_EQ(flash(0x300, 8), pattern(8, 4));
}

TEST_F(CryptoBackupTest, ReadOnlyKeyStorageRefusesWritesAndWipes) {
  static Bytes cert = pattern(100, 5);
  boot_backup([] {
    store_raw(OmekHalCryptoKeyTypeCrtDerEcdsa256, 17, cert.data(), cert.size());
    omek_check(omek_hal_crypto_storage_set_access_mode(OmekHalCryptoStorageAccessModeReadOnly) ==
               OmekHalCryptoStatusOk);
  });
  Bytes before = flash();
  EXPECT_EQ(answer(event(CryptoBackupCmdWrite, 0x1000, pattern(64, 1))), uint32_t(CryptoBackupCmdNack));
  EXPECT_TRUE(logged("[E][CryptoBackupServer] \x1b[0mWrite refused: key storage is read-only\r\n"));
  EXPECT_EQ(answer(event(CryptoBackupCmdUserDataWipe)), uint32_t(CryptoBackupCmdNack));
  EXPECT_TRUE(logged("[E][CryptoBackupServer] \x1b[0mWipe refused: key storage is read-only\r\n"));
  EXPECT_EQ(flash(), before);
  EXPECT_EQ(ask(event(CryptoBackupCmdRead), 2000).size(), 41u) << "reading stays possible";
}

TEST_F(CryptoBackupTest, WipeErasesTheWholeAreaOrSaysNack) {
  static Bytes cert = pattern(100, 5);
  // A fresh area is already all 0xFF. The certificate gives the wipe something to erase; without
  // it the check after the failed wipe could not hold.
  boot_backup([] { store_raw(OmekHalCryptoKeyTypeCrtDerEcdsa256, 17, cert.data(), cert.size()); });
  sim::nwp::flash_fail_next('e', 1);
  EXPECT_EQ(answer(event(CryptoBackupCmdUserDataWipe)), uint32_t(CryptoBackupCmdNack));
  EXPECT_TRUE(logged("[E][CryptoBackupServer] \x1b[0mFailed to wipe NWP flash: 0x"));
  EXPECT_NE(flash(), Bytes(CRYPTO_BACKUP_AREA_SIZE, 0xFF));
  EXPECT_EQ(answer(event(CryptoBackupCmdUserDataWipe)), uint32_t(CryptoBackupCmdAsk));
  EXPECT_TRUE(logged("[D][CryptoBackupServer] \x1b[0mUser Data Wipe command received\r\n"));
  EXPECT_TRUE(logged("[D][CryptoBackupServer] \x1b[0mWiped NWP flash\r\n"));
  EXPECT_EQ(flash(), Bytes(CRYPTO_BACKUP_AREA_SIZE, 0xFF));
}

TEST_F(CryptoBackupTest, NwpInitAndDeinitAreAcknowledgedAndOtherCommandsAreErrors) {
  boot_backup();
  Bytes before = flash();
  // The last two cases send codes the server uses for its own replies; as commands they are
  // unknown. The log prints the number as signed, so Error shows as -1.
  struct Case {
    uint32_t cmd;
    uint32_t reply;
    const char* log;
  } cases[] = {
      {CryptoBackupCmdNwpInit, CryptoBackupCmdAsk, "[D][CryptoBackupServer] \x1b[0mNWP Init command received\r\n"},
      {CryptoBackupCmdNwpDeinit, CryptoBackupCmdAsk, "[D][CryptoBackupServer] \x1b[0mNWP Deinit command received\r\n"},
      {CryptoBackupCmdMax, CryptoBackupCmdError, "[E][CryptoBackupServer] \x1b[0mUnknown command: 7\r\n"},
      {CryptoBackupCmdAsk, CryptoBackupCmdError, "[E][CryptoBackupServer] \x1b[0mUnknown command: 5\r\n"},
      {CryptoBackupCmdError, CryptoBackupCmdError, "[E][CryptoBackupServer] \x1b[0mUnknown command: -1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // The request carries an address and data so that the checks can show two things: the reply
    // does not echo them, and no command stored them.
    auto replies = ask(event(c.cmd, 0x10, pattern(16, 1)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].cmd, c.reply);
    EXPECT_EQ(replies[0].address, 0u);
    EXPECT_EQ(replies[0].data_size, 0u);
    EXPECT_TRUE(logged(c.log));
  }
  EXPECT_EQ(flash(), before);
}

TEST_F(CryptoBackupTest, CommandsSentBackToBackRunOneAfterTheOther) {
  // The heap before the commands and once they are over: every worker's
  // thread, record and reply went back.
  static size_t free_before, free_after;
  boot_key_services({}, [] {
    crypto_backup_server_init();
    // The first sample is taken about 900 ms in, when the server is up but the host, which waits
    // 1000 ms, has sent nothing. The second comes at about 4900 ms, and the host's run_for() calls
    // add up to 1000 + 10 + 3000 + 1000 = 5010 ms, so it is set before the comparison. Changing
    // one of these times means checking the others.
    omek_delay_ms(900);
    free_before = memmgr_get_free_heap();
    omek_delay_ms(4000);
    free_after = memmgr_get_free_heap();
  });
  run_for(1000);
  ASSERT_TRUE(peer->engine().device_ready(velkor::host::Channel::kCryptoBackup));
  peer->open_channel(velkor::host::Channel::kCryptoBackup);
  run_for(10);
  size_t before = received(IntercomChannelIdCryptoBackup).size();
  peer->send(velkor::host::Channel::kCryptoBackup, event(CryptoBackupCmdRead));
  peer->send(velkor::host::Channel::kCryptoBackup, event(CryptoBackupCmdWrite, 0x10, pattern(16, 2)));
  peer->send(velkor::host::Channel::kCryptoBackup, event(CryptoBackupCmdWrite, 0x20, pattern(16, 3)));
  run_for(3000);
  auto all = received(IntercomChannelIdCryptoBackup);
  ASSERT_EQ(all.size() - before, 41u + 2u);
  // The read's packets all came before either write was answered, and the
  // read saw the area before the writes.
  for (size_t i = before + 1; i < before + 41; ++i) {
    CryptoBackupEvent e = decode(all[i]);
    EXPECT_EQ(e.cmd, uint32_t(CryptoBackupCmdRead));
    if (i == before + 1) {
      // The writes go to 0x10 to 0x1F and 0x20 to 0x2F, inside the first 48 bytes, so 0xFF here
      // means that neither had run when the first packet was read.
      EXPECT_EQ(Bytes(e.data, e.data + 48), Bytes(48, 0xFF));
    }
  }
  EXPECT_EQ(decode(all[before + 41]).cmd, uint32_t(CryptoBackupCmdAsk));
  EXPECT_EQ(decode(all[before + 42]).cmd, uint32_t(CryptoBackupCmdAsk));
  EXPECT_EQ(flash(0x10, 16), pattern(16, 2));
  EXPECT_EQ(flash(0x20, 16), pattern(16, 3));
  run_for(1000);
  EXPECT_EQ(free_after, free_before);
  // Each worker ended before the next one started.
  EXPECT_EQ(count("\x1b[0mStart\r\n"), 3u);
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t start = log_.find("[D][CryptoBackupServer] \x1b[0mStart\r\n", at);
    size_t stop = log_.find("[D][CryptoBackupServer] \x1b[0mStop\r\n", start);
    size_t next = log_.find("[D][CryptoBackupServer] \x1b[0mStart\r\n", start + 1);
    ASSERT_NE(stop, std::string::npos);
    // The last worker has no next start, so there is nothing to compare.
    if (next != std::string::npos) {
      EXPECT_LT(stop, next);
    }
    at = start + 1;
  }
}

// ------------------------------------------------------------ enclave check

class EnclaveTest : public KeyServicesTest {
 protected:
  // Provisions with `provision`, then runs the check in a firmware thread.
  bool verify(std::function<void()> provision) {
    // Static so that the lambda can write it without a capture. It outlives the test, so it is
    // reset before each boot; a check that does not finish in time then counts as false.
    static bool result;
    result = false;
    boot_key_services(std::move(provision), [] { result = crypto_backup_verify_enclave(); });
    run_for(1000);
    return result;
  }
  size_t errors() const {
    size_t n = 0;
    for (size_t at = log_.find("[E][CryptoBackupVerify]"); at != std::string::npos;
         at = log_.find("[E][CryptoBackupVerify]", at + 1))
      ++n;
    return n;
  }
};

TEST_F(EnclaveTest, AFullyProvisionedDevicePasses) {
  EXPECT_TRUE(verify([] { provision_enclave(true); }));
  EXPECT_EQ(errors(), 0u) << log_;
}

TEST_F(EnclaveTest, AnEmptyStoreReportsEveryKeyMissing) {
  EXPECT_FALSE(verify({}));
  EXPECT_EQ(errors(), 36u);
  EXPECT_TRUE(logged("[E][CryptoBackupVerify] \x1b[0mKey 0x05 of type 0x02 is missing.\r\n"));
  EXPECT_TRUE(logged("[E][CryptoBackupVerify] \x1b[0mKey 0x08 of type 0x0F is missing.\r\n"));
  EXPECT_FALSE(logged("AES key")) << "the AES check runs only after the key check passed";
}

TEST_F(EnclaveTest, OneMissingCertificateIsTheOnlyKeyReported) {
  // Leaves out certificate 21, which the log shows as key 0x15; CrtDerEcdsa256 is type 0x0C.
  EXPECT_FALSE(verify([] { provision_enclave(true, OmekHalCryptoKeyTypeCrtDerEcdsa256, 21); }));
  EXPECT_EQ(errors(), 1u) << log_;
  EXPECT_TRUE(logged("[E][CryptoBackupVerify] \x1b[0mKey 0x15 of type 0x0C is missing.\r\n"));
}

TEST_F(EnclaveTest, ARepeatedKeyIsReportedWithItsExtraCopies) {
  EXPECT_FALSE(verify([] {
    provision_enclave(true);
    // Same type and id in the other partition is not a duplicate; the
    // store itself refuses a second slot of one type and id, so the extra
    // copies are slots written around it (as a raw restore could).
    Bytes setup = pattern(40, 1);
    OmekHalCryptoKey* key = nullptr;
    omek_check(omek_hal_crypto_key_init_raw(&key, OmekHalCryptoKeyTypeMatterSetup, setup.data(), setup.size()) ==
               OmekHalCryptoStatusOk);
    // Main holds a MatterSetup 2 as well, as the read below requires. This copy in User must not
    // be added to the two duplicates expected at the end.
    omek_check(omek_hal_crypto_storage_write_ex(key, OmekHalCryptoPartitionUser, 2, nullptr) == OmekHalCryptoStatusOk);
    // Two raw copies of the slot MatterSetup 2 appended after the last slot.
    OmekHalCryptoKeySlot slot;
    OmekHalCryptoKey* stored = nullptr;
    omek_check(omek_hal_crypto_storage_read_ex(&stored, &slot, OmekHalCryptoPartitionMain,
                                               OmekHalCryptoKeyTypeMatterSetup, 2) == OmekHalCryptoStatusOk);
    uint8_t header[OMEK_HAL_CRYPTO_SLOT_HEADER_SIZE];
    omek_hal_crypto_slot_header_encode(&slot.header, header);
    uint32_t end = 0;
    // Walks the slots to find the first address after the last one: offset plus header plus key
    // size. The loop ends at the first status that is not Ok, and each key it was given is freed.
    OmekHalCryptoKeyIter iter = omek_hal_crypto_key_iter_init(OmekHalCryptoPartitionMain);
    for (;;) {
      OmekHalCryptoKey* k = nullptr;
      OmekHalCryptoKeySlot s;
      if (omek_hal_crypto_key_iter_get_and_advance(&iter, &k, &s) != OmekHalCryptoStatusOk) break;
      end = s.address.offset + OMEK_HAL_CRYPTO_SLOT_HEADER_SIZE + s.header.size;
      omek_hal_crypto_key_free(k);
    }
    for (int copy = 0; copy < 2; ++copy) {
      // Written straight to flash, header first and data behind it. `end` then moves on by both
      // sizes, so the second copy starts where the first one stops.
      omek_check(sl_si91x_command_to_write_common_flash(end, header, sizeof header, 0) == SL_STATUS_OK);
      omek_check(sl_si91x_command_to_write_common_flash(end + sizeof header, stored->data, stored->length, 0) ==
                 SL_STATUS_OK);
      end += sizeof header + stored->length;
    }
    omek_hal_crypto_key_free(stored);
    omek_hal_crypto_key_free(key);
  }));
  EXPECT_EQ(errors(), 1u) << log_;
  // Three slots in Main now share the type and id; the number counts the two beyond the first, and
  // both are reported in a single error line.
  EXPECT_TRUE(logged("[E][CryptoBackupVerify] \x1b[0mKey 0x02 of type 0x0E has 2 duplicates.\r\n"));
}

TEST_F(EnclaveTest, AnAesKeyGivingAnotherCiphertextFailsTheCheck) {
  EXPECT_FALSE(verify([] {
    for (const auto& k : velkor::testing::enclave_key_set())
      velkor::testing::enclave_store(k.type, k.id, velkor::testing::enclave_key_bytes(k), false);
    for (uint32_t i = 0; i < 5; ++i) {
      Bytes key = velkor::testing::enclave_aes_key(i);
      // One flipped bit in the last byte leaves the key at its normal length, so the ciphertext
      // comparison is what has to notice it.
      if (i == 3) key[31] ^= 1;
      velkor::testing::enclave_store(OmekHalCryptoKeyTypeAes256, i, key, i % 2 == 0);
    }
  }));
  EXPECT_EQ(errors(), 1u) << log_;
  EXPECT_TRUE(logged("[E][CryptoBackupVerify] \x1b[0mAES key 0x03 ciphertext mismatch.\r\n"));
}

TEST_F(EnclaveTest, AMissingAesKeyStopsTheCheckAtThatKey) {
  EXPECT_FALSE(verify([] {
    for (const auto& k : velkor::testing::enclave_key_set())
      velkor::testing::enclave_store(k.type, k.id, velkor::testing::enclave_key_bytes(k), false);
    // Only AES key 0 is stored. Keys 2 to 4 are missing like key 1, so the single error shows that
    // the check stopped at 1.
    velkor::testing::enclave_store(OmekHalCryptoKeyTypeAes256, 0, velkor::testing::enclave_aes_key(0), true);
  }));
  EXPECT_EQ(errors(), 1u) << log_;
  EXPECT_TRUE(logged("[E][CryptoBackupVerify] \x1b[0mAES key 0x01 read failed.\r\n"));
}

}  // namespace
