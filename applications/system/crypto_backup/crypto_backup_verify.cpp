// The enclave check: the provisioned keys of the Main partition, each
// present once, then the known-answer test of the five AES keys.
#include <string.h>

#include "crypto_backup.h"
#include "crypto_backup_config.h"
#include "omek_hal_crypto.h"
#include "omek_hal_crypto_storage.h"
#include "omek_log.h"

#define TAG "CryptoBackupVerify"

// An expected key is known by type and id alone; where its slot lies in the partition does not
// matter.
typedef struct {
  OmekHalCryptoKeyType type;
  uint32_t key_id;
} CryptoBackupVerifyKeySetup;

// The ciphertext that key `key_id` must give for the one input block shared by all entries.
typedef struct {
  uint32_t key_id;
  uint8_t expected_output[16];
} CryptoBackupVerifyAesSetup;

// Every key a provisioned device holds in its Main partition, once each.
static const CryptoBackupVerifyKeySetup crypto_backup_verify_key_setups[] = {
    {OmekHalCryptoKeyTypeAes256, 5},
    {OmekHalCryptoKeyTypeAes256, 6},
    {OmekHalCryptoKeyTypeEcdsaPriv256, 0},
    {OmekHalCryptoKeyTypeEcdsaPriv256, 1},
    {OmekHalCryptoKeyTypeEcdsaPriv256, 2},
    {OmekHalCryptoKeyTypeEcdsaPriv256, 17},
    {OmekHalCryptoKeyTypeEcdsaPub256, 17},
    {OmekHalCryptoKeyTypeCsrDerEcdsa256, 17},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 0},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 1},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 2},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 3},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 4},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 16},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 17},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 20},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 21},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 22},
    {OmekHalCryptoKeyTypeCrtDerEcdsa256, 23},
    {OmekHalCryptoKeyTypeMatterAttestation, 0},
    {OmekHalCryptoKeyTypeMatterAttestation, 1},
    {OmekHalCryptoKeyTypeMatterAttestation, 2},
    {OmekHalCryptoKeyTypeMatterSetup, 0},
    {OmekHalCryptoKeyTypeMatterSetup, 1},
    {OmekHalCryptoKeyTypeMatterSetup, 2},
    {OmekHalCryptoKeyTypeMatterSetup, 3},
    {OmekHalCryptoKeyTypeMatterSetup, 4},
    {OmekHalCryptoKeyTypeMatterDeviceInfo, 0},
    {OmekHalCryptoKeyTypeMatterDeviceInfo, 1},
    {OmekHalCryptoKeyTypeMatterDeviceInfo, 2},
    {OmekHalCryptoKeyTypeMatterDeviceInfo, 3},
    {OmekHalCryptoKeyTypeMatterDeviceInfo, 4},
    {OmekHalCryptoKeyTypeMatterDeviceInfo, 5},
    {OmekHalCryptoKeyTypeMatterDeviceInfo, 6},
    {OmekHalCryptoKeyTypeMatterDeviceInfo, 7},
    {OmekHalCryptoKeyTypeMatterDeviceInfo, 8},
};
#define KEY_SETUPS_COUNT (sizeof crypto_backup_verify_key_setups / sizeof crypto_backup_verify_key_setups[0])
// Adding or removing a key above means changing this number too, so the set cannot change
// unnoticed.
static_assert(KEY_SETUPS_COUNT == 36, "the provisioned key set");

static const uint8_t crypto_backup_verify_aes_input[16] = CRYPTO_BACKUP_VERIFY_AES_INPUT;
// The outer braces belong here because the set-ups macro expands to a bare list of entries, while
// the input macro above brings its own. A build that overrides either must keep that form. The
// default ids 0 to 4 are not in the key table; if one is absent, it shows up as a failed read in
// the AES test.
static const CryptoBackupVerifyAesSetup crypto_backup_verify_aes_setups[] = {CRYPTO_BACKUP_VERIFY_AES_SETUPS};
static_assert(sizeof crypto_backup_verify_aes_setups / sizeof crypto_backup_verify_aes_setups[0] == 5,
              "five AES keys");

// Counts the slots of each expected (type, id) up to the first position
// that is not a loadable slot (the end of the slots, or a damaged one).
static void count_keys(uint32_t counts[KEY_SETUPS_COUNT]) {
  // `counts` is only ever added to, so the caller must have zeroed it. Entry i belongs to entry i
  // of the key table.
  OmekHalCryptoKeyIter iter = omek_hal_crypto_key_iter_init(OmekHalCryptoPartitionMain);
  for (;;) {
    OmekHalCryptoKey* key = NULL;
    OmekHalCryptoKeySlot slot;
    // Keys behind a damaged slot are not reached, so crypto_backup_verify_keys reports them as
    // missing even if they are stored.
    if (omek_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot) != OmekHalCryptoStatusOk) return;
    for (size_t i = 0; i < KEY_SETUPS_COUNT; ++i) {
      // Both parts must match: id 17 alone stands for four different keys (private, public, CSR
      // and certificate). A slot that matches no entry is passed over, so additional keys do not
      // fail the check.
      if (slot.header.type == (uint32_t)crypto_backup_verify_key_setups[i].type &&
          slot.header.id == crypto_backup_verify_key_setups[i].key_id) {
        ++counts[i];
      }
    }
    // Each successful step hands over a loaded key, which is released before the next one is
    // fetched.
    omek_hal_crypto_key_free(key);
  }
}

bool crypto_backup_verify_keys(void) {
  uint32_t counts[KEY_SETUPS_COUNT];
  memset(counts, 0, sizeof counts);
  count_keys(counts);
  bool valid = true;
  // Goes through the whole table even after a failure, so one run logs everything that is wrong
  // with the key set.
  for (size_t i = 0; i < KEY_SETUPS_COUNT; ++i) {
    const CryptoBackupVerifyKeySetup* setup = &crypto_backup_verify_key_setups[i];
    if (counts[i] == 0) {
      OMEK_LOG_E(TAG, "Key 0x%02lX of type 0x%02X is missing.", (unsigned long)setup->key_id, (unsigned)setup->type);
      valid = false;
    } else if (counts[i] > 1) {
      // The count is of slots in a 20 KiB area: at most a few hundred, shown
      // as the byte the log line carries (saturated rather than wrapped).
      uint32_t extra = counts[i] - 1;
      // Reports the surplus, not the total: three slots of one key are logged as 2 duplicates.
      OMEK_LOG_E(TAG, "Key 0x%02lX of type 0x%02X has %hhu duplicates.", (unsigned long)setup->key_id,
                 (unsigned)setup->type, (unsigned char)(extra > 255 ? 255 : extra));
      valid = false;
    }
  }
  return valid;
}

// One known-answer test: the key `setup->key_id` encrypts the input block
// to the expected ciphertext.
static bool verify_aes_key(const CryptoBackupVerifyAesSetup* setup) {
  unsigned long id = (unsigned long)setup->key_id;
  OmekHalCryptoKey* key = NULL;
  if (omek_hal_crypto_storage_read(&key, OmekHalCryptoPartitionMain, OmekHalCryptoKeyTypeAes256, setup->key_id) !=
      OmekHalCryptoStatusOk) {
    OMEK_LOG_E(TAG, "AES key 0x%02lX read failed.", id);
    return false;
  }
  OmekHalCryptoAes* aes = NULL;
  OmekHalCryptoStatus status = omek_hal_crypto_aes_init(&aes, OmekHalCryptoAesModeECB, key);
  // Released before the status is looked at, so the failure path needs no clean-up of its own. The
  // encryption below works from `aes` alone.
  omek_hal_crypto_key_free(key);
  if (status != OmekHalCryptoStatusOk) {
    OMEK_LOG_E(TAG, "AES key 0x%02lX init failed.", id);
    return false;
  }
  uint8_t output[16];
  // ECB takes no initialization vector, hence the NULL. The length is 16 bytes, exactly one AES
  // block, so no padding is involved.
  status = omek_hal_crypto_aes_encrypt(aes, NULL, crypto_backup_verify_aes_input, sizeof output, output);
  // Also done before the status check, so the context is given back whether or not the encryption
  // worked.
  omek_hal_crypto_aes_deinit(aes);
  if (status != OmekHalCryptoStatusOk) {
    OMEK_LOG_E(TAG, "AES key 0x%02lX encrypt failed.", id);
    return false;
  }
  // A mismatch means the key was readable and usable but is not the one the expected ciphertext
  // was made with.
  if (memcmp(output, setup->expected_output, sizeof output) != 0) {
    OMEK_LOG_E(TAG, "AES key 0x%02lX ciphertext mismatch.", id);
    return false;
  }
  return true;
}

// Stops at the first key that fails, unlike the key check, so at most one AES error is logged per
// run.
bool crypto_backup_verify_aes(void) {
  for (const CryptoBackupVerifyAesSetup& setup : crypto_backup_verify_aes_setups) {
    if (!verify_aes_key(&setup)) return false;
  }
  return true;
}

bool crypto_backup_verify_enclave(void) {
  // When this fails the AES keys have not been tried, so the lack of AES errors in the log says
  // nothing about them.
  if (!crypto_backup_verify_keys()) return false;
  return crypto_backup_verify_aes();
}
