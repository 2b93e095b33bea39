// Figures of the network processor model and the nvm3 store as the
// simulator runs them: ECDSA P-256 signatures, AES-CBC over the largest
// message, common-flash writes (each synced to disk) and nvm3 changes (each
// an atomic file replacement). Prints operations per second of host time;
// run the ILP32 build and the 64-bit build for both figures.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nvm3.h"
#include "nvm3_sim.h"
#include "nwp_sim.h"
#include "sl_nwp.h"

namespace {

void measure(const char* what, int count, const std::function<bool(int)>& op, double bytes_per_op = 0) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i)
    if (!op(i)) {
      printf("%-40s failed\n", what);
      return;
    }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%-40s %10.1f /s", what, count / s);
  if (bytes_per_op > 0) printf("  %8.2f MB/s", count * bytes_per_op / s / 1e6);
  printf("\n");
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/nwp-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  sim::nwp::Config config;
  config.state_dir = dir;
  config.air = false;
  std::string error;
  if (!sim::nwp::configure(config, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  printf("nwp_bench (%zu-bit build)\n", sizeof(void*) * 8);

  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i + 1);
  std::vector<uint8_t> msg(SL_SI91X_AES_MAX_MESSAGE - 8, 0x5A), out(msg.size());
  sl_si91x_ecdsa_config_t ecdsa{};
  ecdsa.curve_id = SL_SI91X_ECC_SECP256R1;
  ecdsa.sha_mode = SL_SI91X_SHA_256;
  ecdsa.msg = msg.data();
  ecdsa.msg_length = 64;
  ecdsa.private_key = key;
  ecdsa.private_key_length = 32;
  measure("ECDSA P-256 sign (SHA-256, 64 bytes)", 200, [&](int) {
    uint8_t sig[80];
    uint32_t length = sizeof sig;
    return sl_si91x_ecdsa(&ecdsa, sig, &length) == SL_STATUS_OK;
  });

  sl_si91x_aes_config_t aes{};
  aes.aes_mode = SL_SI91X_AES_CBC;
  aes.msg = msg.data();
  aes.msg_length = uint16_t(msg.size());
  uint8_t iv[16] = {};
  aes.iv = iv;
  aes.key_config.key_size = 32;
  memcpy(aes.key_config.key, key, 32);
  measure("AES-256-CBC 1392 bytes", 20000, [&](int) { return sl_si91x_aes(&aes, out.data()) == SL_STATUS_OK; },
          double(msg.size()));

  uint8_t data[64];
  memset(data, 0, sizeof data);
  measure("common flash write 64 bytes (synced)", 300, [&](int i) {
    return sl_si91x_command_to_write_common_flash(uint32_t(i * 64) % 0x5000, data, 64, 0) == SL_STATUS_OK;
  });

  sim::nvm3::configure({dir, 0});
  if (nvm3_initDefault() != ECODE_NVM3_OK) return 1;
  std::vector<uint8_t> object(100, 1);
  for (uint32_t k = 0; k < 50; ++k) nvm3_writeData(nvm3_defaultHandle, 0x87200 + k, object.data(), object.size());
  measure("nvm3 write 100 bytes (50 objects stored)", 200, [&](int i) {
    object[0] = uint8_t(i);
    return nvm3_writeData(nvm3_defaultHandle, 0x10001, object.data(), object.size()) == ECODE_NVM3_OK;
  });
  (void)system(("rm -rf " + dir).c_str());
  return 0;
}
