// The BLE device: the peripheral the worker drives on the NWP. It
// advertises (openly, or only to its bonded peer), takes one connection at
// a time, tunes it (2M PHY, long data packets, NWP notification buffers),
// bonds with one peer and keeps the bond (NVM key 0x10001, 118 bytes) with
// privacy towards it, routes the client's reads and writes to the GATT
// services and sends values to the client through the transmitter.
//
// Callers: the worker thread for everything, except ble_device_send_data
// and ble_device_receive_confirm (the BLE service thread: both take the
// connection lock, so the connection cannot close under them),
// ble_device_register_service (BLE service thread; the registry has its own
// lock) and ble_device_is_paired (any thread). The device owns the
// registry, the bond record, the advertising context, the connection
// context and the receiver of the connection.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ble_device_config.h"
#include "ble_gatt_service.h"
#include "ble_transport.h"
#include "omek_event_loop.h"
#include "omek_event_loop_timer.h"
#include "rsi_ble.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  BleDeviceStateIdle = 0,
  BleDeviceStateAdvertising = 1,
  BleDeviceStateConnected = 2,
  BleDeviceStateStopping = 3,
  BleDeviceStateError = 4,
} BleDeviceState;

typedef enum : uint8_t {
  BleDeviceRoleUnknown = 0,
  BleDeviceRoleRemote = 1,
  BleDeviceRoleCentral = 2,
  BleDeviceRoleCount = 3,
} BleDeviceRole;

typedef enum : uint8_t {
  BleDeviceAddressTypeUnknown = 0,
  BleDeviceAddressTypeOrigin = 1,
  BleDeviceAddressTypeResolvable = 2,
  BleDeviceAddressTypeCount = 3,
} BleDeviceAddressType;

// LE feature numbers (bit n of the mask is byte n / 8, bit n % 8).
typedef enum {
  BleDeviceFeaturesLEEncryption = 0,
  BleDeviceFeaturesConnectionParametersRequestProcedure = 1,
  BleDeviceFeaturesExtendedRejectIndication = 2,
  BleDeviceFeaturesPeripheralInitiatedFeaturesExchange = 3,
  BleDeviceFeaturesLEPing = 4,
  BleDeviceFeaturesLEDataPacketLengthExtension = 5,
  BleDeviceFeaturesLLPrivacy = 6,
  BleDeviceFeaturesExtendedScanningFilterPolicies = 7,
  BleDeviceFeaturesLE2MPhy = 8,
  BleDeviceFeaturesStableModulationIndexTransmitter = 9,
  BleDeviceFeaturesStableModulationIndexReceiver = 10,
  BleDeviceFeaturesLECodedPhy = 11,
  BleDeviceFeaturesLEExtendedAdvertising = 12,
  BleDeviceFeaturesLEPeriodicAdvertising = 13,
  BleDeviceFeaturesChannelSelectionAlgorithm2 = 14,
  BleDeviceFeaturesLEPowerClass1 = 15,
} BleDeviceFeatures;

typedef struct {
  BleDeviceRole role;
  BleDeviceAddressType addr_type;
  uint8_t dev_addr[6];  // the Origin address, least significant byte first
  uint8_t resolvable_addr[6];
  uint8_t features[8];
} BleDeviceBase;

// "AA:BB:CC:DD:EE:FF" from byte 5 down to byte 0, NUL-terminated.
#define BLE_DEVICE_ADDRESS_TEXT_SIZE 18u
void ble_device_base_format_address(const uint8_t addr[6], char text[BLE_DEVICE_ADDRESS_TEXT_SIZE]);
bool ble_device_base_has_feature(const BleDeviceBase* base, BleDeviceFeatures feature);

typedef struct {
  uint16_t interval, latency, timeout;
} BleConnectionTimings;

typedef struct {
  uint16_t MaxTxOctets, MaxTxTime, MaxRxOctets, MaxRxTime;
} BleConnectionDataLength;

// Bits of the tuning status.
#define BLE_CONNECTION_PHY_2M_DONE 0x01u
#define BLE_CONNECTION_LENGTH_DONE 0x02u
#define BLE_CONNECTION_DLE_DONE 0x04u

typedef enum : uint8_t {
  BleConnectionCommandUpdatePhy = 0,
  BleConnectionCommandUpdateDataLength = 1,
  BleConnectionCommandEnableNwpDLE = 2,
  BleConnectionCommandCount = 3,
} BleConnectionCommand;

typedef void (*BleConnectionUpdateDone)(void* context);

// One connection (worker thread only).
typedef struct {
  BleConnectionTimings timings;
  BleConnectionDataLength data_length_params;
  uint8_t TxPhy, RxPhy;  // bit 0 LE 1M, bit 1 LE 2M, bit 2 LE coded
  BleDeviceBase peer;
  uint8_t current_status, expected_status;
  BleConnectionCommand next_update_command;
  uint8_t update_param_retry_count;
  OmekEventLoopTimer* update_param_timer;
  BleConnectionUpdateDone done_cb;
  void* done_ctx;
} BleConnectionContext;

// The bond record as stored (packed, little-endian, 118 bytes).
typedef struct __attribute__((packed)) {
  uint8_t version;
  uint8_t padding;
  rsi_bt_event_le_security_keys_t irk;
  rsi_bt_event_encryption_enabled_t ltk;
} BleSecurityData;

typedef struct BleDevice BleDevice;

BleDevice* ble_device_alloc(BleTransmitter* transmitter);
// Wipes the bond record before its memory goes.
void ble_device_free(BleDevice* device);
// From Idle: starts advertising; true when the state is now Advertising.
bool ble_device_start(BleDevice* device);
// True when stopped now (Idle); false while connected: the disconnection
// was asked (Stopping) or refused (Error), and the disconnect event ends it.
bool ble_device_stop(BleDevice* device);
BleDeviceState ble_device_get_state(BleDevice* device);
// Cuts a name over BLE_DEVICE_NAME_MAX characters (and any name whose
// advertising data would pass the NWP's 200 bytes) with "...".
void ble_device_set_name(BleDevice* device, const char* name);
const char* ble_device_get_name(BleDevice* device);
// The ATT MTU the client negotiated, clamped to [23, 240].
void ble_device_set_mtu(BleDevice* device, uint16_t mtu);
uint16_t ble_device_get_mtu(BleDevice* device);
bool ble_device_register_service(BleDevice* device, BleServiceObject* service);
BleServiceRegistry* ble_device_registry(BleDevice* device);

bool ble_device_connection_open(BleDevice* device, BleDeviceAddressType type, const uint8_t peer_addr[6]);
bool ble_device_connection_close(BleDevice* device);
// Starts tuning the connection once (a second call while it runs does
// nothing); `done_cb` runs when it has finished or given up.
void ble_device_connection_update(BleDevice* device, OmekEventLoop* event_loop, BleConnectionUpdateDone done_cb,
                                  void* done_ctx);
// The PHY-update and data-length events of the connection.
void ble_device_connection_phy_updated(BleDevice* device, uint8_t tx_phy, uint8_t rx_phy);
void ble_device_connection_length_updated(BleDevice* device, const BleConnectionDataLength* lengths);
bool ble_device_disconnect(BleDevice* device);
bool ble_device_is_connected(BleDevice* device);
// The connection (worker thread), or null.
BleConnectionContext* ble_device_get_connection_context(BleDevice* device);
// The peer's address text, all zero when not connected.
void ble_device_peer_address_text(BleDevice* device, char text[BLE_DEVICE_ADDRESS_TEXT_SIZE]);

bool ble_device_is_paired(BleDevice* device);
// Forgets the bond: advertising opens, privacy is off, the key is deleted.
// The result is the deletion's.
bool ble_device_forget_paired(BleDevice* device);
const BleSecurityData* ble_device_get_security_data(BleDevice* device);
void ble_device_response_pairing_capabilities(BleDevice* device);
void ble_device_request_pairing(BleDevice* device);
// The answer to the peer's LTK request; true when it went out.
bool ble_device_send_encryption_response(BleDevice* device);
void ble_device_handle_encryption_start(BleDevice* device, const rsi_bt_event_encryption_enabled_t* data);
// Stores the peer's keys, enables privacy and saves the record; true when
// the record was saved.
bool ble_device_handle_security_keys(BleDevice* device, const rsi_bt_event_le_security_keys_t* keys);

// BLE service thread: `data` to the client in chunks of the connection's
// payload size.
void ble_device_send_data(BleDevice* device, uint16_t handle, uint32_t data_size, const uint8_t* data,
                          uint8_t cccd_value);
bool ble_device_process_write_request(BleDevice* device, const uint8_t remote_addr[6], uint16_t handle,
                                      uint32_t data_size, const uint8_t* data);
// BLE service thread: the host acknowledged the client's value at `handle`.
void ble_device_receive_confirm(BleDevice* device, uint16_t handle, uint8_t cccd_value);
bool ble_device_process_read_request(BleDevice* device, const uint8_t addr[6], uint8_t type, uint16_t handle,
                                     uint16_t offset);

#ifdef __cplusplus
}
#endif
