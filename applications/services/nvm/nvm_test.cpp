// The NVM service: its start-up waits for the network processor, every
// store operation runs under its lock from any thread, and an absent object
// is told apart from a store that cannot answer.
#include "nvm.h"

#include <cstring>

#include "crypto_fixture.h"
#include "memmgr.h"
#include "nvm3.h"
#include "nvm3_sim.h"
#include "omek_check.h"
#include "omek_hal_crypto_storage.h"
#include "omek_kernel.h"
#include "omek_record.h"
#include "omek_thread.h"

using velkor::testing::CoreTest;
using velkor::testing::CryptoTest;

using NvmTest = CryptoTest;

// Takes one object and one counter through their whole life, including the refusals: never
// written, read past the end, buffer too small, deleted twice.
TEST_F(NvmTest, ObjectsAndCountersAreWrittenReadQueriedAndDeleted) {
  run([&] {
    uint32_t counter = 7;
    EXPECT_FALSE(nvm_read_counter(nvm_, NvmKeyCryptoAccessMode, &counter)) << "never written";
    // The access mode's counter is absent at this point, and absence gives read-write. The next
    // test shows that an unreadable counter gives read-only instead.
    EXPECT_EQ(omek_hal_crypto_storage_get_access_mode(), OmekHalCryptoStorageAccessModeReadWrite);
    const char bond[] = "a bond record of the BLE service";
    ASSERT_TRUE(nvm_write(nvm_, NvmKeyBlePairingData, bond, sizeof bond));
    size_t length = 0;
    EXPECT_TRUE(nvm_exists(nvm_, NvmKeyBlePairingData, &length));
    EXPECT_EQ(length, sizeof bond);
    EXPECT_TRUE(nvm_exists(nvm_, NvmKeyBlePairingData, nullptr)) << "the length is optional";
    char back[64] = {};
    EXPECT_TRUE(nvm_read(nvm_, NvmKeyBlePairingData, back, sizeof back));
    EXPECT_STREQ(back, bond);
    char part[5] = {};
    // In "a bond record" the bytes at offsets 2 to 5 are "bond". The fifth byte of `part` stays
    // zero from the initialiser and terminates the string for the comparison.
    EXPECT_TRUE(nvm_read_partial(nvm_, NvmKeyBlePairingData, part, 2, 4));
    EXPECT_STREQ(part, "bond");
    // Starts two bytes before the end and asks for four, so two of them lie past the object and
    // the read is refused instead of shortened.
    EXPECT_FALSE(nvm_read_partial(nvm_, NvmKeyBlePairingData, part, sizeof bond - 2, 4)) << "past the object";
    char small[4];
    EXPECT_FALSE(nvm_read(nvm_, NvmKeyBlePairingData, small, sizeof small)) << "a buffer too small";
    ASSERT_TRUE(nvm_write_counter(nvm_, NvmKeyRangeUser2Min, 41));
    EXPECT_TRUE(nvm_read_counter(nvm_, NvmKeyRangeUser2Min, &counter));
    EXPECT_EQ(counter, 41u);
    EXPECT_TRUE(nvm_delete(nvm_, NvmKeyBlePairingData));
    EXPECT_FALSE(nvm_exists(nvm_, NvmKeyBlePairingData, &length));
    EXPECT_EQ(nvm_presence(nvm_, NvmKeyBlePairingData, nullptr), NvmPresenceAbsent);
    // Deleting an object that is already gone reports false, so a false here does not mean the
    // object is still stored.
    EXPECT_FALSE(nvm_delete(nvm_, NvmKeyBlePairingData));
  });
  EXPECT_NE(log_.find("[I][Nvm] \x1b[0mInit OK\r\n"), std::string::npos);
}

// Produces the unreadable answer in two ways: with a key outside nvm3's range, and with a store
// that stops answering after an interrupted write.
TEST_F(NvmTest, AnAbsentObjectIsToldApartFromAStoreThatCannotAnswer) {
  run([&] {
    ASSERT_TRUE(nvm_write_counter(nvm_, NvmKeyCryptoAccessMode, 1));
    EXPECT_EQ(nvm_presence(nvm_, NvmKeyCryptoAccessMode, nullptr), NvmPresencePresent);
    EXPECT_EQ(nvm_presence(nvm_, NvmKeyBlePairingData, nullptr), NvmPresenceAbsent);
    // 0x1000000 is bit 24, beyond the 20 bits of an nvm3 key, so nvm3 answers with an error other
    // than "key not found".
    EXPECT_EQ(nvm_presence(nvm_, NvmKeyRangeMax, nullptr), NvmPresenceUnreadable) << "a key nvm3 cannot hold";
    // After the simulated cut, even the counter written earlier cannot be queried. That state
    // lasts until nvm3_initDefault is called again below.
    sim::nvm3::cut_next_write();
    EXPECT_FALSE(nvm_write_counter(nvm_, NvmKeyRangeUser2Min, 1));
    EXPECT_EQ(nvm_presence(nvm_, NvmKeyCryptoAccessMode, nullptr), NvmPresenceUnreadable);
    EXPECT_FALSE(nvm_exists(nvm_, NvmKeyCryptoAccessMode, nullptr));
    EXPECT_EQ(omek_hal_crypto_storage_get_access_mode(), OmekHalCryptoStorageAccessModeReadOnly)
        << "a counter that cannot be read locks the key storage";
    // After a restart the store opens again and the counter is still there.
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    EXPECT_EQ(omek_hal_crypto_storage_get_access_mode(), OmekHalCryptoStorageAccessModeReadWrite);
  });
}

namespace {
constexpr int kWriters = 3;
constexpr int kRounds = 20;
int writers_done = 0;

// Thread body of the serialisation test. It opens the record itself, as a separate service would,
// and a failed write stops the run through omek_check.
int32_t writer(void* context) {
  auto* nvm = static_cast<Nvm*>(omek_record_open("nvm"));
  // The writer's number arrives inside the context pointer and selects a block of 0x100 keys.
  // Writer 1 gets base 0x88100, objects 0x88100 to 0x88113 and its counter at 0x881FF, so writers
  // never share a key.
  uint32_t base = NvmKeyRangeUser2Min + 0x100 * uint32_t(reinterpret_cast<uintptr_t>(context));
  for (int round = 0; round < kRounds; ++round) {
    uint8_t data[200];
    // memset keeps the low byte of the key. Each base ends in 00, so the fill equals the round
    // number: round 5 stores 200 bytes of 0x05.
    memset(data, int(base + uint32_t(round)), sizeof data);
    omek_check(nvm_write(nvm, base + uint32_t(round), data, sizeof data));
    omek_check(nvm_write_counter(nvm, base + 0xFF, uint32_t(round)));
    // Sleeping between rounds gives the other writers a turn, so the operations of several threads
    // interleave.
    omek_delay_ms(1);
  }
  omek_record_close("nvm");
  ++writers_done;
  return 0;
}
}  // namespace

TEST_F(NvmTest, WritersInSeveralThreadsAreSerialisedByTheServiceLock) {
  run([&] {
    // The heap baseline is taken after this pause, because memory still held by the start-up
    // thread would make the final comparison fail.
    omek_delay_ms(10);  // the start-up hook's thread is reaped
    size_t heap = memmgr_get_free_heap();
    OmekThread* threads[kWriters];
    for (int i = 0; i < kWriters; ++i) {
      threads[i] = omek_thread_alloc_ex("NvmWriter", 1024, writer, reinterpret_cast<void*>(uintptr_t(i)));
      omek_thread_start(threads[i]);
    }
    // The results are checked only after every writer has been joined, so the counts and stored
    // objects are final by then.
    for (auto* t : threads) {
      omek_thread_join(t);
      omek_thread_free(t);
    }
    EXPECT_EQ(writers_done, kWriters);
    for (int i = 0; i < kWriters; ++i) {
      uint32_t base = NvmKeyRangeUser2Min + 0x100 * uint32_t(i);
      for (int round = 0; round < kRounds; ++round) {
        uint8_t data[200];
        ASSERT_TRUE(nvm_read(nvm_, base + uint32_t(round), data, sizeof data));
        // The first and last bytes are compared with the fill, which shows that both ends of the
        // object came from the expected round.
        EXPECT_EQ(data[0], uint8_t(base + uint32_t(round)));
        EXPECT_EQ(data[199], uint8_t(base + uint32_t(round)));
      }
      uint32_t last = 0;
      EXPECT_TRUE(nvm_read_counter(nvm_, base + 0xFF, &last));
      EXPECT_EQ(last, uint32_t(kRounds - 1));
    }
    // Equal free heap shows that the writers' threads and the store operations left no allocation
    // behind.
    EXPECT_EQ(memmgr_get_free_heap(), heap);
  });
  auto locks = sim::nvm3::lock_counts();
  EXPECT_EQ(locks.begins, locks.ends);
  // Writes, counter writes, reads and the last counter read of every writer.
  EXPECT_GE(locks.begins, unsigned(kWriters * (kRounds * 3 + 1))) << "every operation took the lock";
}

// The hook without the fixture's stand-in for the Wi-Fi service.
class NvmStartTest : public CoreTest {
 protected:
  void SetUp() override {
    dir_ = velkor::testing::make_state_dir();
    // The simulator needs its state directory before the base fixture is set up. TearDown goes the
    // other way and removes the directory last.
    sim::nvm3::configure({dir_, 0});
    CoreTest::SetUp();
  }
  void TearDown() override {
    CoreTest::TearDown();
    (void)system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

TEST_F(NvmStartTest, TheStoreOpensOnlyOnceTheNetworkProcessorIsUp) {
  // Both start at the opposite of the expected value, so the test fails if the body never assigns
  // them.
  bool before = true, after = false;
  run_in_thread("Main", [&] {
    // The hook needs a thread of its own because it blocks on the "wifi" record, which this body
    // creates later.
    OmekThread* hook = omek_thread_alloc_ex("Hook thread", 2560, [](void*) -> int32_t {
      nvm_on_system_start();
      return 0;
    }, nullptr);
    omek_thread_start(hook);
    omek_delay_ms(5000);
    before = omek_record_exists("nvm");
    // Static, so the address published under "wifi" outlives this lambda.
    static int wifi;
    omek_record_create("wifi", &wifi);
    // The join returns once the hook has finished, so the following lookup cannot run ahead of the
    // creation of "nvm".
    omek_thread_join(hook);
    omek_thread_free(hook);
    after = omek_record_exists("nvm");
  });
  EXPECT_FALSE(before) << "\"nvm\" waits for \"wifi\"";
  EXPECT_TRUE(after);
}
