// The simulated factory's provisioning of the key set that the enclave check
// expects: the 36 keys of the Main partition (contents made up, sizes like
// the real ones) and the five AES-256 keys of the known-answer test, key i
// being the SHA-256 of "velkor factory aes key i" (crypto_backup_config.h
// holds the ciphertexts they give). For firmware threads of tests.
#pragma once

#include <mbedtls/sha256.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "omek_check.h"
#include "omek_hal_crypto.h"
#include "omek_hal_crypto_storage.h"

namespace velkor::testing {

struct EnclaveKey {
  OmekHalCryptoKeyType type;
  uint32_t id;
  size_t size;
};

inline std::vector<EnclaveKey> enclave_key_set() {
  std::vector<EnclaveKey> keys = {{OmekHalCryptoKeyTypeAes256, 5, 32}, {OmekHalCryptoKeyTypeAes256, 6, 32}};
  for (uint32_t id : {0u, 1u, 2u, 17u}) keys.push_back({OmekHalCryptoKeyTypeEcdsaPriv256, id, 32});
  keys.push_back({OmekHalCryptoKeyTypeEcdsaPub256, 17, 65});
  keys.push_back({OmekHalCryptoKeyTypeCsrDerEcdsa256, 17, 230});
  for (uint32_t id : {0u, 1u, 2u, 3u, 4u, 16u, 17u, 20u, 21u, 22u, 23u}) {
    keys.push_back({OmekHalCryptoKeyTypeCrtDerEcdsa256, id, 420});
  }
  for (uint32_t id = 0; id < 3; ++id) keys.push_back({OmekHalCryptoKeyTypeMatterAttestation, id, 120});
  for (uint32_t id = 0; id < 5; ++id) keys.push_back({OmekHalCryptoKeyTypeMatterSetup, id, 40});
  for (uint32_t id = 0; id < 9; ++id) keys.push_back({OmekHalCryptoKeyTypeMatterDeviceInfo, id, 24});
  return keys;
}

// Factory AES key i (32 bytes).
inline std::vector<uint8_t> enclave_aes_key(uint32_t i) {
  std::string text = "velkor factory aes key " + std::to_string(i);
  std::vector<uint8_t> key(32);
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data(), 0);
  return key;
}

// Bytes of a made-up key of the set.
inline std::vector<uint8_t> enclave_key_bytes(const EnclaveKey& k) {
  std::vector<uint8_t> b(k.size);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(k.type * 31 + k.id * 7 + i);
  if (k.type == OmekHalCryptoKeyTypeEcdsaPub256) b[0] = 0x04;
  return b;
}

inline void enclave_store(OmekHalCryptoKeyType type, uint32_t id, const std::vector<uint8_t>& bytes, bool wrap) {
  OmekHalCryptoKey* key = nullptr;
  omek_check(omek_hal_crypto_key_init_raw(&key, type, bytes.data(), bytes.size()) == OmekHalCryptoStatusOk);
  if (wrap) {
    OmekHalCryptoKey* wrapped = nullptr;
    omek_check(omek_hal_crypto_wrap_key(key, &wrapped) == OmekHalCryptoStatusOk);
    omek_hal_crypto_key_free(key);
    key = wrapped;
  }
  omek_check(omek_hal_crypto_storage_write_ex(key, OmekHalCryptoPartitionMain, id, nullptr) == OmekHalCryptoStatusOk);
  omek_hal_crypto_key_free(key);
}

// Stores the whole set but `skip` (a pair of the set to leave out; type
// Max-like values skip nothing); the AES keys wrapped when `wrap_aes`.
inline void provision_enclave(bool wrap_aes, OmekHalCryptoKeyType skip_type = OmekHalCryptoKeyType(-1),
                              uint32_t skip_id = 0) {
  for (const EnclaveKey& k : enclave_key_set()) {
    if (k.type == skip_type && k.id == skip_id) continue;
    enclave_store(k.type, k.id, enclave_key_bytes(k), false);
  }
  for (uint32_t i = 0; i < 5; ++i) enclave_store(OmekHalCryptoKeyTypeAes256, i, enclave_aes_key(i), wrap_aes);
}

}  // namespace velkor::testing
