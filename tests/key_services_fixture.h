// The services that hold the host's keys in virtual time: the link fixture
// (hardware abstraction, "IntercomSrv", the host inside the simulator) on a
// network processor and nvm3 store of a fresh state directory, the record
// "wifi" standing in for the Wi-Fi service's (the NWP is up), the NVM
// service's start-up hook, and the services a test asks for. A test may
// provision key storage from a firmware thread before the services start.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "link_fixture.h"
#include "nvm.h"
#include "nwp_sim.h"
#include "omek_check.h"
#include "omek_hal_crypto.h"
#include "omek_hal_crypto_storage.h"
#include "omek_record.h"
#include "omek_thread.h"

namespace velkor::testing {

class KeyServicesTest : public LinkTest {
 protected:
  void SetUp() override {
    dir_ = state_dir();
    sim::nwp::Config config;
    config.state_dir = dir_;
    config.air = false;
    config.random_seed = 1;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
    sim::nvm3::configure({dir_, 0});
    LinkTest::SetUp();
  }

  void TearDown() override {
    LinkTest::TearDown();
    if (!keep_state_dir_) (void)system(("rm -rf " + dir_).c_str());
  }

  // The state directory to boot on; a fixture may give an existing one
  // (and set keep_state_dir_ to leave it behind).
  virtual std::string state_dir() { return make_state_dir(); }
  bool keep_state_dir_ = false;

  // Boots the link; in a firmware thread, publishes "wifi", runs the NVM
  // hook, then `provision` and `services` (each starts threads as the
  // tables would).
  void boot_key_services(std::function<void()> provision, std::function<void()> services) {
    provision_ = std::move(provision);
    services_ = std::move(services);
    boot([this](Intercom*) {
      static int wifi_record;
      omek_record_create("wifi", &wifi_record);
      nvm_on_system_start();
      if (provision_) provision_();
      if (services_) services_();
    });
  }

  // Payloads the host received on `channel`, in order.
  std::vector<std::vector<uint8_t>> received(IntercomChannelId channel) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : peer->frames) {
      if (f.channel_id == channel) out.push_back(f.payload);
    }
    return out;
  }

  std::string dir_;

 private:
  std::function<void()> provision_;
  std::function<void()> services_;
};

// Stores `key` at (Main, id) from a firmware thread; fatal on failure.
inline void store_key(OmekHalCryptoKey* key, uint32_t id) {
  omek_check(omek_hal_crypto_storage_write_ex(key, OmekHalCryptoPartitionMain, id, nullptr) == OmekHalCryptoStatusOk);
}

inline void store_raw(OmekHalCryptoKeyType type, uint32_t id, const uint8_t* data, size_t size) {
  OmekHalCryptoKey* key = nullptr;
  omek_check(omek_hal_crypto_key_init_raw(&key, type, data, size) == OmekHalCryptoStatusOk);
  store_key(key, id);
  omek_hal_crypto_key_free(key);
}

}  // namespace velkor::testing
