#include "cli_intercom.h"

#include <atomic>
#include <new>

#include "cli.h"
#include "cli_commands_common.h"
#include "cli_shell.h"
#include "intercom.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_sync.h"
#include "omek_thread.h"
#include "pipe.h"

#define TAG "CliIntercom"

namespace {

constexpr uint32_t kQueueLength = 4;
constexpr size_t kPipeCapacity = 1024;
constexpr size_t kDrainChunk = 126;
constexpr size_t kTxStack = 1024;
constexpr uint32_t kTxWakeTicks = 100;
constexpr uint32_t kTxDataTimeoutMs = 2000;
constexpr uint32_t kTxDisconnectTimeoutMs = 100;
constexpr const char* kPrompt = "917";

typedef enum {
  CliIntercomInternalEventTypeProtocolSpawn = 0,
  CliIntercomInternalEventTypeProtocolDisconnect = 1,
  CliIntercomInternalEventTypeApiSpawn = 2,
  CliIntercomInternalEventTypeApiJoin = 3,
  CliIntercomInternalEventTypeIntercomDesync = 4,
} CliIntercomInternalEventType;

struct CliIntercomInternalEvent {
  CliIntercomInternalEventType type;
};

const char* event_name(CliIntercomInternalEventType type) {
  switch (type) {
    case CliIntercomInternalEventTypeProtocolSpawn: return "ProtocolSpawn";
    case CliIntercomInternalEventTypeProtocolDisconnect: return "ProtocolDisconnect";
    case CliIntercomInternalEventTypeApiSpawn: return "ApiSpawn";
    case CliIntercomInternalEventTypeApiJoin: return "ApiJoin";
    case CliIntercomInternalEventTypeIntercomDesync: return "IntercomDesync";
  }
  return "?";
}

}  // namespace

struct CliIntercom {
  IntercomChannel* intercom_ch;
  CliRegistry* registry;
  OmekMessageQueue* msg_queue;
  OmekStreamBuffer* intercom_rx_stream;
  OmekEventLoop* event_loop;
  CliShell* cli_shell;
  PipeSide* own_pipe;
  OmekThread* tx_thread;
  OmekSemaphore* tx_data_available;
  std::atomic<bool> tx_shutdown;
  // Set when the worker is to send everything the shell printed before it
  // stops (the shell ended by itself).
  std::atomic<bool> tx_flush_first;
  // Whether the worker sends the closing Disconnect record.
  std::atomic<bool> tx_send_disconnect;
  // Read by the receive callback: host input is taken only while a command
  // line is open or asked for.
  std::atomic<bool> accepting_input;
  std::atomic<uint32_t> spawns_pending;
  std::atomic<uint32_t> dropped_input;
};

namespace {

// False when the event was dropped.
bool post(CliIntercom* cli, CliIntercomInternalEventType type) {
  CliIntercomInternalEvent event{type};
  // Callers run on other threads (the link's receive thread, the state's
  // publisher, the worker): never wait here. A full queue means the host
  // floods us; the event is dropped.
  if (omek_message_queue_put(cli->msg_queue, &event, 0) == OmekStatusOk) return true;
  OMEK_LOG_W(TAG, "Event queue full, dropping %s", event_name(type));
  return false;
}

// The link's receive thread.
void on_record(const void* data, size_t size, void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  CliIntercomRecord record;
  CliIntercomRecordError error = cli_intercom_record_parse(data, size, &record);
  if (error != CliIntercomRecordOk) {
    OMEK_LOG_W(TAG, "Dropping a record of %u bytes: %s", unsigned(size), cli_intercom_record_error_text(error));
    return;
  }
  switch (record.type) {
    case CliIntercomMessageTypeSpawn:
      // Counted before the post, so the service never sees a Spawn it has
      // not counted; a Spawn that was not posted is not counted at all.
      cli->spawns_pending++;
      cli->accepting_input = true;
      if (!post(cli, CliIntercomInternalEventTypeProtocolSpawn)) cli->spawns_pending--;
      break;
    case CliIntercomMessageTypeDisconnect:
      cli->accepting_input = false;
      post(cli, CliIntercomInternalEventTypeProtocolDisconnect);
      break;
    case CliIntercomMessageTypeData: {
      if (!cli->accepting_input) {
        OMEK_LOG_W(TAG, "No command line open, dropping %u bytes", unsigned(record.length));
        return;
      }
      size_t sent = omek_stream_buffer_send(cli->intercom_rx_stream, record.payload, record.length,
                                            omek_ms_to_ticks(CLI_INTERCOM_RX_WAIT_MS));
      if (sent < record.length) {
        cli->dropped_input += uint32_t(record.length - sent);
        OMEK_LOG_W(TAG, "Input stream full, dropped %u bytes", unsigned(record.length - sent));
      }
      break;
    }
    default: break;
  }
}

// The host link's observable state, from whichever thread changes it.
void on_link_state(const void* item, void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  auto status = IntercomStatus(*static_cast<const uint8_t*>(item));
  if (status > IntercomStatusUnknown) {
    OMEK_LOG_W(TAG, "Intercom lost sync, signaling death");
    post(cli, CliIntercomInternalEventTypeIntercomDesync);
  }
}

bool send_record(CliIntercom* cli, CliIntercomMessageType type, const uint8_t* payload, size_t length,
                 uint32_t timeout) {
  uint8_t record[CLI_INTERCOM_MAX_RECORD];
  size_t size = cli_intercom_record_build(type, payload, length, record);
  omek_check(size > 0);
  return intercom_tx(cli->intercom_ch, record, size, timeout == 0 ? OmekWaitForever : timeout) == size;
}

// Sends what the shell printed; false on a failed send.
bool send_pending(CliIntercom* cli, bool ignore_shutdown) {
  uint8_t chunk[CLI_INTERCOM_MAX_PAYLOAD];
  while ((ignore_shutdown || !cli->tx_shutdown) && pipe_bytes_available(cli->own_pipe) > 0) {
    size_t n = pipe_bytes_available(cli->own_pipe);
    if (n > sizeof chunk) n = sizeof chunk;
    size_t got = pipe_receive(cli->own_pipe, chunk, n);
    if (got == 0) break;
    if (!send_record(cli, CliIntercomMessageTypeData, chunk, got, kTxDataTimeoutMs)) return false;
  }
  return true;
}

int32_t tx_worker(void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  for (;;) {
    if (cli->tx_shutdown) break;
    (void)omek_semaphore_acquire(cli->tx_data_available, kTxWakeTicks);
    if (cli->tx_shutdown) break;
    if (!send_pending(cli, false)) {
      if (!cli->tx_shutdown) {
        OMEK_LOG_E(TAG, "TX failed, disconnecting");
        post(cli, CliIntercomInternalEventTypeProtocolDisconnect);
      }
      return 0;
    }
  }
  // The shell's last words go out before the session ends.
  if (cli->tx_flush_first && !send_pending(cli, true)) return 0;
  if (cli->tx_send_disconnect) send_record(cli, CliIntercomMessageTypeDisconnect, nullptr, 0, kTxDisconnectTimeoutMs);
  return 0;
}

void drain(CliIntercom* cli) {
  uint8_t chunk[kDrainChunk];
  while (cli->own_pipe) {
    size_t waiting = omek_stream_buffer_bytes_available(cli->intercom_rx_stream);
    size_t room = pipe_spaces_available(cli->own_pipe);
    size_t n = waiting < room ? waiting : room;
    if (n > sizeof chunk) n = sizeof chunk;
    if (n == 0) return;
    omek_check(omek_stream_buffer_receive(cli->intercom_rx_stream, chunk, n, 0) == n);
    pipe_send(cli->own_pipe, chunk, n);
  }
}

void discard_input(CliIntercom* cli) {
  // Reading it out instead of resetting the buffer: a reset is refused
  // while the receive callback waits for room.
  uint8_t chunk[64];
  while (omek_stream_buffer_receive(cli->intercom_rx_stream, chunk, sizeof chunk, 0) > 0) {
  }
}

void teardown(CliIntercom* cli, bool flush_output, bool send_disconnect) {
  if (cli->tx_thread) {
    cli->tx_flush_first = flush_output;
    cli->tx_send_disconnect = send_disconnect;
    cli->tx_shutdown = true;
    omek_semaphore_release(cli->tx_data_available);
    omek_thread_join(cli->tx_thread);
    omek_thread_free(cli->tx_thread);
    cli->tx_thread = nullptr;
  }
  if (cli->own_pipe) {
    pipe_detach_from_event_loop(cli->own_pipe);
    pipe_free(cli->own_pipe);
    cli->own_pipe = nullptr;
  }
  discard_input(cli);
  // Input goes on being accepted only if the host already asked for the
  // next command line.
  if (cli->spawns_pending == 0) cli->accepting_input = false;
  if (cli->cli_shell) {
    cli_shell_join(cli->cli_shell);
    cli_shell_free(cli->cli_shell);
    cli->cli_shell = nullptr;
  }
  if (cli->dropped_input) {
    OMEK_LOG_W(TAG, "%lu bytes of host input were dropped", (unsigned long)cli->dropped_input.load());
    cli->dropped_input = 0;
  }
}

void on_pipe_data(PipeSide*, void* context) {
  omek_semaphore_release(static_cast<CliIntercom*>(context)->tx_data_available);
}
void on_pipe_space(PipeSide*, void* context) { drain(static_cast<CliIntercom*>(context)); }
void on_pipe_broken(PipeSide*, void* context) {
  OMEK_LOG_D(TAG, "Shell ended");
  teardown(static_cast<CliIntercom*>(context), true, true);
}

void spawn(CliIntercom* cli) {
  OMEK_LOG_D(TAG, "ProtocolSpawn");
  if (cli->own_pipe || cli->cli_shell) {
    // A conforming host never does this; start afresh rather than keep two.
    OMEK_LOG_W(TAG, "Spawn while a command line is open, restarting it");
    uint32_t pending = cli->spawns_pending;
    cli->spawns_pending = pending + 1;  // keep input flowing through the restart
    teardown(cli, false, false);
    cli->spawns_pending--;
  }
  PipeSideBundle pipe = pipe_alloc(kPipeCapacity, 1);
  cli->own_pipe = pipe.alices_side;
  pipe_attach_to_event_loop(cli->own_pipe, cli->event_loop);
  pipe_set_callback_context(cli->own_pipe, cli);
  pipe_set_data_arrived_callback(cli->own_pipe, on_pipe_data, OmekEventLoopEventFlagEdge);
  pipe_set_space_freed_callback(cli->own_pipe, on_pipe_space, OmekEventLoopEventFlagEdge);
  pipe_set_broken_callback(cli->own_pipe, on_pipe_broken, OmekEventLoopEventFlagEdge);
  cli->tx_shutdown = false;
  cli->tx_flush_first = false;
  cli->tx_send_disconnect = true;
  cli->tx_thread = omek_thread_alloc_ex("CliIntercomTx", kTxStack, tx_worker, cli);
  omek_thread_start(cli->tx_thread);
  drain(cli);
  omek_semaphore_release(cli->tx_data_available);
  cli->cli_shell = cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, cli->registry, nullptr);
  cli_shell_free_pipe_on_exit(cli->cli_shell);
  cli_shell_set_prompt(cli->cli_shell, kPrompt);
  cli_shell_start(cli->cli_shell);
}

void on_event(void*, void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  CliIntercomInternalEvent event;
  omek_check(omek_message_queue_get(cli->msg_queue, &event, 0) == OmekStatusOk);
  switch (event.type) {
    case CliIntercomInternalEventTypeProtocolSpawn:
      cli->spawns_pending--;
      spawn(cli);
      break;
    case CliIntercomInternalEventTypeProtocolDisconnect:
      OMEK_LOG_D(TAG, "ProtocolDisconnect");
      teardown(cli, false, true);
      break;
    case CliIntercomInternalEventTypeIntercomDesync: teardown(cli, false, true); break;
    case CliIntercomInternalEventTypeApiSpawn:
    case CliIntercomInternalEventTypeApiJoin:
      OMEK_LOG_D(TAG, "%s", event_name(event.type));
      omek_crash("local command-line API is not provided");
  }
}

// Input with no command line open and none asked for has no reader: it is
// read out and dropped here, so the receive callback never waits for room
// that nobody makes.
void on_input(void*, void* context) {
  auto* cli = static_cast<CliIntercom*>(context);
  if (cli->own_pipe || cli->spawns_pending != 0) {
    drain(cli);
    return;
  }
  size_t waiting = omek_stream_buffer_bytes_available(cli->intercom_rx_stream);
  if (waiting == 0) return;
  discard_input(cli);
  OMEK_LOG_W(TAG, "No command line open, dropping %u bytes", unsigned(waiting));
}

}  // namespace

int32_t cli_intercom_srv(void*) {
  auto* cli = static_cast<CliIntercom*>(memmgr_alloc_from_pool(sizeof(CliIntercom)));
  new (&cli->tx_shutdown) std::atomic<bool>(false);
  new (&cli->tx_flush_first) std::atomic<bool>(false);
  new (&cli->tx_send_disconnect) std::atomic<bool>(true);
  new (&cli->accepting_input) std::atomic<bool>(false);
  new (&cli->spawns_pending) std::atomic<uint32_t>(0);
  new (&cli->dropped_input) std::atomic<uint32_t>(0);
  // What the receive callback and the state callback feed exists before
  // either can be called.
  cli->event_loop = omek_event_loop_alloc();
  cli->msg_queue = omek_message_queue_alloc(kQueueLength, sizeof(CliIntercomInternalEvent));
  omek_event_loop_subscribe_message_queue(cli->event_loop, cli->msg_queue, OmekEventLoopEventIn, on_event, cli);
  cli->intercom_rx_stream = omek_stream_buffer_alloc(CLI_INTERCOM_RX_STREAM_BYTES, 1);
  cli->tx_data_available = omek_semaphore_alloc(1, 0);
  omek_event_loop_subscribe_stream_buffer(cli->event_loop, cli->intercom_rx_stream,
                                          OmekEventLoopEvent(OmekEventLoopEventIn | OmekEventLoopEventFlagEdge),
                                          on_input, cli);
  cli->registry = static_cast<CliRegistry*>(omek_record_open(RECORD_CLI));
  auto* link = static_cast<Intercom*>(omek_record_open(RECORD_INTERCOM));
  cli->intercom_ch = intercom_channel_open(link, IntercomChannelIdCli, on_record, cli);
  omek_state_subscribe(intercom_get_state(link), on_link_state, cli);
  omek_record_create(RECORD_CLI_INTERCOM, cli);
  omek_event_loop_run(cli->event_loop);
  omek_crash("CliIntercomSrv loop ended");
}
