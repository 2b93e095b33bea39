// The crypto engine: the key object every crypto user passes around, and
// what can be done with it: keys from raw bytes or the network processor's
// (NWP) true random generator, AES, ECDSA signatures, wrapping a key under
// the NWP's device-unique key and using wrapped keys, EC public keys and
// P-256 certificate signing requests (mbedTLS), and the application core's
// own random generator.
//
// Any firmware thread may call these (not interrupts); the NWP serialises
// its commands, nothing here takes a lock. A handle belongs to one caller at
// a time. Key objects are owned by whoever received them and freed with
// omek_hal_crypto_key_free, which wipes them; no key byte is ever logged.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OMEK_HAL_CRYPTO_KEY_DATA_SIZE 996u

typedef enum : uint32_t {
  OmekHalCryptoKeyTypeAes128 = 0,
  OmekHalCryptoKeyTypeAes192 = 1,
  OmekHalCryptoKeyTypeAes256 = 2,
  OmekHalCryptoKeyTypeHmacSha1 = 3,
  OmekHalCryptoKeyTypeHmacSha256 = 4,
  OmekHalCryptoKeyTypeHmacSha384 = 5,
  OmekHalCryptoKeyTypeHmacSha512 = 6,
  OmekHalCryptoKeyTypeEcdsaPriv224 = 7,
  OmekHalCryptoKeyTypeEcdsaPriv256 = 8,
  OmekHalCryptoKeyTypeEcdsaPub224 = 9,   // uncompressed SEC1 point, 57 bytes
  OmekHalCryptoKeyTypeEcdsaPub256 = 10,  // uncompressed SEC1 point, 65 bytes
  OmekHalCryptoKeyTypeCsrDerEcdsa256 = 11,
  OmekHalCryptoKeyTypeCrtDerEcdsa256 = 12,
  OmekHalCryptoKeyTypeMatterAttestation = 13,
  OmekHalCryptoKeyTypeMatterSetup = 14,
  OmekHalCryptoKeyTypeMatterDeviceInfo = 15,
} OmekHalCryptoKeyType;

typedef enum : uint32_t {
  OmekHalCryptoKeyFlagNone = 0,
  OmekHalCryptoKeyFlagWrap = 1,  // the data is the NWP-wrapped form of the key
} OmekHalCryptoKeyFlag;

typedef enum {
  OmekHalCryptoStatusOk = 0,
  OmekHalCryptoStatusFail = 1,
  OmekHalCryptoStatusFailWrite = 2,
  OmekHalCryptoStatusStorageFull = 3,
  OmekHalCryptoStatusDuplicate = 4,
  OmekHalCryptoStatusNotFound = 5,
  OmekHalCryptoStatusErrorCrc = 6,
  OmekHalCryptoStatusUnavailable = 7,
  OmekHalCryptoStatusInvalidParameter = 8,
  OmekHalCryptoStatusDriverError = 9,
  OmekHalCryptoStatusErrorAccess = 10,
} OmekHalCryptoStatus;

typedef enum {
  OmekHalCryptoAesModeCBC = 0,
  OmekHalCryptoAesModeECB = 1,
  OmekHalCryptoAesModeCTR = 2,
} OmekHalCryptoAesMode;

typedef enum {
  OmekHalCryptoEcdsaModeSha256 = 0,
  OmekHalCryptoEcdsaModeSha384 = 1,
  OmekHalCryptoEcdsaModeSha512 = 2,
} OmekHalCryptoEcdsaMode;

// A key: always the full size, zero-filled when allocated, wiped when freed.
typedef struct {
  OmekHalCryptoKeyType type;
  OmekHalCryptoKeyFlag flags;
  uint16_t length;  // meaningful bytes of `data`
  uint8_t data[OMEK_HAL_CRYPTO_KEY_DATA_SIZE];
} OmekHalCryptoKey;

typedef struct OmekHalCryptoAes OmekHalCryptoAes;
typedef struct OmekHalCryptoEcdsaSign OmekHalCryptoEcdsaSign;

// The byte length a raw key of `type` must have, or 0 when any length
// (0..OMEK_HAL_CRYPTO_KEY_DATA_SIZE) is allowed. Fatal check: a type
// outside the enumeration.
uint16_t omek_hal_crypto_key_get_specific_size(OmekHalCryptoKeyType type);

// A new key of `type` holding a copy of `length` bytes of `data` (flags
// None) in *key_out. InvalidParameter (nothing allocated) when the type has
// a fixed length and `length` differs, or `length` exceeds the data field.
OmekHalCryptoStatus omek_hal_crypto_key_init_raw(OmekHalCryptoKey** key_out, OmekHalCryptoKeyType type,
                                                 const uint8_t* data, size_t length);
// Wipes the whole key and frees it. Fatal check: `key` null.
void omek_hal_crypto_key_free(OmekHalCryptoKey* key);
bool omek_hal_crypto_key_is_wrapped(const OmekHalCryptoKey* key);

// Fills `size` (1..1024, fatal check) bytes from the NWP's true random
// generator, retrying while it answers busy. Ok or DriverError (logged).
OmekHalCryptoStatus omek_hal_crypto_gen_random_buf(uint8_t* buf, size_t size);
// A new random key of `type` (Aes*, Hmac*, EcdsaPriv*; else
// InvalidParameter) in *key_out; on a random generator failure nothing is
// returned and its status is.
OmekHalCryptoStatus omek_hal_crypto_gen_random_key(OmekHalCryptoKey** key_out, OmekHalCryptoKeyType type);

// The NWP-wrapped form of the plain `key` in a new key *wrapped_key_out
// (same type, flags | Wrap; 32 bytes, or for HMAC keys the padded size).
// InvalidParameter for a wrapped key, or when the wrapped form would not
// fit a key's data field; Unavailable when the device has no wrapping key;
// DriverError (logged) for any other refusal.
OmekHalCryptoStatus omek_hal_crypto_wrap_key(const OmekHalCryptoKey* key, OmekHalCryptoKey** wrapped_key_out);

// AES encryption with a plain or wrapped Aes128/192/256 key. The handle
// keeps its own copy of the key bytes (wiped by deinit). InvalidParameter
// for another key type.
OmekHalCryptoStatus omek_hal_crypto_aes_init(OmekHalCryptoAes** aes_out, OmekHalCryptoAesMode mode,
                                             const OmekHalCryptoKey* key);
// Encrypts `input_length` bytes (a multiple of 16, at most 1400) into
// `output` (as many bytes). `iv` (16 bytes) is required except in ECB; in
// CTR it is the initial counter block. InvalidParameter, or DriverError
// (logged) when the NWP refuses.
OmekHalCryptoStatus omek_hal_crypto_aes_encrypt(OmekHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input,
                                                size_t input_length, uint8_t* output);
void omek_hal_crypto_aes_deinit(OmekHalCryptoAes* handle);

// ECDSA signatures by the NWP with a plain or wrapped EcdsaPriv224/256
// key. The handle points at `key`'s bytes: the key must outlive it.
// InvalidParameter for another key type.
OmekHalCryptoStatus omek_hal_crypto_ecdsa_sign_init(OmekHalCryptoEcdsaSign** handle_out, OmekHalCryptoEcdsaMode mode,
                                                    const OmekHalCryptoKey* key);
// Hashes `input_length` (at most 65535) bytes of `input` with the mode's SHA
// and signs the hash. *output_length is the capacity of `output` on entry
// and the DER ECDSA-Sig-Value's length on return (at most 72 bytes for
// P-256). DriverError (logged) on a refusal, also when the signature would
// not fit (nothing written then).
OmekHalCryptoStatus omek_hal_crypto_ecdsa_sign(OmekHalCryptoEcdsaSign* handle, const uint8_t* input,
                                               size_t input_length, uint8_t* output, size_t* output_length);
void omek_hal_crypto_ecdsa_sign_deinit(OmekHalCryptoEcdsaSign* handle);

// The public key (EcdsaPub224/256, uncompressed point) of a plain
// EcdsaPriv224/256 key, in a new key. InvalidParameter for other or wrapped
// keys; DriverError (logged) when mbedTLS refuses the key.
OmekHalCryptoStatus omek_hal_crypto_gen_asymmetric_pub_key(const OmekHalCryptoKey* priv_key,
                                                           OmekHalCryptoKey** pub_key_out);
// A DER certificate signing request for the subject `subject_name` (an
// X.509 distinguished name such as "CN=device,O=Velkor"), signed with the
// plain EcdsaPriv256 `priv_key` (ECDSA with SHA-256), in a new key of type
// CsrDerEcdsa256. InvalidParameter for other or wrapped keys; DriverError
// (logged) on a bad subject, a refused key, or a request longer than a
// key's data field.
OmekHalCryptoStatus omek_hal_crypto_gen_csr_der_ecdsa256(const OmekHalCryptoKey* priv_key,
                                                         OmekHalCryptoKey** csr_der_key_out, const char* subject_name);

// The application core's hardware random generator: init enables its bus
// clock (once, from the start-up); fill_buf fills `len` bytes.
void omek_hal_random_init(void);
void omek_hal_random_fill_buf(uint8_t* buf, size_t len);

#ifdef __cplusplus
}
#endif
