/*
 * Answers certificate and signing requests that arrive on an intercom channel. The receive
 * callback checks each record and queues it together with the verdict; the event loop then takes
 * one at a time, builds the response in the instance's buffer and sends it before taking the next.
 * Refused requests travel the same path, so they are answered with an error status. The request
 * and response buffers belong to the service thread, and the queue is the only handover between
 * the two threads.
 */
#include "tls_crypto.h"

#include <string.h>

#include "intercom.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop.h"
#include "omek_hal_crypto.h"
#include "omek_hal_crypto_storage.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_sync.h"

#define TAG "TlsCrypto"

// Requests waiting for the service thread. A conforming host has one in
// flight; the second place lets a request arrive while the previous
// response is still being sent.
#define TLS_CRYPTO_REQUEST_QUEUE_SIZE 2u
// How long the host link's receive thread waits for room before it drops a
// request (a host flooding the channel), so other channels are not held up.
#define TLS_CRYPTO_RX_PUT_TIMEOUT_MS 100u

// A request with the verdict reached on the receive thread. The handler relies on check and does
// not validate the fields again; size serves only the log line for a refused request.
typedef struct {
  TlsCryptoRequestCheck check;
  uint32_t size;  // bytes received
  TlsCryptoRequest request;
} TlsCryptoQueuedRequest;

// One request and one response buffer are enough because a request is fully answered before the
// next is taken from the queue.
struct TlsCrypto {
  OmekEventLoop* event_loop;
  IntercomChannel* intercom_ch;
  OmekMessageQueue* requests;
  TlsCryptoQueuedRequest request;
  TlsCryptoResponse response;
};

static TlsCryptoStatus tls_crypto_get_certificate(const TlsCryptoRequest* request, TlsCryptoResponse* response) {
  OmekHalCryptoKey* cert = NULL;
  // Storage ids are the host's key id plus the base: key id 1 reads id 17, the same id the
  // supervisor's health check uses for its private key.
  OmekHalCryptoStatus status = omek_hal_crypto_storage_read(&cert, OmekHalCryptoPartitionMain,
                                                            OmekHalCryptoKeyTypeCrtDerEcdsa256,
                                                            request->get_cert.key_id + TLS_CRYPTO_STORAGE_ID_BASE);
  if (status != OmekHalCryptoStatusOk) return TlsCryptoStatusErrorInternal;
  TlsCryptoStatus result = TlsCryptoStatusOk;
  // Must precede the copy, because the stored length is not bound to the size of the response
  // field. A certificate of exactly the maximum size still fits.
  if (cert->length > TLS_CRYPTO_CERTIFICATE_SIZE) {
    OMEK_LOG_E(TAG, "Stored certificate of %u bytes does not fit the response", (unsigned)cert->length);
    result = TlsCryptoStatusErrorInternal;
  } else {
    memcpy(response->get_cert.certificate.bytes, cert->data, cert->length);
    response->get_cert.certificate.length = cert->length;
  }
  // Reached whether or not the certificate fitted, so the key object is released on both paths.
  omek_hal_crypto_key_free(cert);
  return result;
}

static TlsCryptoStatus tls_crypto_sign_message(const TlsCryptoRequest* request, TlsCryptoResponse* response) {
  OmekHalCryptoKey* key = NULL;
  OmekHalCryptoStatus status = omek_hal_crypto_storage_read(&key, OmekHalCryptoPartitionMain,
                                                            OmekHalCryptoKeyTypeEcdsaPriv256,
                                                            request->sign_message.key_id + TLS_CRYPTO_STORAGE_ID_BASE);
  if (status != OmekHalCryptoStatusOk) return TlsCryptoStatusErrorInternal;
  if (!omek_hal_crypto_key_is_wrapped(key)) OMEK_LOG_W(TAG, "Using unwrapped private key");
  // Stays an error unless both the init and the signing succeed, so the paths below need no error
  // handling of their own.
  TlsCryptoStatus result = TlsCryptoStatusErrorInternal;
  OmekHalCryptoEcdsaSign* sign = NULL;
  if (omek_hal_crypto_ecdsa_sign_init(&sign, OmekHalCryptoEcdsaModeSha256, key) == OmekHalCryptoStatusOk) {
    // In: the room in the response field. Out: the signature's actual length, which is copied to
    // the response only on success; otherwise the response keeps the zero length it was
    // initialised with.
    size_t length = sizeof response->sign_message.signature.bytes;
    // The length was checked against the message field when received.
    if (omek_hal_crypto_ecdsa_sign(sign, request->sign_message.message.bytes, request->sign_message.message.length,
                                   response->sign_message.signature.bytes, &length) == OmekHalCryptoStatusOk) {
      response->sign_message.signature.length = (uint32_t)length;
      result = TlsCryptoStatusOk;
    }
    // Closed only when the init succeeded, and before the key it was set up with is freed.
    omek_hal_crypto_ecdsa_sign_deinit(sign);
  }
  omek_hal_crypto_key_free(key);
  return result;
}

void tls_crypto_handle_request(const TlsCryptoRequest* request, TlsCryptoRequestCheck check,
                               TlsCryptoResponse* response) {
  // The error status is set first, so the early return for a refused request already leaves a
  // complete response. A type that matched no case would keep this status too.
  tls_crypto_response_init(response, request, TlsCryptoStatusErrorInternal);
  if (check != TlsCryptoRequestCheckOk) return;
  switch ((TlsCryptoRequestType)request->type) {
    case TlsCryptoRequestTypeGetCertificate: response->status = tls_crypto_get_certificate(request, response); break;
    case TlsCryptoRequestTypeSignMessage: response->status = tls_crypto_sign_message(request, response); break;
    // The request check is expected to have refused this value, so reaching it means that check
    // and this switch disagree.
    case TlsCryptoRequestTypeMax: omek_crash("TlsCrypto: unchecked request type");
  }
}

static void tls_crypto_on_request(void* object, void* context) {
  TlsCrypto* instance = (TlsCrypto*)context;
  TlsCryptoQueuedRequest* queued = &instance->request;
  // Zero wait: the loop calls this when an item is waiting and nothing else reads the queue, so
  // finding it empty is treated as fatal.
  omek_check(omek_message_queue_get((OmekMessageQueue*)object, queued, 0) == OmekStatusOk);
  // Points into the instance's request buffer, which is zeroed before the response is sent.
  // Anything that needs the request, the log lines included, must come before that.
  const TlsCryptoRequest* request = &queued->request;
  const char* name = tls_crypto_request_type_name(request->type);
  if (queued->check != TlsCryptoRequestCheckOk) {
    OMEK_LOG_W(TAG, "Request refused: %s (%lu bytes, type %u, id %hu)", tls_crypto_request_check_name(queued->check),
               (unsigned long)queued->size, (unsigned)request->type, request->id);
  }
  tls_crypto_handle_request(request, queued->check, &instance->response);
  if (instance->response.status != TlsCryptoStatusOk) {
    OMEK_LOG_E(TAG, "%s (%hu) failed with error: %d", name, request->id, (int)instance->response.status);
  } else {
    OMEK_LOG_D(TAG, "%s OK", name);
  }
  // The message may be secret data of the host's TLS handshake: not kept.
  memset(queued, 0, sizeof *queued);
  // The whole response record goes out whatever the request type or status. While this waits, new
  // requests collect in the queue, and once it is full the receive thread starts dropping them.
  size_t sent = intercom_tx(instance->intercom_ch, &instance->response, sizeof instance->response, OmekWaitForever);
  omek_check(sent == sizeof instance->response);
}

// Host link receive thread: checks and copies the record, the service
// thread answers it.
static void tls_crypto_on_rx(const void* data, size_t size, void* context) {
  TlsCrypto* instance = (TlsCrypto*)context;
  TlsCryptoQueuedRequest queued;
  queued.check = tls_crypto_request_check(data, size, &queued.request);
  queued.size = (uint32_t)size;
  // The record is queued even when its check failed, so that the service thread can answer it. A
  // dropped one gets no response, only the log line.
  if (omek_message_queue_put(instance->requests, &queued, TLS_CRYPTO_RX_PUT_TIMEOUT_MS) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "Request dropped: queue full (id %hu)", queued.request.id);
  }
  memset(&queued, 0, sizeof queued);
}

static TlsCrypto* tls_crypto_alloc(void) {
  TlsCrypto* instance = (TlsCrypto*)omek_malloc(sizeof(TlsCrypto));
  instance->event_loop = omek_event_loop_alloc();
  instance->requests = omek_message_queue_alloc(TLS_CRYPTO_REQUEST_QUEUE_SIZE, sizeof(TlsCryptoQueuedRequest));
  omek_event_loop_subscribe_message_queue(instance->event_loop, instance->requests, OmekEventLoopEventIn,
                                          tls_crypto_on_request, instance);
  Intercom* intercom = (Intercom*)omek_record_open(RECORD_INTERCOM);
  // Opened last: the receive thread may call tls_crypto_on_rx from here on, and that needs the
  // queue. The loop starts only after this function returns, so intercom_ch is set before
  // tls_crypto_on_request uses it.
  instance->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdTlsCrypto, tls_crypto_on_rx, instance);
  return instance;
}

int32_t tls_crypto_srv(void* context) {
  (void)context;
  TlsCrypto* instance = tls_crypto_alloc();
  omek_event_loop_run(instance->event_loop);
  // The loop is meant to run for ever, so its return is fatal; the instance is therefore never
  // freed.
  omek_crash("TlsCrypto event loop returned");
}
