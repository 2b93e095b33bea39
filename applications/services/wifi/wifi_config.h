// Options of the Wi-Fi service. Build-time constants.
#pragma once

// WIFI_EVENT_QUEUE_SIZE: WifiEvents the service queue holds (requests, scan
// completions, module-state reports). Default 8. A poster that finds it full
// waits WIFI_EVENT_PUT_TIMEOUT_MS, then drops its event with a log line.
#define WIFI_EVENT_QUEUE_SIZE 8u

// WIFI_EVENT_PUT_TIMEOUT_MS: how long the host link's receive thread and the
// SDK's event thread wait for room in the queue, in ms. Default 200.
#define WIFI_EVENT_PUT_TIMEOUT_MS 200u

// WIFI_CONNECT_ATTEMPTS: sl_net_up attempts per Connect request. Default 3.
#define WIFI_CONNECT_ATTEMPTS 3u

// WIFI_CONNECT_RETRY_DELAY_MS: pause after every failed attempt, in ms.
// Default 250.
#define WIFI_CONNECT_RETRY_DELAY_MS 250u

// WIFI_INFO_PERIOD_MS: period of the link report while associated, in ms.
// Default 15000.
#define WIFI_INFO_PERIOD_MS 15000u
