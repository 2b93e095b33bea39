// Options of the BLE device and its worker. Build-time constants.
#pragma once

// BLE_DEVICE_DEFAULT_NAME: the name advertised until the host sets the
// Device Name. Default "KADU Bar".
#define BLE_DEVICE_DEFAULT_NAME "KADU Bar"

// BLE_DEVICE_NAME_MAX: the longest name kept whole, in characters; a longer
// one keeps its first BLE_DEVICE_NAME_MAX - 3 and gets "...". Default 234.
#define BLE_DEVICE_NAME_MAX 234u

// BLE_DEVICE_COMPANY_ID: the maker's Bluetooth company identifier in the
// manufacturer data (little-endian on the air). Default 0xFFFF, the value
// reserved for tests and for makers without an assigned identifier.
#define BLE_DEVICE_COMPANY_ID 0xFFFFu

// BLE_ADV_INTERVAL_MIN, BLE_ADV_INTERVAL_MAX: the primary advertising
// interval in 0.625 ms units. Defaults 256 (160 ms) and 512 (320 ms);
// range 0x20..0xFFFFFF, min <= max.
#define BLE_ADV_INTERVAL_MIN 256u
#define BLE_ADV_INTERVAL_MAX 512u

// BLE_ATT_MTU_MIN, BLE_ATT_MTU_MAX: the ATT MTU a connection starts with
// (the ATT default) and the most the NWP takes; what the client negotiates
// is clamped into this range. Defaults 23 and 240 bytes.
#define BLE_ATT_MTU_MIN 23u
#define BLE_ATT_MTU_MAX 240u

// BLE_TUNING_RETRY_MS: the pause between connection-tuning rounds, ms.
// Default 500.
#define BLE_TUNING_RETRY_MS 500u
// BLE_TUNING_RETRIES: rounds before tuning gives up and notifications are
// enabled anyway. Default 10.
#define BLE_TUNING_RETRIES 10u
// BLE_NOTIFY_BUFFERS: notification buffers the NWP keeps per peer (1..10).
// Default 10.
#define BLE_NOTIFY_BUFFERS 10u
// BLE_DATA_LENGTH_OCTETS, BLE_DATA_LENGTH_TIME_US: the data length asked
// for. Defaults 251 octets and 17040 µs (the LE maximum).
#define BLE_DATA_LENGTH_OCTETS 251u
#define BLE_DATA_LENGTH_TIME_US 17040u

// BLE_ADDR_RESOLUTION_TIMEOUT_S: the resolvable address's lifetime, s.
// Default 900.
#define BLE_ADDR_RESOLUTION_TIMEOUT_S 900u

// BLE_SECURITY_VERSION: the bond record's version byte. Default 1.
#define BLE_SECURITY_VERSION 1u

// BLE_WORKER_STACK: the worker thread's stack, bytes. Default 3072.
#define BLE_WORKER_STACK 3072u
// BLE_WORKER_QUEUE_LENGTH: NWP events waiting for the worker. Default 20.
#define BLE_WORKER_QUEUE_LENGTH 20u
// BLE_WORKER_ENQUEUE_TIMEOUT_MS: how long the SDK's context waits for room
// in that queue before the event is dropped. Default 100.
#define BLE_WORKER_ENQUEUE_TIMEOUT_MS 100u
// BLE_WORKER_REQUEST_TIMEOUT_MS: how long the BLE service thread waits for
// the worker to run a request (forget, name). Default 5000.
#define BLE_WORKER_REQUEST_TIMEOUT_MS 5000u
