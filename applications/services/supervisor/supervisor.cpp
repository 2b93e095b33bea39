/*
 * Polls a table of health checks from a periodic timer and crashes the system when failures pile
 * up. Each poll adds its failures to a shared count and starts a one-shot timer whose callback
 * sets the count back to zero. Both callbacks are driven by the one event loop that the service
 * thread runs, so the count needs no lock.
 */
#include "supervisor.h"

#include <string.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop.h"
#include "omek_event_loop_timer.h"
#include "omek_hal_crypto.h"
#include "omek_hal_crypto_storage.h"
#include "omek_log.h"
#include "omek_record.h"

#define TAG "Supervisor"
#define TLS_DEVICE_KEY_ID 17u
#define HEALTH_CHECK_MESSAGE_SIZE 256u
#define HEALTH_CHECK_SIGNATURE_SIZE 72u

typedef struct {
  OmekEventLoop* event_loop;
  OmekEventLoopTimer* poll_timer;
  OmekEventLoopTimer* cooldown_timer;
  uint32_t error_count;
} Supervisor;

typedef struct {
  const char* name;
  bool (*handler)(void);
} SupervisorPolledHealthCheck;

// Each entry counts separately: with two checks failing on every poll the count would grow by 2
// and pass the threshold of 10 at the sixth poll, with 12.
static const SupervisorPolledHealthCheck supervisor_polled_health_checks[] = {
    {"TlsCrypto", supervisor_is_tls_crypto_healthy},
};

bool supervisor_is_tls_crypto_healthy(void) {
  OmekHalCryptoKey* key = NULL;
  OmekHalCryptoStatus status = omek_hal_crypto_storage_read(&key, OmekHalCryptoPartitionMain,
                                                            OmekHalCryptoKeyTypeEcdsaPriv256, TLS_DEVICE_KEY_ID);
  // A missing key counts as healthy, so a device without one is not crashed by the poll. Other
  // read errors count as failures.
  if (status != OmekHalCryptoStatusOk) return status == OmekHalCryptoStatusNotFound;
  bool healthy = false;
  OmekHalCryptoEcdsaSign* sign = NULL;
  if (omek_hal_crypto_ecdsa_sign_init(&sign, OmekHalCryptoEcdsaModeSha256, key) == OmekHalCryptoStatusOk) {
    uint8_t* message = (uint8_t*)omek_malloc(HEALTH_CHECK_MESSAGE_SIZE);
    uint8_t signature[HEALTH_CHECK_SIGNATURE_SIZE];
    // Holds the buffer's capacity on entry to the sign call. Only the call's status decides
    // health; the signature is discarded.
    size_t length = sizeof signature;
    omek_hal_random_fill_buf(message, HEALTH_CHECK_MESSAGE_SIZE);
    healthy = omek_hal_crypto_ecdsa_sign(sign, message, HEALTH_CHECK_MESSAGE_SIZE, signature, &length) ==
              OmekHalCryptoStatusOk;
    omek_free(message);
    // The signing context was set up with this key, so it is closed before the key is freed.
    omek_hal_crypto_ecdsa_sign_deinit(sign);
  }
  omek_hal_crypto_key_free(key);
  return healthy;
}

static void supervisor_on_poll(void* context) {
  Supervisor* instance = (Supervisor*)context;
  uint32_t failures = 0;
  for (size_t i = 0; i < sizeof supervisor_polled_health_checks / sizeof supervisor_polled_health_checks[0]; ++i) {
    if (!supervisor_polled_health_checks[i].handler()) {
      OMEK_LOG_W(TAG, "Health check failed: %s", supervisor_polled_health_checks[i].name);
      failures++;
    }
  }
  if (failures > 0) {
    instance->error_count += failures;
    omek_event_loop_timer_start(instance->cooldown_timer, SUPERVISOR_COOLDOWN_MS);
  }
  // Ten failures still pass; the eleventh before a reset crashes.
  if (instance->error_count > SUPERVISOR_ERROR_THRESHOLD) omek_crash("Error threshold exceeded");
}

static void supervisor_on_cooldown(void* context) {
  Supervisor* instance = (Supervisor*)context;
  instance->error_count = 0;
  OMEK_LOG_D(TAG, "Resetting error count");
}

int32_t supervisor_srv(void* context) {
  (void)context;
  Supervisor* instance = (Supervisor*)omek_malloc(sizeof(Supervisor));
  instance->event_loop = omek_event_loop_alloc();
  instance->poll_timer =
      omek_event_loop_timer_alloc(instance->event_loop, supervisor_on_poll, OmekEventLoopTimerTypePeriodic, instance);
  instance->cooldown_timer =
      omek_event_loop_timer_alloc(instance->event_loop, supervisor_on_cooldown, OmekEventLoopTimerTypeOnce, instance);
  // Only waits until the Wi-Fi service (and with it the NWP) is up.
  omek_record_open("wifi");
  // Started only after the record opens, so no check runs before that.
  omek_event_loop_timer_start(instance->poll_timer, SUPERVISOR_POLL_PERIOD_MS);
  omek_event_loop_run(instance->event_loop);
  omek_crash("Supervisor event loop returned");
}
