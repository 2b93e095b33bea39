// The TLS crypto backend ("TlsCryptoSrv", channel 7): answers the host's
// requests for a stored certificate and for ECDSA signatures made with a
// stored private key, so the host can terminate TLS without ever holding
// the device's private keys. Identity k (TlsCryptoKeyId) lives in key
// storage, partition Main, under id k + 16: its private key
// (EcdsaPriv256, normally NWP-wrapped) and its certificate (CrtDerEcdsa256).
//
// The service has no API beyond its thread entry and the channel-7 records
// (tls_crypto_protocol.h). It owns its request queue and one response
// buffer; the host link's receive thread only checks and queues requests.
#pragma once

#include <stdint.h>

#include "tls_crypto_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TlsCrypto TlsCrypto;

// Answers one checked request into *response (zeroed first, type and id
// echoed). Reads key storage and signs on the NWP; any service thread.
void tls_crypto_handle_request(const TlsCryptoRequest* request, TlsCryptoRequestCheck check,
                               TlsCryptoResponse* response);

// The service's entry (service table "TlsCryptoSrv").
int32_t tls_crypto_srv(void* context);

#ifdef __cplusplus
}
#endif
