// The crypto engine on the NWP's accelerator (AES, ECDSA, wrapping, true
// random generator) and on mbedTLS's PSA API (public keys, CSRs).
#include "omek_hal_crypto.h"

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>

#include <cstring>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_hal_crypto_config.h"
#include "omek_log.h"
#include "sl_nwp.h"

namespace {

constexpr const char* kTag = "Crypto";
// Largest request omek_hal_crypto_gen_random_buf accepts. The longest generated key is 64 bytes,
// so omek_hal_crypto_gen_random_key stays far below it.
constexpr size_t kRandomMax = 1024;

// sizeof counts the terminating NUL, hence the + 1. An overriding IV of another length stops the
// build here, so the copies of SL_SI91X_WRAP_IV_SIZE bytes below cannot read past the literal.
static_assert(sizeof(OMEK_HAL_CRYPTO_WRAP_IV) == SL_SI91X_WRAP_IV_SIZE + 1, "the wrap IV is 16 characters");
const uint8_t* wrap_iv() { return reinterpret_cast<const uint8_t*>(OMEK_HAL_CRYPTO_WRAP_IV); }

// The two lengths differ for HMAC keys: a raw one may have any length, while a generated one gets
// the digest size of its hash, such as 20 bytes for SHA-1 or 64 for SHA-512.
struct KeyTypeRow {
  uint16_t raw_length;     // 0: any length
  uint16_t random_length;  // 0: not generated
};
// Indexed by OmekHalCryptoKeyType.
constexpr KeyTypeRow kKeyTypes[] = {
    {16, 16}, {24, 24}, {32, 32},           // Aes128, Aes192, Aes256
    {0, 20},  {0, 32},  {0, 48},  {0, 64},  // HmacSha1..512
    {28, 28}, {32, 32},                     // EcdsaPriv224, EcdsaPriv256
    {57, 0},  {65, 0},                      // EcdsaPub224, EcdsaPub256
    {0, 0},   {0, 0},   {0, 0},   {0, 0}, {0, 0},
};
// The 16 rows match the enumeration values 0 to 15 by position. A new key type needs its row at
// the same index, or key_type_row stops on it or returns another type's lengths.
constexpr size_t kKeyTypeCount = sizeof kKeyTypes / sizeof kKeyTypes[0];

const KeyTypeRow& key_type_row(OmekHalCryptoKeyType type) {
  omek_check(uint32_t(type) < kKeyTypeCount);
  return kKeyTypes[type];
}

// A range test that holds only while the four HMAC values stay adjacent in the enumeration (3 to
// 6).
bool is_hmac(OmekHalCryptoKeyType type) {
  return type >= OmekHalCryptoKeyTypeHmacSha1 && type <= OmekHalCryptoKeyTypeHmacSha512;
}
// No lower bound is needed: the enumeration is unsigned and the AES types are its first three
// values.
bool is_aes(OmekHalCryptoKeyType type) { return type <= OmekHalCryptoKeyTypeAes256; }
bool is_ecdsa_private(OmekHalCryptoKeyType type) {
  return type == OmekHalCryptoKeyTypeEcdsaPriv224 || type == OmekHalCryptoKeyTypeEcdsaPriv256;
}

// Sets only the type and flags. The zero fill of the rest comes from omek_malloc, and each caller
// sets the length once it knows how many bytes of data count.
OmekHalCryptoKey* key_alloc(OmekHalCryptoKeyType type, OmekHalCryptoKeyFlag flags) {
  auto* key = static_cast<OmekHalCryptoKey*>(omek_malloc(sizeof(OmekHalCryptoKey)));
  key->type = type;
  key->flags = flags;
  return key;
}

}  // namespace

// ------------------------------------------------------------------- keys

uint16_t omek_hal_crypto_key_get_specific_size(OmekHalCryptoKeyType type) { return key_type_row(type).raw_length; }

OmekHalCryptoStatus omek_hal_crypto_key_init_raw(OmekHalCryptoKey** key_out, OmekHalCryptoKeyType type,
                                                 const uint8_t* data, size_t length) {
  omek_check(key_out != nullptr);
  omek_check(data != nullptr || length == 0);
  // Also the type check: a value outside the enumeration ends in the fatal check of key_type_row,
  // not in InvalidParameter.
  uint16_t fixed = omek_hal_crypto_key_get_specific_size(type);
  // For example 15 bytes for Aes128 are refused because the row says 16, and an HMAC key is
  // accepted with 0 to 996 bytes but refused with 997.
  if ((fixed != 0 && length != fixed) || length > OMEK_HAL_CRYPTO_KEY_DATA_SIZE)
    return OmekHalCryptoStatusInvalidParameter;
  OmekHalCryptoKey* key = key_alloc(type, OmekHalCryptoKeyFlagNone);
  // With length 0 the source may be null, which memcpy does not allow even for zero bytes.
  if (length > 0) memcpy(key->data, data, length);
  key->length = uint16_t(length);
  *key_out = key;
  return OmekHalCryptoStatusOk;
}

void omek_hal_crypto_key_free(OmekHalCryptoKey* key) {
  omek_check(key != nullptr);
  // A plain memset just before the free could be dropped by the compiler as a dead store;
  // mbedtls_platform_zeroize is not.
  mbedtls_platform_zeroize(key, sizeof *key);
  omek_free(key);
}

bool omek_hal_crypto_key_is_wrapped(const OmekHalCryptoKey* key) {
  omek_check(key != nullptr);
  return (key->flags & OmekHalCryptoKeyFlagWrap) != 0;
}

// ----------------------------------------------------------------- random

OmekHalCryptoStatus omek_hal_crypto_gen_random_buf(uint8_t* buf, size_t size) {
  omek_check(buf != nullptr);
  omek_check(size >= 1 && size <= kRandomMax);
  // The three driver steps run on every call, in this order: entropy check, conditioning key,
  // read. A failure in either of the first two returns before buf is touched.
  sl_status_t status = sl_si91x_trng_entropy();
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(kTag, "Failed to check TRNG entropy: 0x%08lx\r\n", (unsigned long)status);
    return OmekHalCryptoStatusDriverError;
  }
  static const uint32_t trng_key[4] = OMEK_HAL_CRYPTO_TRNG_KEY;
  status = sl_si91x_trng_program_key(trng_key, 4);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(kTag, "Failed to program TRNG key: 0x%08lx\r\n", (unsigned long)status);
    return OmekHalCryptoStatusDriverError;
  }
  // The generator answers busy until it has gathered enough entropy.
  int attempts = 0;
  // Only a busy answer repeats the read; any other status ends the loop at once. The counter rises
  // after each busy read, so the default of 10 means ten reads in all, with no delay between them.
  // If the last is still busy, that status falls through to the error below.
  do {
    status = sl_si91x_trng_get_random_num(reinterpret_cast<uint32_t*>(buf), uint16_t(size));
  } while (status == SL_STATUS_SI91X_TRNG_BUSY && ++attempts < OMEK_HAL_CRYPTO_TRNG_ATTEMPTS);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(kTag, "Failed to get random numbers: 0x%08lx\r\n", (unsigned long)status);
    return OmekHalCryptoStatusDriverError;
  }
  return OmekHalCryptoStatusOk;
}

OmekHalCryptoStatus omek_hal_crypto_gen_random_key(OmekHalCryptoKey** key_out, OmekHalCryptoKeyType type) {
  omek_check(key_out != nullptr);
  // Relies on the enumeration order: types 0 to 8 are the ones with a non-zero random_length. The
  // request below is therefore at least 16 bytes and cannot trip the size check of
  // omek_hal_crypto_gen_random_buf. Values beyond the enumeration are turned away here too, before
  // key_type_row would stop on them.
  if (uint32_t(type) > OmekHalCryptoKeyTypeEcdsaPriv256) return OmekHalCryptoStatusInvalidParameter;
  OmekHalCryptoKey* key = key_alloc(type, OmekHalCryptoKeyFlagNone);
  key->length = key_type_row(type).random_length;
  OmekHalCryptoStatus status = omek_hal_crypto_gen_random_buf(key->data, key->length);
  if (status != OmekHalCryptoStatusOk) {
    omek_hal_crypto_key_free(key);
    return status;
  }
  *key_out = key;
  return OmekHalCryptoStatusOk;
}

// ------------------------------------------------------------------- wrap

namespace {

// Maps the enumeration values 3 to 6 to the modes 1 to 4, so HmacSha256 (4) gives 2. Meaningful
// for HMAC types only; the caller tests is_hmac first.
uint32_t nwp_hmac_mode(OmekHalCryptoKeyType type) { return uint32_t(type - OmekHalCryptoKeyTypeHmacSha1) + 1; }

// The size of the wrapped form: 32 bytes for a key of up to 32 bytes, an
// HMAC key padded to whole 16-byte blocks.
size_t wrapped_size(const OmekHalCryptoKey* key) {
  // Rounds up to the next multiple of 16: 20 bytes give 35 with the low four bits cleared, which
  // is 32, and 48 bytes stay 48.
  if (is_hmac(key->type)) return (size_t(key->length) + 15) & ~size_t(15);
  return SL_SI91X_WRAPPED_KEY_SIZE;
}

}  // namespace

OmekHalCryptoStatus omek_hal_crypto_wrap_key(const OmekHalCryptoKey* key, OmekHalCryptoKey** wrapped_key_out) {
  omek_check(key != nullptr && wrapped_key_out != nullptr);
  // A key carries a single Wrap flag, so a second wrapping could not be told from the first;
  // wrapped input is refused.
  if (key->length > SL_SI91X_WRAP_MAX_KEY || omek_hal_crypto_key_is_wrapped(key))
    return OmekHalCryptoStatusInvalidParameter;
  // Padding can push an HMAC key past the data field even though the plain key fits: 993 bytes
  // would round up to 1008, above 996.
  if (wrapped_size(key) > OMEK_HAL_CRYPTO_KEY_DATA_SIZE) return OmekHalCryptoStatusInvalidParameter;

  auto* config = static_cast<sl_si91x_wrap_config_t*>(omek_malloc(sizeof(sl_si91x_wrap_config_t)));
  config->key_type = SL_SI91X_TRANSPARENT_KEY;
  config->key_size = key->length;
  if (is_hmac(key->type)) {
    config->padding = 1;
    config->hmac_sha_mode = nwp_hmac_mode(key->type);
  }
  // This mode and IV must match what omek_hal_crypto_aes_init and omek_hal_crypto_ecdsa_sign_init
  // hand over, since the NWP unwraps with the values given there.
  config->wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
  memcpy(config->wrap_iv, wrap_iv(), SL_SI91X_WRAP_IV_SIZE);
  memcpy(config->key_buffer, key->data, key->length);

  // Other flags of the source key are kept. The cast is needed because OR-ing two enumerators
  // yields an integer.
  OmekHalCryptoKey* wrapped = key_alloc(key->type, OmekHalCryptoKeyFlag(key->flags | OmekHalCryptoKeyFlagWrap));
  sl_status_t status = sl_si91x_wrap(config, wrapped->data, sizeof wrapped->data);
  OmekHalCryptoStatus result = OmekHalCryptoStatusOk;
  if (status == SL_STATUS_OK) {
    // For HMAC keys the length is read from config after the call, not from the source key. Other
    // types get the fixed wrapped size, so an Aes128 key goes from 16 to 32 bytes, the length
    // omek_hal_crypto_aes_init expects of a wrapped key.
    wrapped->length = uint16_t(is_hmac(key->type) ? config->key_size : SL_SI91X_WRAPPED_KEY_SIZE);
    *wrapped_key_out = wrapped;
  } else {
    // Kept apart from driver errors and not logged, so a caller can tell a device without a
    // wrapping key from a failed command.
    if (status == SL_STATUS_SI91X_WRAP_UNAVAILABLE) {
      result = OmekHalCryptoStatusUnavailable;
    } else {
      OMEK_LOG_E(kTag, "Failed to wrap key: 0x%08lX", (unsigned long)status);
      result = OmekHalCryptoStatusDriverError;
    }
    omek_hal_crypto_key_free(wrapped);
  }
  // config holds a copy of the plain key, so it is wiped on success and failure alike.
  mbedtls_platform_zeroize(config, sizeof *config);
  omek_free(config);
  return result;
}

// -------------------------------------------------------------------- AES

struct OmekHalCryptoAes {
  // Prepared once by init and reused for each encryption. The message and IV pointers are set only
  // for the duration of a call.
  sl_si91x_aes_config_t config;
};

OmekHalCryptoStatus omek_hal_crypto_aes_init(OmekHalCryptoAes** aes_out, OmekHalCryptoAesMode mode,
                                             const OmekHalCryptoKey* key) {
  omek_check(aes_out != nullptr && key != nullptr);
  // Indexed by OmekHalCryptoAesMode, so the order must stay CBC, ECB, CTR.
  static const uint32_t kNwpModes[] = {SL_SI91X_AES_CBC, SL_SI91X_AES_ECB, SL_SI91X_AES_CTR};
  omek_check(uint32_t(mode) < 3);
  if (!is_aes(key->type)) return OmekHalCryptoStatusInvalidParameter;
  bool wrapped = omek_hal_crypto_key_is_wrapped(key);
  // Two lengths are in play for a wrapped key: a wrapped Aes128 key stores 32 bytes, and these are
  // checked and copied, while key_size below still tells the NWP that the real key has 16.
  size_t stored = wrapped ? SL_SI91X_WRAPPED_KEY_SIZE : key_type_row(key->type).raw_length;
  if (key->length != stored) return OmekHalCryptoStatusInvalidParameter;

  auto* aes = static_cast<OmekHalCryptoAes*>(omek_malloc(sizeof(OmekHalCryptoAes)));
  sl_si91x_aes_config_t& c = aes->config;
  c.aes_mode = kNwpModes[mode];
  c.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
  c.key_config.key_type = wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
  c.key_config.key_size = key_type_row(key->type).raw_length;
  c.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
  memcpy(c.key_config.wrap_iv, wrap_iv(), SL_SI91X_WRAP_IV_SIZE);
  // Copied, so the caller may free the key right after init, unlike with the ECDSA handle.
  memcpy(c.key_config.key, key->data, stored);
  *aes_out = aes;
  return OmekHalCryptoStatusOk;
}

OmekHalCryptoStatus omek_hal_crypto_aes_encrypt(OmekHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input,
                                                size_t input_length, uint8_t* output) {
  omek_check(handle != nullptr && input != nullptr && output != nullptr);
  sl_si91x_aes_config_t& c = handle->config;
  // No padding is added, so even CTR needs whole blocks. Of the 1400-byte limit, 1392 bytes (87
  // blocks) is the largest length that passes.
  if (input_length == 0 || input_length % 16 != 0 || input_length > SL_SI91X_AES_MAX_MESSAGE)
    return OmekHalCryptoStatusInvalidParameter;
  if (c.aes_mode != SL_SI91X_AES_ECB && iv == nullptr) return OmekHalCryptoStatusInvalidParameter;
  c.msg = input;
  c.msg_length = uint16_t(input_length);
  // No chaining state is carried from one call to the next. To continue a CBC stream the caller
  // passes the last ciphertext block as the next iv; in CTR it passes the advanced counter block.
  c.iv = iv;
  sl_status_t status = sl_si91x_aes(&c, output);
  // The buffers belong to the caller and may be gone after the return, so the handle drops both
  // pointers, on failure too.
  c.msg = nullptr;
  c.iv = nullptr;
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(kTag, "AES encryption failed, Error Code : 0x%08lX", (unsigned long)status);
    return OmekHalCryptoStatusDriverError;
  }
  return OmekHalCryptoStatusOk;
}

void omek_hal_crypto_aes_deinit(OmekHalCryptoAes* handle) {
  omek_check(handle != nullptr);
  mbedtls_platform_zeroize(handle, sizeof *handle);
  omek_free(handle);
}

// ------------------------------------------------------------------ ECDSA

struct OmekHalCryptoEcdsaSign {
  // Holds a pointer to the private key bytes, not a copy, and is reused for each signature.
  sl_si91x_ecdsa_config_t config;
};

OmekHalCryptoStatus omek_hal_crypto_ecdsa_sign_init(OmekHalCryptoEcdsaSign** handle_out, OmekHalCryptoEcdsaMode mode,
                                                    const OmekHalCryptoKey* key) {
  omek_check(handle_out != nullptr && key != nullptr);
  // Indexed by OmekHalCryptoEcdsaMode. The hash is chosen independently of the curve, so a P-256
  // key may sign a SHA-512 digest.
  static const uint32_t kShaModes[] = {SL_SI91X_SHA_256, SL_SI91X_SHA_384, SL_SI91X_SHA_512};
  omek_check(uint32_t(mode) < 3);
  if (!is_ecdsa_private(key->type)) return OmekHalCryptoStatusInvalidParameter;
  bool wrapped = omek_hal_crypto_key_is_wrapped(key);

  auto* handle = static_cast<OmekHalCryptoEcdsaSign*>(omek_malloc(sizeof(OmekHalCryptoEcdsaSign)));
  sl_si91x_ecdsa_config_t& c = handle->config;
  c.operation = SL_SI91X_ECDSA_GENERATE_SIGNATURE;
  c.curve_id = key->type == OmekHalCryptoKeyTypeEcdsaPriv224 ? SL_SI91X_ECC_SECP224R1 : SL_SI91X_ECC_SECP256R1;
  c.sha_mode = kShaModes[mode];
  c.private_key = key->data;
  c.private_key_length = key->length;
  if (wrapped) {
    c.key_type = SL_SI91X_WRAPPED_KEY;
    // Replaces the plain length set above: the wrapped form has a fixed size, and the real key
    // size follows from curve_id.
    c.private_key_length = SL_SI91X_WRAPPED_KEY_SIZE;
    c.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(c.wrap_iv, wrap_iv(), SL_SI91X_WRAP_IV_SIZE);
  } else {
    c.key_type = SL_SI91X_TRANSPARENT_KEY;
  }
  *handle_out = handle;
  return OmekHalCryptoStatusOk;
}

OmekHalCryptoStatus omek_hal_crypto_ecdsa_sign(OmekHalCryptoEcdsaSign* handle, const uint8_t* input,
                                               size_t input_length, uint8_t* output, size_t* output_length) {
  omek_check(handle != nullptr && output != nullptr && output_length != nullptr);
  omek_check(handle->config.private_key != nullptr);
  // An empty message is valid and may come with a null pointer.
  omek_check(input != nullptr || input_length == 0);
  if (input_length > 0xFFFF) return OmekHalCryptoStatusInvalidParameter;
  sl_si91x_ecdsa_config_t& c = handle->config;
  c.msg = input;
  c.msg_length = uint32_t(input_length);
  // Where size_t is wider than 32 bits, a plain cast could turn a huge capacity into a tiny one:
  // 0x100000010 would become 16. Clamping keeps it large.
  uint32_t length = *output_length > UINT32_MAX ? UINT32_MAX : uint32_t(*output_length);
  // length carries the capacity in and the signature's length out. The caller's *output_length is
  // updated only on success, so after a failure it still holds the capacity.
  sl_status_t status = sl_si91x_ecdsa(&c, output, &length);
  c.msg = nullptr;
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(kTag, "Failed to sign data, Error Code : 0x%08lX", (unsigned long)status);
    return OmekHalCryptoStatusDriverError;
  }
  *output_length = length;
  return OmekHalCryptoStatusOk;
}

void omek_hal_crypto_ecdsa_sign_deinit(OmekHalCryptoEcdsaSign* handle) {
  omek_check(handle != nullptr);
  // Wipes the configuration only. The key bytes it pointed at stay with the key's owner.
  mbedtls_platform_zeroize(handle, sizeof *handle);
  omek_free(handle);
}

// ------------------------------------------------- public keys and CSRs

namespace {

// Runs before each PSA operation; psa_crypto_init may be called again once it has succeeded, so no
// flag is kept.
bool psa_ready() {
  psa_status_t status = psa_crypto_init();
  if (status != PSA_SUCCESS) {
    OMEK_LOG_E(kTag, "PSA crypto library initialization failed with error: %ld", (long)status);
    return false;
  }
  OMEK_LOG_D(kTag, "PSA crypto library initialization Success");
  return true;
}

// Imports the plain private key into PSA as a SECP-R1 key pair.
bool psa_import_private(const OmekHalCryptoKey* key, psa_key_usage_t usage, psa_key_id_t* id) {
  // Any type other than EcdsaPriv224 counts as 256 bits here, so callers check the type before
  // importing.
  size_t bits = key->type == OmekHalCryptoKeyTypeEcdsaPriv224 ? 224 : 256;
  psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
  psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
  psa_set_key_bits(&attributes, bits);
  psa_set_key_usage_flags(&attributes, usage);
  psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
  // PSA takes its own copy of the key. No lifetime was set, so the key is volatile and occupies a
  // slot until psa_destroy releases it; each successful import needs that call.
  psa_status_t status = psa_import_key(&attributes, key->data, key->length, id);
  psa_reset_key_attributes(&attributes);
  if (status != PSA_SUCCESS) {
    OMEK_LOG_E(kTag, "Import Key failed with error: status %ld", (long)status);
    return false;
  }
  OMEK_LOG_D(kTag, "Import Key success");
  return true;
}

// A failure is only logged: the caller's result is already settled and does not change.
void psa_destroy(psa_key_id_t id) {
  psa_status_t status = psa_destroy_key(id);
  if (status != PSA_SUCCESS) {
    OMEK_LOG_E(kTag, "Destroy Key failed with error : %ld", (long)status);
    return;
  }
  OMEK_LOG_D(kTag, "Destroy Key Success");
}

// Adapts PSA's generator to the callback form mbedTLS expects, where 0 means success. The context
// argument is unused, so callers pass nullptr. It works only after psa_ready has succeeded.
int psa_random(void*, unsigned char* out, size_t size) {
  return psa_generate_random(out, size) == PSA_SUCCESS ? 0 : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

// A PK context holding the P-256 key pair of `key` (its public point
// computed here). This mbedTLS is built without opaque PSA keys in its PK
// layer, so the CSR writer signs with the key pair in the context; it is
// wiped by mbedtls_pk_free.
int pk_from_private(mbedtls_pk_context* pk, const OmekHalCryptoKey* key) {
  // Each later step runs only while rc is 0, so the first error is the one returned. The context
  // may then be half filled; the caller releases it with mbedtls_pk_free in either case.
  int rc = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (rc != 0) return rc;
  mbedtls_ecp_keypair* pair = mbedtls_pk_ec(*pk);
  rc = mbedtls_ecp_group_load(&pair->grp, MBEDTLS_ECP_DP_SECP256R1);
  if (rc == 0) rc = mbedtls_mpi_read_binary(&pair->d, key->data, key->length);
  // Refuses a scalar outside the curve's range, such as zero, before it is used in the
  // multiplication.
  if (rc == 0) rc = mbedtls_ecp_check_privkey(&pair->grp, &pair->d);
  // The public point is Q = d * G. The random callback blinds the calculation and does not affect
  // the result.
  if (rc == 0) rc = mbedtls_ecp_mul(&pair->grp, &pair->Q, &pair->d, &pair->grp.G, psa_random, nullptr);
  return rc;
}

}  // namespace

OmekHalCryptoStatus omek_hal_crypto_gen_asymmetric_pub_key(const OmekHalCryptoKey* priv_key,
                                                           OmekHalCryptoKey** pub_key_out) {
  omek_check(priv_key != nullptr && pub_key_out != nullptr);
  if (!is_ecdsa_private(priv_key->type) || omek_hal_crypto_key_is_wrapped(priv_key))
    return OmekHalCryptoStatusInvalidParameter;
  if (!psa_ready()) return OmekHalCryptoStatusDriverError;
  psa_key_id_t id = 0;
  // The usage flags do not include export, and need not: PSA allows the public half of a key pair
  // to be exported regardless of them.
  if (!psa_import_private(priv_key, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE, &id))
    return OmekHalCryptoStatusDriverError;

  bool p224 = priv_key->type == OmekHalCryptoKeyTypeEcdsaPriv224;
  OmekHalCryptoKey* pub = key_alloc(p224 ? OmekHalCryptoKeyTypeEcdsaPub224 : OmekHalCryptoKeyTypeEcdsaPub256,
                                    OmekHalCryptoKeyFlagNone);
  size_t length = 0;
  psa_status_t status = psa_export_public_key(id, pub->data, sizeof pub->data, &length);
  bool exported = status == PSA_SUCCESS;
  if (exported) {
    OMEK_LOG_D(kTag, "Export Public Key from Private Key Success");
    // An uncompressed point is a prefix byte and two coordinates: 1 + 2 * 28 = 57 bytes for P-224
    // and 1 + 2 * 32 = 65 for P-256.
    omek_check(length == omek_hal_crypto_key_get_specific_size(pub->type));
    pub->length = uint16_t(length);
  } else {
    OMEK_LOG_E(kTag, "Exporting a Public Key from Private key Failed with error: %ld", (long)status);
  }
  // Placed before the failure return so that the PSA slot is released on both paths.
  psa_destroy(id);
  if (!exported) {
    omek_hal_crypto_key_free(pub);
    return OmekHalCryptoStatusDriverError;
  }
  *pub_key_out = pub;
  return OmekHalCryptoStatusOk;
}

OmekHalCryptoStatus omek_hal_crypto_gen_csr_der_ecdsa256(const OmekHalCryptoKey* priv_key,
                                                         OmekHalCryptoKey** csr_der_key_out, const char* subject_name) {
  omek_check(priv_key != nullptr && csr_der_key_out != nullptr && subject_name != nullptr);
  if (priv_key->type != OmekHalCryptoKeyTypeEcdsaPriv256 || omek_hal_crypto_key_is_wrapped(priv_key))
    return OmekHalCryptoStatusInvalidParameter;
  if (!psa_ready()) return OmekHalCryptoStatusDriverError;
  psa_key_id_t id = 0;
  // The writer signs through the PK context, not through this id. The import makes PSA accept or
  // refuse the key first, and from here on every path must reach psa_destroy.
  if (!psa_import_private(priv_key, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE |
                                        PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH, &id))
    return OmekHalCryptoStatusDriverError;

  mbedtls_x509write_csr writer;
  mbedtls_pk_context pk;
  // Both contexts are initialised before the first jump to done, because the cleanup there frees
  // them even if nothing was ever stored in them.
  mbedtls_x509write_csr_init(&writer);
  mbedtls_pk_init(&pk);
  auto* buffer = static_cast<unsigned char*>(omek_malloc(OMEK_HAL_CRYPTO_CSR_BUFFER));
  // Starts as the failure result; only the block that hands over the finished request changes it.
  OmekHalCryptoStatus result = OmekHalCryptoStatusDriverError;
  int rc = mbedtls_x509write_csr_set_subject_name(&writer, subject_name);
  if (rc != 0) {
    OMEK_LOG_E(kTag, "Failed to set subject name for CSR: %d", rc);
    goto done;
  }
  OMEK_LOG_D(kTag, "Subject name set for CSR: %s", subject_name);
  mbedtls_x509write_csr_set_md_alg(&writer, MBEDTLS_MD_SHA256);
  rc = pk_from_private(&pk, priv_key);
  if (rc != 0) {
    OMEK_LOG_E(kTag, "Failed to setup key context for CSR: %d", rc);
    goto done;
  }
  // The writer keeps a pointer to pk, so pk must stay alive until the request has been written.
  mbedtls_x509write_csr_set_key(&writer, &pk);
  OMEK_LOG_D(kTag, "Key context setup for CSR");
  // Returns the length of the request, or a negative error code, so rc serves as both below.
  rc = mbedtls_x509write_csr_der(&writer, buffer, OMEK_HAL_CRYPTO_CSR_BUFFER, psa_random, nullptr);
  // The request must fit a key's data field as well as the buffer.
  if (rc > int(OMEK_HAL_CRYPTO_KEY_DATA_SIZE)) rc = MBEDTLS_ERR_X509_BUFFER_TOO_SMALL;
  if (rc < 0) {
    OMEK_LOG_E(kTag, "Failed to generate CSR DER: %d", rc);
    goto done;
  }
  OMEK_LOG_D(kTag, "CSR DER generated successfully");
  {
    // The enclosing braces keep this initialisation out of the scope that the jumps to done pass
    // over, which C++ requires. With the default buffer, a 300-byte request starts at offset 2048
    // - 300 = 1748.
    OmekHalCryptoKey* csr = key_alloc(OmekHalCryptoKeyTypeCsrDerEcdsa256, OmekHalCryptoKeyFlagNone);
    // mbedTLS writes the DER at the end of the buffer.
    memcpy(csr->data, buffer + OMEK_HAL_CRYPTO_CSR_BUFFER - rc, size_t(rc));
    csr->length = uint16_t(rc);
    *csr_der_key_out = csr;
    result = OmekHalCryptoStatusOk;
  }
// Success and failure both end here once the buffer exists, so nothing allocated or imported above
// outlives the call except the returned key.
done:
  mbedtls_x509write_csr_free(&writer);
  mbedtls_pk_free(&pk);
  psa_destroy(id);
  mbedtls_platform_zeroize(buffer, OMEK_HAL_CRYPTO_CSR_BUFFER);
  omek_free(buffer);
  return result;
}
