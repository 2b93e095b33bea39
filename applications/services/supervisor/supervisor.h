// The supervisor ("Supervisor"): a service-level watchdog. Once a second it
// runs its table of health checks; failures add up, the count is forgiven
// after ten quiet seconds, and more than ten failures end the system with a
// fatal stop rather than running on with a broken crypto path. The one
// check signs with the device's TLS private key.
//
// Everything runs on the supervisor's own thread; nothing here is called
// from elsewhere.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPERVISOR_POLL_PERIOD_MS 1000u
#define SUPERVISOR_COOLDOWN_MS 10000u
// More failures than this within one cooldown end the system.
#define SUPERVISOR_ERROR_THRESHOLD 10u

// True when the device TLS key (EcdsaPriv256, id 17, Main) signs, or when
// none is provisioned.
bool supervisor_is_tls_crypto_healthy(void);

int32_t supervisor_srv(void* context);

#ifdef __cplusplus
}
#endif
