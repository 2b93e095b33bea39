// The crypto backup server (channel 6) and the enclave check.
//
// The server lets the host copy the whole key area of the NWP common flash
// (both key-storage partitions) out of the co-processor, write raw bytes
// back into it and erase it, one command at a time: the host link's receive
// thread takes the server's access semaphore (so a second command waits
// there until the first has finished) and starts a short-lived
// "CryptoBackup" worker thread that answers on channel 6. Writes and wipes
// stay inside the key area and respect the key storage's read-only mode;
// every buffer that held key bytes is wiped before it is freed.
//
// The enclave check verifies that the provisioned keys of the Main
// partition are each present exactly once and that five AES keys still
// encrypt a known block correctly (options in crypto_backup_config.h).
// Any firmware thread may run it; it only reads key storage.
#pragma once

#include <stdbool.h>

#include "crypto_backup_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

// Start-up hook: logs "Server Init", creates the access semaphore and opens
// channel 6 (waits for the record "intercom" and for the link). Once.
void crypto_backup_server_init(void);

// The key check, then (only if it passed) the AES check. Logs every missing
// or repeated key, and the first AES failure, under "CryptoBackupVerify".
bool crypto_backup_verify_enclave(void);

// The two halves of the enclave check, for tests and tools.
bool crypto_backup_verify_keys(void);
bool crypto_backup_verify_aes(void);

#ifdef __cplusplus
}
#endif
