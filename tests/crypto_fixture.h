// A booted core runtime with the network processor and the nvm3 store on a
// fresh state directory, the record "wifi" standing in for the Wi-Fi
// service's (the NWP is up), and the NVM service's start-up hook run, so
// the crypto engine, the key storage and the NVM service work as on the
// device. Key material a test registers with `secret()` must never appear
// in the captured log: TearDown scans for it in hex, either case.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "nvm.h"
#include "nvm3_sim.h"
#include "nwp_sim.h"
#include "omek_record.h"

namespace velkor::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const uint8_t* data, size_t size, bool upper = false) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(b, sizeof b, upper ? "%02X" : "%02x", data[i]);
    out += b;
  }
  return out;
}

inline std::string make_state_dir() {
  char tmpl[] = "/tmp/velkor-crypto-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

// Runs a shell command; its standard output and error, and its status.
struct Shell {
  int status;
  std::string output;
};
inline Shell shell(const std::string& command) {
  Shell r{-1, ""};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[1024];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  r.status = pclose(p);
  return r;
}

class CryptoTest : public CoreTest {
 protected:
  void SetUp() override {
    dir_ = state_dir_override();
    if (dir_.empty()) {
      dir_ = make_state_dir();
      own_dir_ = true;
    }
    power_on_nwp(dir_);
    sim::nvm3::configure({dir_, 0});
    CoreTest::SetUp();
  }

  void TearDown() override {
    CoreTest::TearDown();
    for (const auto& key : secrets_) {
      for (bool upper : {false, true}) {
        std::string hex = to_hex(key.data(), key.size(), upper);
        EXPECT_EQ(log_.find(hex), std::string::npos) << "key bytes in the log: " << hex;
      }
      std::string raw(key.begin(), key.end());
      EXPECT_EQ(log_.find(raw), std::string::npos) << "raw key bytes in the log";
    }
    if (own_dir_) (void)system(("rm -rf " + dir_).c_str());
  }

  // A state directory to use instead of a fresh one (kept afterwards).
  virtual std::string state_dir_override() { return ""; }

  static void power_on_nwp(const std::string& dir) {
    sim::nwp::Config config;
    config.state_dir = dir;
    config.air = false;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
  }

  // Runs `body` in a firmware thread once the NVM service is up.
  void run(std::function<void()> body, uint64_t limit = 1000000) {
    body_ = std::move(body);
    run_in_thread("Test", [this] {
      static int wifi_record;
      omek_record_create("wifi", &wifi_record);
      OmekThread* hook = omek_thread_alloc_ex("Hook thread", 2560, [](void*) -> int32_t {
        nvm_on_system_start();
        return 0;
      }, nullptr);
      omek_thread_set_state_callback(hook, [](OmekThread* thread, OmekThreadState state, void*) {
        if (state == OmekThreadStateStopped) omek_thread_free(thread);
      });
      omek_thread_start(hook);
      nvm_ = static_cast<Nvm*>(omek_record_open("nvm"));
      body_();
      omek_record_close("nvm");
    }, limit);
  }

  // Registers key bytes that must never be logged.
  void secret(const uint8_t* data, size_t size) {
    if (size >= 8) secrets_.emplace_back(data, data + size);
  }

  std::string dir_;
  Nvm* nvm_ = nullptr;

 private:
  bool own_dir_ = false;
  std::function<void()> body_;
  std::vector<Bytes> secrets_;
};

}  // namespace velkor::testing
