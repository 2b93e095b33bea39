// The supervisor in virtual time on a fresh state directory: nothing
// provisioned passes every poll; a device TLS key with a broken CRC fails
// each poll, and the eleventh failure in a row halts the device; ten
// failures followed by a quiet cooldown are forgiven.
#include <cstdint>

#include "crypto_fixture.h"
#include "omek_check.h"
#include "omek_hal_crypto.h"
#include "omek_hal_crypto_storage.h"
#include "omek_thread.h"
#include "sl_nwp.h"
#include "supervisor.h"

using velkor::testing::CryptoTest;

namespace {

// Provisions a plain device key (Main, id 17) as the first slot, then
// clears a bit of its data on flash (NOR: a write only clears bits), so its
// CRC no longer matches.
void store_device_key(bool corrupt) {
  OmekHalCryptoKey* key = nullptr;
  omek_check(omek_hal_crypto_gen_random_key(&key, OmekHalCryptoKeyTypeEcdsaPriv256) == OmekHalCryptoStatusOk);
  OmekHalCryptoKeySlot slot;
  omek_check(omek_hal_crypto_storage_write_ex(key, OmekHalCryptoPartitionMain, 17, &slot) == OmekHalCryptoStatusOk);
  uint8_t first = key->data[0];
  omek_hal_crypto_key_free(key);
  if (!corrupt) return;
  uint8_t cleared = uint8_t(first & (first - 1));  // one set bit cleared (0 stays 0: then clear byte 1)
  uint32_t at = slot.address.offset + OMEK_HAL_CRYPTO_SLOT_HEADER_SIZE;
  if (first == 0) {
    at += 1;
    cleared = 0;
  }
  omek_check(sl_si91x_command_to_write_common_flash(at, &cleared, 1, 0) == SL_STATUS_OK);
}

class SupervisorTest : public CryptoTest {
 protected:
  void start_supervisor() {
    omek_thread_start(omek_thread_alloc_ex("Supervisor", 2048, supervisor_srv, nullptr));
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(SupervisorTest, WithNothingProvisionedEveryPollPasses) {
  run([this] {
    start_supervisor();
    omek_delay_ms(30000);
  }, 100000);
  EXPECT_EQ(count("Health check failed"), 0u);
}

TEST_F(SupervisorTest, AHealthyDeviceKeyPassesEveryPoll) {
  run([this] {
    store_device_key(false);
    start_supervisor();
    omek_delay_ms(15000);
    EXPECT_TRUE(supervisor_is_tls_crypto_healthy());
  }, 100000);
  EXPECT_EQ(count("Health check failed"), 0u);
}

TEST_F(SupervisorTest, TheEleventhFailingPollInARowHaltsTheDevice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run([this] {
    store_device_key(true);
    start_supervisor();
    omek_delay_ms(60000);
  }, 100000), ::testing::ExitedWithCode(1),
              "10000 [^\n]*Health check failed: TlsCrypto.*11000 [^\n]*Health check failed: TlsCrypto"
              ".*\\[CRASH\\]\\[Supervisor\\] Error threshold exceeded");
}

TEST_F(SupervisorTest, TenFailuresThenAQuietCooldownAreForgiven) {
  static bool broken = true;
  run([this] {
    // Ten failing polls come from a key that is present but corrupt; the
    // slot is then replaced by wiping and provisioning a sound key.
    store_device_key(true);
    start_supervisor();
    omek_delay_ms(10500);  // polls at 1 s .. 10 s fail: count 10
    omek_check(omek_hal_crypto_storage_wipe(OmekHalCryptoPartitionMain) == OmekHalCryptoStatusOk);
    store_device_key(false);
    broken = false;
    omek_delay_ms(11000);  // quiet: the cooldown resets the count
    omek_check(omek_hal_crypto_storage_wipe(OmekHalCryptoPartitionMain) == OmekHalCryptoStatusOk);
    store_device_key(true);
    omek_delay_ms(9800);  // ten more failures: still alive
    omek_check(omek_hal_crypto_storage_wipe(OmekHalCryptoPartitionMain) == OmekHalCryptoStatusOk);
    store_device_key(false);  // and sound from here on
  }, 60000);
  EXPECT_EQ(count("[W][Supervisor] \x1b[0mHealth check failed: TlsCrypto\r\n"), 20u);
  // Once after the first ten, once after the second ten.
  EXPECT_EQ(count("[D][Supervisor] \x1b[0mResetting error count\r\n"), 2u);
  EXPECT_EQ(log_.find("CRASH"), std::string::npos);
  EXPECT_FALSE(broken);
}

}  // namespace
