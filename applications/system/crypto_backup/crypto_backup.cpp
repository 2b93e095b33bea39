#include "crypto_backup.h"

#include <string.h>

#include "crypto_backup_config.h"
#include "intercom.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_hal_crypto_storage.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_sync.h"
#include "omek_thread.h"
#include "sl_nwp.h"

#define TAG "CryptoBackupServer"

typedef struct {
  IntercomChannel* intercom_ch;
  // Held from the reception of a command until its worker has ended.
  OmekSemaphore* access_semaphore;
  // The received record (heap, owned by the running worker) and how many
  // bytes arrived; `check` tells whether it can be acted on.
  size_t buffer_size;
  CryptoBackupEvent* buffer;
  CryptoBackupEventCheck check;
} CryptoBackupServer;

static CryptoBackupServer server;

static void wipe_and_free(CryptoBackupEvent* event) {
  // The record may hold key bytes (a Write's data, a Read's packet).
  memset(event, 0, sizeof *event);
  omek_free(event);
}

static void send_reply(CryptoBackupEvent* reply) {
  size_t sent = intercom_tx(server.intercom_ch, reply, sizeof *reply, OmekWaitForever);
  omek_check(sent == sizeof *reply);
}

static void reply_with(CryptoBackupEvent* reply, uint32_t cmd) {
  crypto_backup_event_init(reply, cmd);
  send_reply(reply);
}

static bool storage_read_only(void) {
  return omek_hal_crypto_storage_get_access_mode() == OmekHalCryptoStorageAccessModeReadOnly;
}

// The key area in 40 records of 512 bytes after an Ask. A refused flash read
// ends the transfer with an Error record carrying the address that failed,
// so the host does not wait for packets that will never come.
static void command_read(CryptoBackupEvent* reply) {
  OMEK_LOG_D(TAG, "Get command received");
  reply_with(reply, CryptoBackupCmdAsk);
  omek_delay_ms(CRYPTO_BACKUP_READ_PACKET_PAUSE_MS);
  int packets = 0;
  for (uint32_t offset = 0; offset < CRYPTO_BACKUP_AREA_SIZE; offset += CRYPTO_BACKUP_DATA_SIZE) {
    crypto_backup_event_init(reply, CryptoBackupCmdRead);
    sl_status_t status =
        sl_si91x_command_to_read_common_flash(CRYPTO_BACKUP_AREA_FIRST + offset, CRYPTO_BACKUP_DATA_SIZE, reply->data);
    if (status != SL_STATUS_OK) {
      OMEK_LOG_E(TAG, "Failed to read from NWP flash: 0x%08lx", (unsigned long)status);
      crypto_backup_event_init(reply, CryptoBackupCmdError);
      reply->address = CRYPTO_BACKUP_AREA_FIRST + offset;
      send_reply(reply);
      return;
    }
    reply->data_size = CRYPTO_BACKUP_DATA_SIZE;
    send_reply(reply);
    ++packets;
    OMEK_LOG_T(TAG, "Transmitted %d packets, %ld  bytes", packets, (long)(offset + CRYPTO_BACKUP_DATA_SIZE));
    omek_delay_ms(CRYPTO_BACKUP_READ_PACKET_PAUSE_MS);
  }
}

// Raw bytes into the key area: only inside it, only while key storage is
// writable, and only reported done once the flash reads back what was
// written (NOR flash only clears bits, so a write over stored bytes that
// were not erased first lands as something else).
static bool write_checked(const CryptoBackupEvent* event, uint8_t* scratch) {
  uint32_t size = event->data_size & 0xFFFFu;
  if (storage_read_only()) {
    OMEK_LOG_E(TAG, "Write refused: key storage is read-only");
    return false;
  }
  if (!crypto_backup_range_in_area(event->address, size)) {
    OMEK_LOG_E(TAG, "Write refused: %lu bytes at 0x%08lx are not within the key area", (unsigned long)size,
               (unsigned long)event->address);
    return false;
  }
  sl_status_t status = sl_si91x_command_to_write_common_flash(event->address, event->data, size, 0);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(TAG, "Failed to write to NWP flash: 0x%08lx", (unsigned long)status);
    return false;
  }
  status = sl_si91x_command_to_read_common_flash(event->address, size, scratch);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(TAG, "Failed to read from NWP flash: 0x%08lx", (unsigned long)status);
    return false;
  }
  if (memcmp(scratch, event->data, size) != 0) {
    OMEK_LOG_E(TAG, "Write at 0x%08lx reads back different (flash not erased there?)", (unsigned long)event->address);
    return false;
  }
  return true;
}

static void command_write(const CryptoBackupEvent* event, CryptoBackupEvent* reply) {
  OMEK_LOG_D(TAG, "Set command received");
  bool written = write_checked(event, reply->data);
  reply_with(reply, written ? CryptoBackupCmdAsk : CryptoBackupCmdNack);
}

static void command_wipe(CryptoBackupEvent* reply) {
  OMEK_LOG_D(TAG, "User Data Wipe command received");
  if (storage_read_only()) {
    OMEK_LOG_E(TAG, "Wipe refused: key storage is read-only");
    reply_with(reply, CryptoBackupCmdNack);
    return;
  }
  sl_status_t status = sl_si91x_command_to_write_common_flash(CRYPTO_BACKUP_AREA_FIRST, NULL, CRYPTO_BACKUP_AREA_SIZE, 1);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(TAG, "Failed to wipe NWP flash: 0x%08lx", (unsigned long)status);
    reply_with(reply, CryptoBackupCmdNack);
    return;
  }
  OMEK_LOG_D(TAG, "Wiped NWP flash");
  reply_with(reply, CryptoBackupCmdAsk);
}

static void run_command(const CryptoBackupEvent* event, CryptoBackupEvent* reply) {
  switch (event->cmd) {
    case CryptoBackupCmdRead: command_read(reply); return;
    case CryptoBackupCmdWrite: command_write(event, reply); return;
    case CryptoBackupCmdNwpInit:
      OMEK_LOG_D(TAG, "NWP Init command received");
      reply_with(reply, CryptoBackupCmdAsk);
      return;
    case CryptoBackupCmdNwpDeinit:
      OMEK_LOG_D(TAG, "NWP Deinit command received");
      reply_with(reply, CryptoBackupCmdAsk);
      return;
    case CryptoBackupCmdUserDataWipe: command_wipe(reply); return;
    default:
      OMEK_LOG_E(TAG, "Unknown command: %d", (int)event->cmd);
      reply_with(reply, CryptoBackupCmdError);
      return;
  }
}

static int32_t crypto_backup_worker(void* context) {
  CryptoBackupServer* instance = (CryptoBackupServer*)context;
  OMEK_LOG_D(TAG, "Start");
  omek_record_open("wifi");
  CryptoBackupEvent* reply = (CryptoBackupEvent*)omek_malloc(sizeof(CryptoBackupEvent));
  const CryptoBackupEvent* event = instance->buffer;
  OMEK_LOG_D(TAG, "Cmd: %d", (int)event->cmd);
  if (instance->check != CryptoBackupEventCheckOk) {
    OMEK_LOG_W(TAG, "Record refused: %s (%lu bytes, cmd %lu)", crypto_backup_event_check_name(instance->check),
               (unsigned long)instance->buffer_size, (unsigned long)event->cmd);
    reply_with(reply, CryptoBackupCmdNack);
  } else {
    run_command(event, reply);
  }
  wipe_and_free(reply);
  OMEK_LOG_D(TAG, "Stopping thread");
  omek_record_close("wifi");
  return 0;
}

// The worker has ended: its thread, the record it worked on and the access
// semaphore go back, and the next command may be taken.
static void crypto_backup_worker_state(OmekThread* thread, OmekThreadState state, void* context) {
  (void)context;
  if (state != OmekThreadStateStopped) return;
  omek_thread_free(thread);
  OMEK_LOG_D(TAG, "Stop");
  wipe_and_free(server.buffer);
  server.buffer = NULL;
  server.buffer_size = 0;
  omek_check(omek_semaphore_release(server.access_semaphore) == OmekStatusOk);
}

// Host link receive thread. Waiting here for the previous command holds up
// the link's reception until that command's worker has ended: commands run
// strictly one after another, in the order they arrived.
static void crypto_backup_on_rx(const void* data, size_t size, void* context) {
  CryptoBackupServer* instance = (CryptoBackupServer*)context;
  omek_check(omek_semaphore_acquire(instance->access_semaphore, OmekWaitForever) == OmekStatusOk);
  instance->buffer = (CryptoBackupEvent*)omek_malloc(sizeof(CryptoBackupEvent));
  instance->buffer_size = size;
  instance->check = crypto_backup_event_check(data, size, instance->buffer);
  OMEK_LOG_T(TAG, "Starting thread");
  OmekThread* worker =
      omek_thread_alloc_ex("CryptoBackup", CRYPTO_BACKUP_WORKER_STACK_SIZE, crypto_backup_worker, instance);
  omek_thread_set_state_callback(worker, crypto_backup_worker_state);
  omek_thread_start(worker);
}

void crypto_backup_server_init(void) {
  OMEK_LOG_I(TAG, "Server Init");
  omek_check(server.access_semaphore == NULL);
  // Taken until the channel is stored: opening announces it, and the host's
  // first command may arrive (and its worker reply) before this thread, of
  // lower priority than the link's, has stored it.
  server.access_semaphore = omek_semaphore_alloc(1, 0);
  Intercom* intercom = (Intercom*)omek_record_open(RECORD_INTERCOM);
  server.intercom_ch = intercom_channel_open(intercom, IntercomChannelIdCryptoBackup, crypto_backup_on_rx, &server);
  omek_check(omek_semaphore_release(server.access_semaphore) == OmekStatusOk);
}
