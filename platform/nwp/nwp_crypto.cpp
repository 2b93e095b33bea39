// The NWP's crypto engine on mbedTLS (its memory on the firmware heap, as
// the calls run in the caller's firmware thread): AES ECB/CBC/CTR, ECDSA
// signatures in DER, key wrapping under the device secret, and the true
// random generator.
//
// Wrapping: AES-256-CBC under the 32-byte device secret with the caller's
// wrap IV, over the key zero-padded to 32 bytes (or, for padded HMAC keys,
// to whole 16-byte blocks). Unwrapping takes the plain key's size from the
// using command. A key wrapped on one device (state directory) is garbage on
// another, as with the chip's device-unique key.
//
// One lock (an RTOS mutex, so a thread waiting for it sleeps) covers the
// random generator's state and every use of the device secret; before the
// scheduler runs there is a single thread and no lock is needed.
#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <sys/random.h>

#include <cstring>
#include <optional>

#include "nwp_config.h"
#include "nwp_internal.h"
#include "rtos.h"

using sim::nwp::detail::call;
using sim::nwp::detail::model;

namespace {

// Carries out the crypto commands with mbedTLS. An entry point checks pointers and whether the NWP
// answers, then hands over to a run function that checks the configuration, takes the crypto lock,
// brings the key into a self-wiping buffer and computes. Wrapped keys are decrypted with the
// device secret for the length of one call. Signatures draw their randomness from the same
// generator that serves random-number requests, so both need the lock. The model's host mutex is
// held only to read state or copy the secret, and is released before the crypto lock is taken or
// while that lock is already held.
SemaphoreHandle_t crypto_mutex;
StaticSemaphore_t crypto_mutex_storage;

// Holds the crypto lock for a scope.
class CryptoLock {
 public:
  CryptoLock() {
    // Leaves held_ false, so the destructor gives back nothing even if the scheduler has started
    // by then.
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return;
    // Two tasks could both find the handle null and create the mutex twice over the same storage;
    // the critical section makes the first use create it once. The take stays outside, because it
    // may block.
    taskENTER_CRITICAL();
    if (!crypto_mutex) crypto_mutex = xSemaphoreCreateMutexStatic(&crypto_mutex_storage);
    taskEXIT_CRITICAL();
    xSemaphoreTake(crypto_mutex, portMAX_DELAY);
    held_ = true;
  }
  ~CryptoLock() {
    if (held_) xSemaphoreGive(crypto_mutex);
  }
  CryptoLock(const CryptoLock&) = delete;
  CryptoLock& operator=(const CryptoLock&) = delete;

 private:
  bool held_ = false;
};

// Wipes a buffer of key material when the scope ends.
template <size_t N>
struct Secret {
  // Zeroed from the start, which run_wrap relies on for its padding.
  uint8_t bytes[N] = {};
  // A plain memset before the end of an object's life may be optimised away; this call is not.
  ~Secret() { mbedtls_platform_zeroize(bytes, N); }
};

// The random generator, seeded on first use from the host, or from the
// configured seed (a splitmix64 stream) for repeatable runs.
mbedtls_ctr_drbg_context drbg;
// Set only after a successful seed, so a failed one is tried again by the next request.
bool drbg_ready = false;
// Empty means host entropy. Otherwise it is the current state of the stream and moves on with
// every byte drawn, so it does not keep the configured value.
std::optional<uint64_t> drbg_seed;

// Entropy callback for mbedTLS: 0 is success. A short getrandom result counts as failure, so the
// generator is not seeded from a partly filled buffer.
int seed_entropy(void*, unsigned char* out, size_t size) {
  if (!drbg_seed) return getrandom(out, size, 0) == ssize_t(size) ? 0 : -1;
  for (size_t i = 0; i < size; ++i) {
    // Advances the stored state itself, so a later reseed continues the stream instead of
    // repeating it. Each output byte costs one full step, of which the low 8 bits are used.
    uint64_t z = (*drbg_seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[i] = uint8_t(z ^ (z >> 31));
  }
  return 0;
}

// The caller must hold the crypto lock once the scheduler runs. On failure the buffer may already
// be partly filled; a size of 0 succeeds, though it may still seed the generator.
bool random_bytes(uint8_t* out, size_t size) {
  if (!drbg_ready) {
    mbedtls_ctr_drbg_init(&drbg);
    // Part of the seed, with its terminating zero byte counted by sizeof; any change to it changes
    // the output of repeatable runs.
    static const unsigned char kPersonal[] = "velkor-nwp-trng";
    if (mbedtls_ctr_drbg_seed(&drbg, seed_entropy, nullptr, kPersonal, sizeof kPersonal) != 0) return false;
    drbg_ready = true;
  }
  while (size > 0) {
    // mbedTLS refuses a request above this limit, so larger ones are served in pieces.
    size_t n = std::min<size_t>(size, MBEDTLS_CTR_DRBG_MAX_REQUEST);
    if (mbedtls_ctr_drbg_random(&drbg, out, n) != 0) return false;
    out += n;
    size -= n;
  }
  return true;
}

// Adapts random_bytes to the callback mbedTLS expects. It runs while run_ecdsa holds the crypto
// lock and must not take it again: the mutex is not recursive and the task would wait for itself.
int drbg_random(void*, unsigned char* out, size_t size) { return random_bytes(out, size) ? 0 : -1; }

// A snapshot: the mutex is free again on return, so the crypto work that follows does not hold it.
bool nwp_answering() {
  auto& m = model();
  std::lock_guard<std::mutex> guard(m.mutex);
  return sim::nwp::detail::answering(m);
}

// Hands out a copy so that mbedTLS can work without the host mutex; the caller has to wipe it.
void copy_secret(uint8_t out[32]) {
  auto& m = model();
  std::lock_guard<std::mutex> guard(m.mutex);
  memcpy(out, m.secret, 32);
}

// AES-256-CBC of `size` bytes (a multiple of 16) under the device secret.
bool secret_cbc(int mode, const uint8_t iv_in[16], const uint8_t* in, uint8_t* out, size_t size) {
  Secret<32> secret;
  Secret<16> iv;
  copy_secret(secret.bytes);
  // CBC overwrites the IV it is given with the last ciphertext block, so it works on a copy and
  // the caller's wrap IV stays usable.
  memcpy(iv.bytes, iv_in, 16);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  // AES decryption needs its own key schedule, so the direction matters here as well as in the CBC
  // call.
  int rc = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, secret.bytes, 256)
                                       : mbedtls_aes_setkey_dec(&aes, secret.bytes, 256);
  if (rc == 0) rc = mbedtls_aes_crypt_cbc(&aes, mode, size, iv.bytes, in, out);
  mbedtls_aes_free(&aes);
  return rc == 0;
}

// The plain key of a wrapped one (32 bytes in, `size` bytes used).
bool unwrap(const uint8_t wrapped[32], const uint8_t wrap_iv[16], uint8_t plain[32]) {
  // The full 32 bytes are decrypted whatever the key's real size. CBC carries no integrity check:
  // a wrong IV or secret yields wrong bytes, not an error.
  return secret_cbc(MBEDTLS_AES_DECRYPT, wrap_iv, wrapped, plain, 32);
}

bool key_size_ok(uint32_t size) { return size == 16 || size == 24 || size == 32; }

// Rejects a bad configuration before locking, then runs the message in one call. A failure inside
// mbedTLS can leave part of the output written.
sl_status_t run_aes(const sl_si91x_aes_config_t* c, uint8_t* output) {
  const auto& k = c->key_config;
  if (c->aes_mode < SL_SI91X_AES_CBC || c->aes_mode > SL_SI91X_AES_CTR) return SL_STATUS_INVALID_PARAMETER;
  if (c->encrypt_decrypt != SL_SI91X_AES_ENCRYPT && c->encrypt_decrypt != SL_SI91X_AES_DECRYPT)
    return SL_STATUS_INVALID_PARAMETER;
  // Whole blocks are required in CTR mode too, so 20 bytes are refused there although the cipher
  // could take them.
  if (!c->msg || c->msg_length == 0 || c->msg_length % 16 != 0 || c->msg_length > SL_SI91X_AES_MAX_MESSAGE)
    return SL_STATUS_INVALID_PARAMETER;
  if (c->aes_mode != SL_SI91X_AES_ECB && !c->iv) return SL_STATUS_INVALID_PARAMETER;
  if (!key_size_ok(k.key_size)) return SL_STATUS_INVALID_PARAMETER;
  if (k.key_type != SL_SI91X_TRANSPARENT_KEY && k.key_type != SL_SI91X_WRAPPED_KEY) return SL_STATUS_INVALID_PARAMETER;
  if (k.key_type == SL_SI91X_WRAPPED_KEY && k.wrap_iv_mode != SL_SI91X_WRAP_IV_CBC_MODE)
    return SL_STATUS_INVALID_PARAMETER;
  // Held for transparent keys as well, so AES operations of different tasks run one after another.
  CryptoLock lock;
  Secret<32> key;
  if (k.key_type == SL_SI91X_WRAPPED_KEY) {
    if (!unwrap(k.key, k.wrap_iv, key.bytes)) return SL_STATUS_FAIL;
  } else {
    memcpy(key.bytes, k.key, k.key_size);
  }
  // CTR encrypts the counter and XORs the result in both directions, so decrypting uses the
  // encryption schedule; a decryption schedule would give a wrong keystream.
  bool decrypt = c->encrypt_decrypt == SL_SI91X_AES_DECRYPT && c->aes_mode != SL_SI91X_AES_CTR;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  // mbedTLS counts key bits: 24 bytes become 192.
  int rc = decrypt ? mbedtls_aes_setkey_dec(&aes, key.bytes, k.key_size * 8)
                   : mbedtls_aes_setkey_enc(&aes, key.bytes, k.key_size * 8);
  int mode = decrypt ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT;
  // CBC and CTR update these copies, not the caller's IV. To continue a message in another call,
  // the caller must supply the next IV or counter itself.
  Secret<16> iv, stream;
  if (c->iv) memcpy(iv.bytes, c->iv, 16);
  // Zero starts at a fresh keystream block on each call; no leftover carries over, which fits the
  // whole-block rule.
  size_t offset = 0;
  switch (c->aes_mode) {
    case SL_SI91X_AES_ECB:
      for (size_t i = 0; rc == 0 && i < c->msg_length; i += 16) rc = mbedtls_aes_crypt_ecb(&aes, mode, c->msg + i, output + i);
      break;
    case SL_SI91X_AES_CBC:
      if (rc == 0) rc = mbedtls_aes_crypt_cbc(&aes, mode, c->msg_length, iv.bytes, c->msg, output);
      break;
    case SL_SI91X_AES_CTR:
      if (rc == 0) rc = mbedtls_aes_crypt_ctr(&aes, c->msg_length, &offset, iv.bytes, stream.bytes, c->msg, output);
      break;
  }
  mbedtls_aes_free(&aes);
  return rc == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// Signs the message itself, hashing it here, so a caller must not pass a digest. The length
// argument is the buffer's capacity on entry and the signature's length on success.
sl_status_t run_ecdsa(const sl_si91x_ecdsa_config_t* c, uint8_t* signature, uint32_t* signature_length) {
  if (c->operation != SL_SI91X_ECDSA_GENERATE_SIGNATURE) return SL_STATUS_NOT_SUPPORTED;
  mbedtls_ecp_group_id curve;
  size_t curve_size;
  if (c->curve_id == SL_SI91X_ECC_SECP256R1) {
    curve = MBEDTLS_ECP_DP_SECP256R1;
    curve_size = 32;
  } else if (c->curve_id == SL_SI91X_ECC_SECP224R1) {
    curve = MBEDTLS_ECP_DP_SECP224R1;
    curve_size = 28;
  } else {
    return SL_STATUS_INVALID_PARAMETER;
  }
  mbedtls_md_type_t md;
  switch (c->sha_mode) {
    case SL_SI91X_SHA_256: md = MBEDTLS_MD_SHA256; break;
    case SL_SI91X_SHA_384: md = MBEDTLS_MD_SHA384; break;
    case SL_SI91X_SHA_512: md = MBEDTLS_MD_SHA512; break;
    default: return SL_STATUS_INVALID_PARAMETER;
  }
  // An empty message may come with a null pointer, as there is nothing to read.
  if (!c->private_key || (!c->msg && c->msg_length > 0) || c->msg_length > 0xFFFF) return SL_STATUS_INVALID_PARAMETER;
  bool wrapped = c->key_type == SL_SI91X_WRAPPED_KEY;
  if (!wrapped && c->key_type != SL_SI91X_TRANSPARENT_KEY) return SL_STATUS_INVALID_PARAMETER;
  // A wrapped key has the fixed wrapped size on either curve, while a plain one must match its
  // curve exactly: 32 or 28 bytes.
  if (c->private_key_length != (wrapped ? SL_SI91X_WRAPPED_KEY_SIZE : curve_size)) return SL_STATUS_INVALID_PARAMETER;
  if (wrapped && c->wrap_iv_mode != SL_SI91X_WRAP_IV_CBC_MODE) return SL_STATUS_INVALID_PARAMETER;

  CryptoLock lock;
  Secret<32> key;
  if (wrapped) {
    if (!unwrap(c->private_key, c->wrap_iv, key.bytes)) return SL_STATUS_FAIL;
  } else {
    memcpy(key.bytes, c->private_key, curve_size);
  }
  const mbedtls_md_info_t* md_info = mbedtls_md_info_from_type(md);
  // 64 bytes hold the longest digest accepted, SHA-512.
  unsigned char hash[64];
  if (mbedtls_md(md_info, c->msg, c->msg_length, hash) != 0) return SL_STATUS_FAIL;
  mbedtls_ecdsa_context ecdsa;
  mbedtls_ecdsa_init(&ecdsa);
  sl_status_t status = SL_STATUS_OK;
  unsigned char der[MBEDTLS_ECDSA_MAX_LEN];
  size_t der_length = 0;
  // Takes the first curve_size bytes, so for a wrapped 28-byte key the 4 bytes of padding after it
  // are ignored.
  if (mbedtls_ecp_group_load(&ecdsa.grp, curve) != 0 || mbedtls_mpi_read_binary(&ecdsa.d, key.bytes, curve_size) != 0)
    status = SL_STATUS_FAIL;
  else if (mbedtls_ecp_check_privkey(&ecdsa.grp, &ecdsa.d) != 0)
    status = SL_STATUS_INVALID_PARAMETER;  // zero, or not below the group order
  else if (mbedtls_ecdsa_write_signature(&ecdsa, md, hash, mbedtls_md_get_size(md_info), der, &der_length,
                                         drbg_random, nullptr) != 0)
    status = SL_STATUS_FAIL;
  // Reached on success and failure alike, since the chain above records a status instead of
  // returning; this releases the private scalar.
  mbedtls_ecdsa_free(&ecdsa);
  mbedtls_platform_zeroize(hash, sizeof hash);
  if (status != SL_STATUS_OK) return status;
  // The length of a DER signature varies with its two integers, so it is known only after signing.
  // If it does not fit, the caller's buffer and length stay as they were.
  if (der_length > *signature_length) return SL_STATUS_WOULD_OVERFLOW;
  memcpy(signature, der, der_length);
  *signature_length = uint32_t(der_length);
  return SL_STATUS_OK;
}

// Wraps a plain key for later use by the other commands. Size errors are reported before the
// wrap-unavailable fault.
sl_status_t run_wrap(sl_si91x_wrap_config_t* c, uint8_t* output, uint32_t output_size) {
  if (c->key_type != SL_SI91X_TRANSPARENT_KEY || c->wrap_iv_mode != SL_SI91X_WRAP_IV_CBC_MODE)
    return SL_STATUS_INVALID_PARAMETER;
  if (c->padding > 1 || (c->padding == 1 && (c->hmac_sha_mode < 1 || c->hmac_sha_mode > 4)))
    return SL_STATUS_INVALID_PARAMETER;
  uint32_t size = c->key_size;
  uint32_t wrapped_size;
  if (c->padding == 1) {
    if (size == 0 || size > SL_SI91X_WRAP_MAX_KEY) return SL_STATUS_INVALID_PARAMETER;
    // Rounds up to whole blocks: 20 gives 35 with the low four bits cleared, 32; 64 stays 64.
    wrapped_size = (size + 15) & ~15u;
  } else {
    if (size == 0 || size > SL_SI91X_WRAPPED_KEY_SIZE) return SL_STATUS_INVALID_PARAMETER;
    wrapped_size = SL_SI91X_WRAPPED_KEY_SIZE;
  }
  if (wrapped_size > output_size) return SL_STATUS_WOULD_OVERFLOW;
  {
    // The inner scope frees the host mutex before the crypto lock is taken, since that may put the
    // task to sleep.
    auto& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (m.faults.wrap_unavailable) return SL_STATUS_SI91X_WRAP_UNAVAILABLE;
  }
  CryptoLock lock;
  Secret<SL_SI91X_WRAP_MAX_KEY + 16> plain;
  // Bytes past the key are still zero from the buffer's initialisation and form the padding up to
  // wrapped_size.
  memcpy(plain.bytes, c->key_buffer, size);
  if (!secret_cbc(MBEDTLS_AES_ENCRYPT, c->wrap_iv, plain.bytes, output, wrapped_size)) return SL_STATUS_FAIL;
  // Reports the padded length back, so a 20-byte HMAC key now reads 32. Without padding the field
  // keeps the plain size, which the using command needs.
  if (c->padding == 1) c->key_size = wrapped_size;
  return SL_STATUS_OK;
}

}  // namespace

namespace sim::nwp::detail {

// Only stores the seed; the generator is built again at the next request. No lock is taken here,
// so no crypto call may be running.
void reset_random(std::optional<uint64_t> seed) {
  if (drbg_ready) mbedtls_ctr_drbg_free(&drbg);
  drbg_ready = false;
  drbg_seed = seed;
}

}  // namespace sim::nwp::detail

sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output) {
  return call("sl_si91x_aes", [&]() -> sl_status_t {
    // Null pointers are reported before the NWP's state, and that before errors in the
    // configuration.
    if (!config || !output) return SL_STATUS_NULL_POINTER;
    if (!nwp_answering()) return SL_STATUS_NOT_INITIALIZED;
    return run_aes(config, output);
  });
}

sl_status_t sl_si91x_ecdsa(const sl_si91x_ecdsa_config_t* config, uint8_t* signature, uint32_t* signature_length) {
  return call("sl_si91x_ecdsa", [&]() -> sl_status_t {
    if (!config || !signature || !signature_length) return SL_STATUS_NULL_POINTER;
    if (!nwp_answering()) return SL_STATUS_NOT_INITIALIZED;
    return run_ecdsa(config, signature, signature_length);
  });
}

sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output, uint32_t output_size) {
  return call("sl_si91x_wrap", [&]() -> sl_status_t {
    if (!config || !output) return SL_STATUS_NULL_POINTER;
    if (!nwp_answering()) return SL_STATUS_NOT_INITIALIZED;
    return run_wrap(config, output, output_size);
  });
}

sl_status_t sl_si91x_trng_entropy(void) {
  return call("sl_si91x_trng_entropy", []() -> sl_status_t {
    // Draws no random bytes; it only tells whether the NWP answers.
    return nwp_answering() ? SL_STATUS_OK : SL_STATUS_NOT_INITIALIZED;
  });
}

sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length_words) {
  return call("sl_si91x_trng_program_key", [&]() -> sl_status_t {
    if (!trng_key) return SL_STATUS_NULL_POINTER;
    // The length is in 32-bit words, so a key has 16 bytes.
    if (key_length_words != 4) return SL_STATUS_INVALID_PARAMETER;
    return nwp_answering() ? SL_STATUS_OK : SL_STATUS_NOT_INITIALIZED;
  });
}

sl_status_t sl_si91x_trng_get_random_num(uint32_t* random_number, uint16_t length) {
  return call("sl_si91x_trng_get_random_num", [&]() -> sl_status_t {
    if (!random_number) return SL_STATUS_NULL_POINTER;
    // The length is in bytes, although the buffer is an array of words.
    if (length == 0 || length > NWP_TRNG_MAX) return SL_STATUS_INVALID_PARAMETER;
    {
      auto& m = model();
      std::lock_guard<std::mutex> guard(m.mutex);
      if (!sim::nwp::detail::answering(m)) return SL_STATUS_NOT_INITIALIZED;
      // Counted down under the same mutex hold as the state check. Refused arguments and a silent
      // NWP use nothing up: a count of 3 makes the next three valid calls busy and lets the fourth
      // through.
      if (m.faults.trng_busy > 0) {
        --m.faults.trng_busy;
        return SL_STATUS_SI91X_TRNG_BUSY;
      }
    }
    CryptoLock lock;
    // Exactly `length` bytes: a length that is not a multiple of 4 must not
    // touch the rest of the last word.
    return random_bytes(reinterpret_cast<uint8_t*>(random_number), length) ? SL_STATUS_OK : SL_STATUS_FAIL;
  });
}
