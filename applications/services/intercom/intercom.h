// The host link service ("IntercomSrv", record "intercom"): USART0 turned
// into eleven message channels to the host. Services open their channel
// (blocking until the link is up), send with intercom_tx, receive in a
// callback on the link's receive thread, and follow the link's status
// through its observable state. Every link fault is final until reset.
//
// Any service thread may call these; receive callbacks must only copy the
// record and post it to their own thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "intercom_frame.h"
#include "omek_record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INTERCOM "intercom"

typedef enum {
  IntercomStatusOk = 0,
  IntercomStatusUnknown = 1,
  IntercomStatusErrorSync = 2,
  IntercomStatusErrorFraming = 3,
  IntercomStatusErrorTimeout = 4,
} IntercomStatus;

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

// Called on the receive thread with the payload of one frame; `data` is
// valid only until the callback returns.
typedef void (*IntercomRxCallback)(const void* data, size_t size, void* context);

// Opens channel `channel_id` (0-10) with `callback` (NULL: a send-only
// channel) and announces it to the host. Blocks until the link is up.
IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id, IntercomRxCallback callback,
                                       void* context);

// Sends `data_size` bytes on the channel as one frame per 1019 bytes, in
// order. `timeout` in ms (or OmekWaitForever) bounds the whole call: the
// wait for the host to announce the channel and for each frame's turn on
// the link. Returns the bytes handed to the link: 0 if the host never
// announced the channel in time, fewer than `data_size` if the deadline
// passed between frames.
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout);

// The link's status, an OmekState of one byte (IntercomStatus).
OmekState* intercom_get_state(Intercom* instance);

// The service's entry (service table).
int32_t intercom_srv(void* context);

#ifdef __cplusplus
}
#endif
