// The Wi-Fi service: start-up, the channel-1 requests, scan completion,
// module-state reports, the link report and the backend state.
#include <string.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "wifi_codec.h"
#include "wifi_config.h"
#include "network.h"
#include "wifi_i.h"

#define TAG "Wifi"

typedef enum {
  WifiEventTypeRequestReceived = 0,
  WifiEventTypeScanFinished = 1,
  WifiEventTypeModuleStats = 2,
  WifiEventTypeMax = 3,
} WifiEventType;

typedef struct {
  WifiRequest request;
} WifiRequestReceivedEvent;

typedef struct {
  sl_status_t status;
} WifiScanFinishedEvent;

typedef struct {
  uint8_t state_code;
  uint8_t reason_code;
} WifiModuleStatsEvent;

// One element of the event queue. The type selects the union member, and the queue stores whole
// copies, so posters can build an event on their stack and wipe it after posting.
typedef struct {
  WifiEventType type;
  union {
    WifiRequestReceivedEvent request_received;
    WifiScanFinishedEvent scan_finished;
    WifiModuleStatsEvent module_stats;
  };
} WifiEvent;

// A handler fills only the payload of the response. Its return value becomes the response status,
// except SL_STATUS_IN_PROGRESS, which means that the answer is sent later by an event handler.
typedef sl_status_t (*WifiRequestHandler)(Wifi* instance, WifiRequest* request, WifiResponse* response);

// Handed to sl_net_init during start-up. The band setting agrees with the 2.4 GHz interface named
// in the scan, signal-strength and rejoin calls below.
static const sl_wifi_device_configuration_t wifi_config_client = {
    .boot_option = 0x31,
    .mac_address = NULL,
    .band = SL_WIFI_BAND_MODE_2_4GHZ,
    .region_code = SL_WIFI_REGION_WORLD_DOMAIN,
    .boot_config =
        {
            .oper_mode = 0,
            .coex_mode = 13,
            .feature_bit_map = 0x00600037u,
            .tcp_ip_feature_bit_map = 0x80000001u,
            .custom_feature_bit_map = 0x81000400u,
            .ext_custom_feature_bit_map = 0xA0402080u,
            .bt_feature_bit_map = 0xC0000000u,
            .ext_tcp_ip_feature_bit_map = 0x80000000u,
            .ble_feature_bit_map = 0xE81E1A50u,
            .ble_ext_feature_bit_map = 0x00186C14u,
            .config_feature_bit_map = 0x00000001u,
        },
    .ta_pool = {1, 1, 1},
    .efuse_data_type = 0,
    .nwp_fw_image_number = 0,
};

// Governs how the NWP rejoins by itself after a lost link. First-time retry is off here; the first
// join is repeated by the loop in wifi_connect_request_handler.
static const sl_wifi_advanced_client_configuration_t wifi_rejoin_configuration = {
    .max_retry_attempts = 0xFFFFFFFFu,
    .scan_interval = 5,
    .beacon_missed_count = 40,
    .first_time_retry_enable = 0,
};

// Wipes memory that held a secret; the compiler may not drop these stores.
static void wifi_wipe(void* data, size_t size) {
  volatile uint8_t* p = (volatile uint8_t*)data;
  while (size-- > 0) *p++ = 0;
}

// Subscribers hear of changes only, since setting the current state again returns early. The field
// is written before publishing because the message is a pointer to that very field.
static void wifi_set_state(Wifi* instance, WifiBackendState state) {
  if (instance->state == state) return;
  instance->state = state;
  omek_pubsub_publish(instance->event_pubsub, &instance->state);
}

// Sends the full fixed-size record whatever its type, so callers must zero the parts they do not
// use. It waits without limit for room in the channel and thereby holds up the service loop; a
// partial send fails the check.
static void wifi_send_response(Wifi* instance, const WifiResponse* response) {
  size_t sent = intercom_tx(instance->intercom_ch_control, response, sizeof *response, OmekWaitForever);
  omek_check(sent == sizeof *response);
}

// Called from the host link and SDK threads. A full queue holds the caller for at most
// WIFI_EVENT_PUT_TIMEOUT_MS, after which the event is lost and only the log tells of it. The
// poster string just names the caller there.
static void wifi_post_event(Wifi* instance, const WifiEvent* event, const char* poster) {
  if (omek_message_queue_put(instance->event_queue, event, WIFI_EVENT_PUT_TIMEOUT_MS) != OmekStatusOk) {
    OMEK_LOG_E(TAG, "BUG: %s failed to deliver event", poster);
  }
}

// ------------------------------------------------------------ link report
static void wifi_backend_info_callback(void* context) {
  // Reached in two ways: periodically from info_timer, and once after each association or
  // connection-problem report. It reads the state when it runs, not when it was queued.
  Wifi* instance = (Wifi*)context;
  omek_check(instance);
  WifiResponse response;
  // Outside the Connected state the address, signal strength and channel stay zero and the status
  // is Ok; only the state field carries news.
  memset(&response, 0, sizeof response);
  response.type = WifiRequestTypeBackendInfo;
  response.backend_info.state = instance->state;
  sl_status_t status = SL_STATUS_OK;
  if (instance->state == WifiBackendStateConnected) {
    sl_wifi_interface_info_t info;
    memset(&info, 0, sizeof info);
    int32_t rssi = 0;
    status = sl_wifi_get_interface_info(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &info);
    if (status != SL_STATUS_OK) {
      OMEK_LOG_E(TAG, "Failed to get wireless info: %lX", (unsigned long)status);
    } else {
      status = sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi);
      if (status != SL_STATUS_OK) OMEK_LOG_E(TAG, "Failed to get RSSI: %lX", (unsigned long)status);
    }
    // Both queries must succeed before any link field is filled. If the signal strength fails
    // after the interface query worked, the host gets the state with an error status and no
    // half-filled link data.
    if (status == SL_STATUS_OK) {
      memcpy(response.backend_info.bssid, info.bssid, sizeof response.backend_info.bssid);
      response.backend_info.rssi = rssi;
      response.backend_info.channel = info.channel_number;
    }
  }
  response.status = (uint8_t)wifi_decode_sl_status(status);
  wifi_send_response(instance, &response);
}

// --------------------------------------------------------------- requests
static sl_status_t wifi_init_request_handler(Wifi* instance, WifiRequest* request, WifiResponse* response) {
  (void)instance;
  (void)request;
  OMEK_LOG_D(TAG, "Init");
  sl_mac_address_t mac;
  memset(&mac, 0, sizeof mac);
  sl_status_t status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(TAG, "Failed to get MAC address: %lX", (unsigned long)status);
    return status;
  }
  // Reached only on success; after a failed read the address in the response stays as zeroed by
  // wifi_request_received_event_handler.
  memcpy(response->hw_address, mac.octet, sizeof response->hw_address);
  return status;
}

static sl_status_t wifi_scan_request_handler(Wifi* instance, WifiRequest* request, WifiResponse* response) {
  (void)request;
  (void)response;
  OMEK_LOG_D(TAG, "Scan");
  // Works on a copy of the SDK's defaults, so that only the scan type differs. The extended type
  // goes with the stored results that wifi_scan_finished_event_handler fetches later.
  sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
  configuration.type = SL_WIFI_SCAN_TYPE_EXTENDED;
  sl_status_t status = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, NULL, &configuration);
  // This is the success path: the scan runs on and the host is answered when it finishes. Setting
  // the flag after the start call is early enough, because wifi_scan_callback only queues an event
  // and that event is handled on this same thread, after this handler has returned.
  if (status == SL_STATUS_IN_PROGRESS) {
    instance->scan_in_progress = true;
    return status;
  }
  OMEK_LOG_E(TAG, "Failed to initiate scan: %lX", (unsigned long)status);
  return status;
}

// Stores the network in two steps: the profile with name, security and credential id, then the
// passphrase under that id. A failed first step returns before the passphrase is handed over.
static sl_status_t wifi_store_credentials(const WifiCredentials* credentials) {
  sl_net_wifi_client_profile_t profile;
  wifi_build_client_profile(credentials, &profile);
  sl_status_t status = sl_net_set_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0, &profile);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(TAG, "Failed to set Wifi profile: %lX", (unsigned long)status);
    return status;
  }
  // An open network's profile refers to no credential, so there is nothing more to store.
  if (credentials->security_mode == WifiSecurityModeOpen) return SL_STATUS_OK;
  status = sl_net_set_credential(profile.config.credential_id, SL_NET_WIFI_PSK, credentials->passphrase,
                                 (uint32_t)wifi_passphrase_length(credentials));
  if (status != SL_STATUS_OK) OMEK_LOG_E(TAG, "Failed to set Wifi passphrase: %lX", (unsigned long)status);
  return status;
}

static sl_status_t wifi_connect_request_handler(Wifi* instance, WifiRequest* request, WifiResponse* response) {
  (void)response;
  OMEK_LOG_D(TAG, "Connect");
  // Points into the event held by wifi_event_queue_callback, so the wipe below clears the received
  // passphrase itself and not just a local copy.
  WifiCredentials* credentials = &request->connect.credentials;
  sl_status_t status = wifi_store_credentials(credentials);
  // The NWP holds its own copy now (or refused it): ours goes at once.
  wifi_wipe(credentials->passphrase, sizeof credentials->passphrase);
  if (status != SL_STATUS_OK) return status;
  // Runs on the service thread: while it joins or waits between attempts, other queued events stay
  // unhandled. The status of the last attempt is the one the host receives.
  for (uint32_t attempt = 0; attempt < WIFI_CONNECT_ATTEMPTS; attempt++) {
    // An NWP that never started answers as the SDK does, without running
    // the client hook (which needs the interface).
    status = !instance->nwp_started ? SL_STATUS_NOT_INITIALIZED : sl_net_up(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0);
    if (status == SL_STATUS_OK) {
      // The state must be set here, as wifi_handle_association does not move Disconnected to
      // Connected. Module reports queued during the join are handled after this returns; an
      // association report then finds Connected and changes nothing.
      wifi_set_state(instance, WifiBackendStateConnected);
      return SL_STATUS_OK;
    }
    omek_delay_tick(WIFI_CONNECT_RETRY_DELAY_MS);
  }
  OMEK_LOG_E(TAG, "Failed to bring Wifi interface UP: %lX", (unsigned long)status);
  return status;
}

static sl_status_t wifi_disconnect_request_handler(Wifi* instance, WifiRequest* request, WifiResponse* response) {
  (void)request;
  (void)response;
  OMEK_LOG_D(TAG, "Disconnect");
  // Uses the same started check as Connect, so sl_net_down is not called on an NWP whose start-up
  // failed.
  sl_status_t status =
      !instance->nwp_started ? SL_STATUS_NOT_INITIALIZED : sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(TAG, "Failed to bring Wifi interface DOWN: %lX", (unsigned long)status);
    return status;
  }
  // Only a successful shutdown changes the state; after a failure subscribers keep the previous
  // one.
  wifi_set_state(instance, WifiBackendStateDisconnected);
  return status;
}

// Indexed by the request type, so the order must follow the WifiRequestType values. The NULL slots
// belong to types above Disconnect, which wifi_request_validate refuses before the table is read.
static const WifiRequestHandler wifi_request_handlers[WifiRequestTypeMax] = {
    wifi_init_request_handler,
    wifi_scan_request_handler,
    wifi_connect_request_handler,
    wifi_disconnect_request_handler,
    NULL,
    NULL,
    NULL,
};

// Echoes the type even when it is unknown, so that the host can tell which request was refused.
static void wifi_send_error_response(Wifi* instance, uint8_t type) {
  WifiResponse response;
  memset(&response, 0, sizeof response);
  response.type = type;
  response.status = WifiStatusError;
  wifi_send_response(instance, &response);
}

// Runs one request to its end and answers it, except when the handler leaves the answer to a later
// event.
static void wifi_request_received_event_handler(Wifi* instance, WifiRequest* request) {
  // Checked again here: only the receive callback's checked copies are
  // queued, but a request that would index past the table must never run.
  WifiRequestCheck check = wifi_request_validate(request);
  if (check != WifiRequestCheckOk) {
    OMEK_LOG_W(TAG, "Request refused: %s (type %u)", wifi_request_check_name(check), (unsigned)request->type);
    wifi_send_error_response(instance, request->type);
    return;
  }
  WifiRequestHandler handler = wifi_request_handlers[request->type];
  omek_check(handler);
  WifiResponse response;
  memset(&response, 0, sizeof response);
  sl_status_t result = handler(instance, request, &response);
  // A started scan ends here without a response; wifi_scan_finished_event_handler sends it.
  // Answering now as well would give the host two responses to one request.
  if (result == SL_STATUS_IN_PROGRESS) return;
  response.type = request->type;
  response.status = (uint8_t)wifi_decode_sl_status(result);
  wifi_send_response(instance, &response);
}

// ------------------------------------------------------------------- scan
static void wifi_scan_finished_event_handler(Wifi* instance, sl_status_t scan_status) {
  // The flag ties a completion to a host request. Without it, a stray or repeated completion would
  // send a scan response nobody asked for.
  if (!instance->scan_in_progress) {
    OMEK_LOG_W(TAG, "BUG: Unexpected scan response from NWP");
    return;
  }
  // Cleared before the outcome is examined, so a failed scan is closed just like a good one.
  instance->scan_in_progress = false;
  WifiResponse response;
  memset(&response, 0, sizeof response);
  response.type = WifiRequestTypeScan;
  response.status = (uint8_t)wifi_decode_sl_status(scan_status);
  if (response.status != WifiStatusOk) {
    OMEK_LOG_E(TAG, "Scan finished with error: 0x%lX", (unsigned long)scan_status);
    wifi_send_response(instance, &response);
    return;
  }
  // There is no return between this allocation and omek_free, so a failed fetch releases the
  // buffer too. Keep it that way when adding checks.
  sl_wifi_extended_scan_result_t* results =
      (sl_wifi_extended_scan_result_t*)omek_malloc(WIFI_SCAN_RESULTS_MAX * sizeof(sl_wifi_extended_scan_result_t));
  // Zero unless the NWP says otherwise: a failed fetch reports no entries.
  uint16_t count = 0;
  sl_wifi_extended_scan_result_parameters_t parameters;
  memset(&parameters, 0, sizeof parameters);
  parameters.scan_results = results;
  parameters.array_length = WIFI_SCAN_RESULTS_MAX;
  parameters.result_count = &count;
  sl_status_t status = sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &parameters);
  if (status != SL_STATUS_OK) {
    OMEK_LOG_E(TAG, "Failed to read scan results: %lX", (unsigned long)status);
    count = 0;
  }
  // The count comes from the NWP and bounds the loop over an array of WIFI_SCAN_RESULTS_MAX
  // elements, so it is limited before use.
  if (count > WIFI_SCAN_RESULTS_MAX) count = WIFI_SCAN_RESULTS_MAX;
  for (uint16_t i = 0; i < count; i++) wifi_fill_scan_result(&response.scan_results.data[i], &results[i]);
  // Replaces the status of the scan with that of the fetch: a scan that succeeded but could not be
  // read is reported as an error with zero entries.
  response.status = (uint8_t)wifi_decode_sl_status(status);
  response.scan_results.count = (uint8_t)count;
  // The SDK's stored results may go now, since the loop has already taken what it needs from our
  // own array.
  sli_wifi_flush_scan_results_database();
  omek_free(results);
  wifi_send_response(instance, &response);
}

// ---------------------------------------------------------- module state
static void wifi_handle_association(Wifi* instance) {
  // Only a rejoin needs work here. The IP interface comes up before the state is published, so a
  // subscriber that hears Connected finds it up already.
  switch ((WifiBackendState)instance->state) {
    case WifiBackendStateReconnecting:
      wifi_net_tcpip_netif_up(&instance->net);
      wifi_set_state(instance, WifiBackendStateConnected);
      break;
    case WifiBackendStateDisconnected: OMEK_LOG_W(TAG, "Association while disconnected"); break;
    case WifiBackendStateConnected:
    case WifiBackendStateMax: break;
  }
}

static void wifi_handle_connection_problem(Wifi* instance, uint8_t reason) {
  // Taken before any transition. The log lines below read instance->state again and so show the
  // state after it.
  WifiBackendState state = (WifiBackendState)instance->state;
  switch (reason) {
    case 1:
    case 16:
      // Acts on the first loss only: a repeated report finds Reconnecting and does not take the
      // interface down again.
      if (state == WifiBackendStateConnected) {
        wifi_set_state(instance, WifiBackendStateReconnecting);
        wifi_net_tcpip_netif_down(&instance->net);
      }
      OMEK_LOG_D(TAG, "No response from AP, current state: %d", (int)instance->state);
      break;
    case 2:
    case 8:
      // A refusal while rejoining ends the attempt. During a first join the state is still
      // Disconnected, so this is only logged, and the host learns the result from the status of
      // sl_net_up.
      if (state == WifiBackendStateReconnecting) {
        wifi_set_state(instance, WifiBackendStateDisconnected);
        OMEK_LOG_W(TAG, "AP credentials were changed, disconnecting");
      } else {
        OMEK_LOG_T(TAG, "Authentication error");
      }
      break;
    case 3:
      // The IP interface needs no call here, because entering Reconnecting already took it down.
      if (state == WifiBackendStateReconnecting) wifi_set_state(instance, WifiBackendStateDisconnected);
      OMEK_LOG_D(TAG, "AP not found, current state: %d", (int)instance->state);
      break;
    case 6:
      if (state != WifiBackendStateDisconnected)
        OMEK_LOG_W(TAG, "Deassociation by user request while disconnected");
      break;
    default: OMEK_LOG_E(TAG, "BUG: Unhandled reason code 0x%hhX, please report", reason); break;
  }
}

static void wifi_module_stats_event_handler(Wifi* instance, const WifiModuleStatsEvent* event) {
  // The upper four bits give the class of the report and the low seven bits of the other byte the
  // reason. State code 0x93 with reason code 0x90 gives class 0x90 and reason 0x10, that is 16,
  // which is handled as no response from the access point.
  uint8_t state_class = event->state_code & 0xF0;
  uint8_t reason = event->reason_code & 0x7F;
  if (state_class == 0x80) {
    wifi_handle_association(instance);
    // Periodic link reports run from an association until the next connection problem, which stops
    // the timer.
    omek_event_loop_timer_start(instance->info_timer, WIFI_INFO_PERIOD_MS);
  } else if (state_class == 0x90) {
    wifi_handle_connection_problem(instance, reason);
    omek_event_loop_timer_stop(instance->info_timer);
  } else {
    OMEK_LOG_T(TAG, "Module state: 0x%hhX, reason: 0x%hhX", state_class, reason);
    return;
  }
  // Queued on the loop instead of called directly, so the report goes out after the current
  // callback and shows the state just set. Reports of other classes have returned above and
  // trigger nothing.
  omek_event_loop_pend_callback(instance->event_loop, wifi_backend_info_callback, instance);
}

// --------------------------------------------------------------- dispatch
static void wifi_event_queue_callback(void* object, void* context) {
  Wifi* instance = (Wifi*)context;
  omek_check(instance);
  WifiEvent event;
  // A timeout of 0 empties the queue without waiting and then gives control back to the event
  // loop, where the timer and pended callbacks get their turn.
  while (omek_message_queue_get((OmekMessageQueue*)object, &event, 0) == OmekStatusOk) {
    switch (event.type) {
      case WifiEventTypeRequestReceived:
        wifi_request_received_event_handler(instance, &event.request_received.request);
        break;
      case WifiEventTypeScanFinished: wifi_scan_finished_event_handler(instance, event.scan_finished.status); break;
      case WifiEventTypeModuleStats: wifi_module_stats_event_handler(instance, &event.module_stats); break;
      // The posters in this file set only the three types above, so another value means a damaged
      // event.
      default: omek_crash("Invalid WifiEventType");
    }
    // A request may have carried a passphrase.
    wifi_wipe(&event, sizeof event);
  }
}

// ---------------------------------------------------- other contexts post
// Host link receive thread: the payload is untrusted.
static void wifi_intercom_rx_callback(const void* data, size_t size, void* context) {
  Wifi* instance = (Wifi*)context;
  omek_check(instance);
  WifiEvent event;
  memset(&event, 0, sizeof event);
  event.type = WifiEventTypeRequestReceived;
  WifiRequestCheck check = wifi_request_check(data, size, &event.request_received.request);
  // No error response is possible here: on a wrong size nothing was copied, so there is no type to
  // echo. For the same reason this return has no passphrase to wipe.
  if (check == WifiRequestCheckWrongSize) {
    OMEK_LOG_W(TAG, "Request dropped: %u bytes, expected %u", (unsigned)size, (unsigned)sizeof(WifiRequest));
    return;
  }
  // Requests of an unknown type or security mode are queued too: they are
  // answered with an error in their turn.
  wifi_post_event(instance, &event, "wifi_intercom_rx_callback");
  // The queue holds its own copy by now; this clears the one on the receive thread's stack.
  wifi_wipe(&event, sizeof event);
}

// SDK event thread.
static sl_status_t wifi_scan_callback(sl_wifi_event_t event, void* result, uint32_t result_length, void* context) {
  Wifi* instance = (Wifi*)context;
  omek_check(instance);
  // The failure bit is masked out for the comparison, so that failed scans pass this filter as
  // well and reach the service.
  if ((event & ~SL_WIFI_EVENT_FAIL_INDICATION) != SL_WIFI_SCAN_RESULT_EVENT) return SL_STATUS_OK;
  WifiEvent posted;
  // Zeroing also sets the scan status to SL_STATUS_OK, which is 0, so a successful scan needs no
  // further assignment.
  memset(&posted, 0, sizeof posted);
  posted.type = WifiEventTypeScanFinished;
  sl_status_t returned = SL_STATUS_OK;
  if (event & SL_WIFI_EVENT_FAIL_INDICATION) {
    // A failure without its status is still a failure.
    posted.scan_finished.status = SL_STATUS_FAIL;
    // The status is taken only if the SDK delivered enough bytes for one, and memcpy makes no
    // demand on the alignment of the result pointer.
    if (result != NULL && result_length >= sizeof(sl_status_t))
      memcpy(&posted.scan_finished.status, result, sizeof(sl_status_t));
    returned = SL_STATUS_FAIL;
  }
  wifi_post_event(instance, &posted, "wifi_scan_callback");
  return returned;
}

// SDK event thread.
static sl_status_t wifi_stats_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* context) {
  Wifi* instance = (Wifi*)context;
  omek_check(instance);
  if (event & SL_WIFI_EVENT_FAIL_INDICATION) return SL_STATUS_FAIL;
  if (event != SL_WIFI_STATS_MODULE_STATE_EVENT) return SL_STATUS_OK;
  // The length is checked before the cast, since a shorter report would be read past its end.
  if (data == NULL || data_length < sizeof(sl_wifi_module_state_stats_t)) {
    OMEK_LOG_W(TAG, "Module state report dropped: %lu bytes", (unsigned long)data_length);
    return SL_STATUS_OK;
  }
  const sl_wifi_module_state_stats_t* report = (const sl_wifi_module_state_stats_t*)data;
  WifiEvent posted;
  memset(&posted, 0, sizeof posted);
  posted.type = WifiEventTypeModuleStats;
  // Both codes are copied by value, so nothing refers to the SDK's buffer after this callback
  // returns.
  posted.module_stats.state_code = report->state_code;
  posted.module_stats.reason_code = report->reason_code;
  wifi_post_event(instance, &posted, "wifi_stats_callback");
  return SL_STATUS_OK;
}

// --------------------------------------------------------------- start-up
static sl_status_t wifi_driver_init(Wifi* instance) {
  // The steps build on each other and the first failure ends them. The driver comes first, then
  // the rejoin settings and the callbacks, which get the instance as their context.
  sl_status_t status = sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &wifi_config_client, NULL, NULL);
  if (status != SL_STATUS_OK) return status;
  status = sl_wifi_set_advanced_client_configuration(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &wifi_rejoin_configuration);
  if (status != SL_STATUS_OK) return status;
  status = sli_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_scan_callback, NULL, instance);
  if (status != SL_STATUS_OK) return status;
  status = sli_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_stats_callback, NULL, instance);
  if (status != SL_STATUS_OK) return status;
  sl_mac_address_t mac;
  memset(&mac, 0, sizeof mac);
  status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &mac);
  if (status != SL_STATUS_OK) return status;
  // The IP interface needs the MAC address, so it can be set up only after the NWP has supplied
  // one.
  wifi_net_tcpip_init(&instance->net, &mac);
  // Set last: after a failure in any step it is not set, and Connect and Disconnect answer with
  // SL_STATUS_NOT_INITIALIZED instead of calling into the SDK.
  instance->nwp_started = true;
  return SL_STATUS_OK;
}

// The order matters: the loop, the queue and the timer must exist before the channel is opened and
// the SDK callbacks are registered, because from then on other threads post into the queue.
static Wifi* wifi_alloc(void) {
  Wifi* instance = (Wifi*)memmgr_alloc_from_pool(sizeof(Wifi));
  instance->state = WifiBackendStateDisconnected;
  instance->event_loop = omek_event_loop_alloc();
  instance->event_queue = omek_message_queue_alloc(WIFI_EVENT_QUEUE_SIZE, sizeof(WifiEvent));
  instance->event_pubsub = omek_pubsub_alloc();
  // Only allocated here; the first association report starts it.
  instance->info_timer = omek_event_loop_timer_alloc(instance->event_loop, wifi_backend_info_callback,
                                                     OmekEventLoopTimerTypePeriodic, instance);
  // Waits until the IP stack runs; the handle is not kept.
  omek_record_open(RECORD_NETWORK);
  omek_event_loop_subscribe_message_queue(instance->event_loop, instance->event_queue, OmekEventLoopEventIn,
                                          wifi_event_queue_callback, instance);
  Intercom* intercom = (Intercom*)omek_record_open(RECORD_INTERCOM);
  // Opening a channel waits for the host link: the NWP starts only once the
  // host can be told about it.
  instance->intercom_ch_control =
      intercom_channel_open(intercom, IntercomChannelIdWifiControl, wifi_intercom_rx_callback, instance);
  wifi_net_intercom_open(&instance->net, intercom);
  sl_status_t status = wifi_driver_init(instance);
  // A failed start is logged and the service carries on, so the host still gets error answers
  // instead of silence.
  if (status != SL_STATUS_OK) OMEK_LOG_E(TAG, "Failed to initialise Wifi: %lX", (unsigned long)status);
  // The record hands out the event pubsub, not the Wifi instance, so its users can follow the
  // state without reaching the service's fields.
  omek_record_create(RECORD_WIFI, instance->event_pubsub);
  return instance;
}

int32_t wifi_srv(void* context) {
  (void)context;
  Wifi* instance = wifi_alloc();
  // Requests that arrived while wifi_alloc was still starting the NWP have been waiting in the
  // queue and are handled once the loop runs.
  omek_event_loop_run(instance->event_loop);
  return 0;
}
