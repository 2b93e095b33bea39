// "CliIntercomSrv" (record "cli_intercom"): the device's command line for
// the host on host-link channel 4. A Spawn from the host makes a pipe and a
// shell on one side of it; the other side is bridged to the channel (host
// input into the pipe, shell output back in Data records of at most 63
// bytes). A Disconnect from the host, the shell exiting, a failed send or a
// host-link error tear it down. One command line at a time.
//
// Everything runs in the service thread except the receive callback (the
// link's receive thread: it checks and copies, never waits without bound)
// and the transmit worker "CliIntercomTx".
#pragma once

#include <stdint.h>

#include "cli_intercom_record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI_INTERCOM "cli_intercom"

// Bytes of host input waiting to enter the pipe.
#define CLI_INTERCOM_RX_STREAM_BYTES 4096u
// Longest time the receive callback waits for room in the input stream
// before it drops the rest of a record.
#define CLI_INTERCOM_RX_WAIT_MS 100u

int32_t cli_intercom_srv(void* context);

#ifdef __cplusplus
}
#endif
