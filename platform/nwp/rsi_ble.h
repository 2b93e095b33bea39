// The NWP's Bluetooth LE side as the firmware reaches it: our own stand-in
// for the vendor SDK's GAP (identity, one advertising set, accept list,
// resolving list and privacy), GATT server (services and attributes,
// application-served attributes, read/write responses, notifications and
// indications) and SMP (Just Works pairing, encryption with a stored LTK)
// calls, backed by the BLE half of the NWP model (nwp_ble_sim.h).
//
// Contexts: calls come from firmware threads, never from an interrupt.
// Events are delivered on the SDK's event thread "NwpEvents"; a callback's
// pointers are valid only during the call. All calls return 0 on success
// or a negative RSI_BLE_ERROR_* status. Records are packed little-endian;
// addresses are six bytes, least significant byte first.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- status
#define RSI_BLE_ERROR_INVALID_PARAMETER (-2)  // a length, range or handle is wrong
#define RSI_BLE_ERROR_NOT_CONNECTED (-4)      // no peer of that address is connected
#define RSI_BLE_ERROR_BUSY (-5)               // a request of this kind is outstanding
#define RSI_BLE_ERROR_NOT_SUPPORTED (-6)      // not in this state (advertising data while advertising...)
#define RSI_BLE_ERROR_TABLE_FULL (-7)         // the attribute table or a list is full
#define RSI_BLE_ERROR_BUFFER_FULL (-31)       // notification buffers full: wait for the more-data event
#define RSI_BLE_ERROR_INDICATION_PENDING (-39)  // an indication awaits its confirmation

#define RSI_BLE_MAX_ADV_DATA 200u     // bytes of advertising data per set
#define RSI_BLE_MAX_ATT_VALUE 240u    // bytes of an attribute value
#define RSI_BLE_MAX_MTU 240u          // the NWP's ATT MTU limit
#define RSI_BLE_DEFAULT_MTU 23u

#pragma pack(push, 1)

// -------------------------------------------------------------- GATT server
typedef struct {
  uint8_t size;  // 2 or 16
  uint8_t reserved[3];
  union {
    uint16_t val16;
    struct {
      uint32_t data1;
      uint16_t data2;
      uint16_t data3;
      uint8_t data4[8];
    } val128;
  } val;
} uuid_t;

typedef struct {
  void* serv_handler;    // the NWP's handle of the service
  uint16_t start_handle; // the service declaration's attribute handle
} rsi_ble_resp_add_serv_t;

typedef struct {
  void* serv_handler;
  uint16_t handle;
  uint16_t config_bitmap;  // 0x01: served by the application (reads and writes become events)
  uuid_t att_uuid;
  uint8_t property;
  uint16_t data_len;       // at most RSI_BLE_MAX_ATT_VALUE
  uint8_t data[RSI_BLE_MAX_ATT_VALUE];
} rsi_ble_req_add_att_t;

// --------------------------------------------------------------- events
typedef struct {  // 30 bytes
  uint8_t dev_addr_type;
  uint8_t dev_addr[6];                 // offset 1
  uint8_t local_resolvlable_addr[6];   // 7
  uint8_t peer_resolvlable_addr[6];    // 13
  uint8_t role;                        // 19
  uint16_t conn_interval;              // 20
  uint16_t conn_latency;               // 22
  uint16_t supervision_timeout;        // 24
  uint8_t master_clock_accuracy;       // 26
  uint8_t reserved;                    // 27
  uint16_t status;                     // 28
} rsi_ble_event_enhance_conn_status_t;

typedef struct {  // 7 bytes
  uint8_t dev_addr[6];
  uint8_t dev_type;
} rsi_ble_event_disconnect_t;

typedef struct {  // 8 bytes
  uint8_t dev_addr[6];
  uint8_t TxPhy;
  uint8_t RxPhy;
} rsi_ble_event_phy_update_t;

typedef struct {  // 12 bytes
  uint8_t dev_addr[6];
  uint16_t conn_interval;
  uint16_t conn_latency;
  uint16_t timeout;
} rsi_ble_event_conn_update_t;

typedef struct {  // 14 bytes
  uint8_t dev_addr[6];
  uint16_t MaxTxOctets;
  uint16_t MaxTxTime;
  uint16_t MaxRxOctets;
  uint16_t MaxRxTime;
} rsi_ble_event_data_length_update_t;

typedef struct {  // 14 bytes
  uint8_t dev_addr[6];
  uint8_t remote_features[8];
} rsi_ble_event_remote_features_t;

typedef struct {  // 12 bytes
  uint8_t dev_addr[6];
  uint16_t handle;  // 6
  uint8_t type;     // 8: 0 read, 1 read blob
  uint8_t reserved;
  uint16_t offset;  // 10
} rsi_ble_read_req_t;

#define RSI_BLE_WRITE_CMD 1u
#define RSI_BLE_WRITE_REQUEST 2u
typedef struct {  // 251 bytes
  uint8_t dev_addr[6];
  uint8_t reserved;
  uint8_t pkt_type;     // 7: RSI_BLE_WRITE_CMD or RSI_BLE_WRITE_REQUEST
  uint8_t handle[2];    // 8, little-endian
  uint8_t length;       // 10
  uint8_t att_value[RSI_BLE_MAX_ATT_VALUE];  // 11
} rsi_ble_event_write_t;

typedef struct {  // 8 bytes
  uint8_t dev_addr[6];
  uint16_t mtu_size;
} rsi_ble_event_mtu_t;

typedef struct {  // 12 bytes: the peer's pairing request
  uint8_t dev_addr[6];
  uint8_t io_cap;
  uint8_t oob_data;
  uint8_t auth_req;
  uint8_t min_req_key_size;
  uint8_t ini_key_distri;
  uint8_t resp_key_distri;
} rsi_bt_event_smp_resp_t;

typedef struct {  // 36 bytes
  uint8_t dev_addr[6];
  uint8_t enabled;
  uint8_t sc_enable;
  uint16_t localediv;
  uint8_t localrand[8];
  uint8_t localltk[16];
  uint8_t dev_addr_type;
  uint8_t reserved;
} rsi_bt_event_encryption_enabled_t;

typedef struct {  // 18 bytes
  uint8_t dev_addr[6];
  uint16_t localediv;
  uint8_t localrand[8];
  uint8_t dev_addr_type;
  uint8_t reserved;
} rsi_bt_event_le_ltk_request_t;

typedef struct {  // 80 bytes
  uint8_t dev_addr[6];
  uint8_t local_irk[16];
  uint8_t remote_irk[16];
  uint16_t remote_ediv;
  uint8_t remote_rand[16];
  uint8_t remote_ltk[16];
  uint8_t Identity_addr_type;
  uint8_t Identity_addr[6];
  uint8_t dev_addr_type;
} rsi_bt_event_le_security_keys_t;

typedef struct {  // 6 bytes
  uint8_t dev_addr[6];
} rsi_bt_event_smp_failed_t;

typedef struct {
  uint8_t dev_addr[6];
} rsi_ble_set_att_resp_t;

typedef struct {
  uint8_t dev_addr[6];
  uint8_t avilable_buf_count;
} rsi_ble_event_le_dev_buf_ind_t;

// Extended advertising parameters of one set.
typedef struct {
  uint8_t adv_handle;          // 0: the one set
  uint16_t adv_event_prop;     // bit 0 connectable
  uint32_t primary_adv_intterval_min;  // 0.625 ms units
  uint32_t primary_adv_intterval_max;
  uint8_t primary_adv_chnl_map;        // 1..7
  uint8_t own_addr_type;               // 0 public, 1 random, 2 RPA (public fallback), 3 RPA (random fallback)
  uint8_t peer_addr_type;
  uint8_t peer_dev_addr[6];
  uint8_t adv_filter_policy;           // 0 any; 3 scan and connect only from the accept list
  int8_t adv_tx_power;                 // 127: no preference
  uint8_t primary_adv_phy;
  uint8_t sec_adv_max_skip;
  uint8_t sec_adv_phy;
  uint8_t adv_sid;
  uint8_t scan_req_notify_enable;
} rsi_ble_ae_adv_params_t;

#pragma pack(pop)

// ------------------------------------------------------------ callbacks
typedef void (*rsi_ble_on_enhance_conn_status_event_t)(rsi_ble_event_enhance_conn_status_t*);
typedef void (*rsi_ble_on_disconnect_event_t)(rsi_ble_event_disconnect_t*, uint16_t reason);
typedef void (*rsi_ble_on_phy_update_complete_t)(rsi_ble_event_phy_update_t*);
typedef void (*rsi_ble_on_conn_update_complete_t)(rsi_ble_event_conn_update_t*, uint16_t status);
typedef void (*rsi_ble_on_data_length_update_t)(rsi_ble_event_data_length_update_t*);
typedef void (*rsi_ble_on_remote_features_t)(rsi_ble_event_remote_features_t*);
typedef void (*rsi_ble_on_le_more_data_req_t)(rsi_ble_event_le_dev_buf_ind_t*);
typedef void (*rsi_ble_on_read_req_event_t)(uint16_t event_id, rsi_ble_read_req_t*);
typedef void (*rsi_ble_on_gatt_write_event_t)(uint16_t event_id, rsi_ble_event_write_t*);
typedef void (*rsi_ble_on_mtu_event_t)(rsi_ble_event_mtu_t*);
typedef void (*rsi_ble_on_event_indication_confirmation_t)(uint16_t status, rsi_ble_set_att_resp_t*);
typedef void (*rsi_bt_on_smp_response_t)(rsi_bt_event_smp_resp_t*);
typedef void (*rsi_bt_on_encrypt_started_t)(uint16_t status, rsi_bt_event_encryption_enabled_t*);
typedef void (*rsi_bt_on_le_ltk_req_event_t)(rsi_bt_event_le_ltk_request_t*);
typedef void (*rsi_bt_on_le_security_keys_t)(rsi_bt_event_le_security_keys_t*);
typedef void (*rsi_bt_on_smp_failed_t)(uint16_t status, rsi_bt_event_smp_failed_t*);
// Callbacks the model never raises (scanning, central-role GATT client,
// passkeys) take an opaque record.
typedef void (*rsi_ble_on_unused_event_t)(void*);

// Registration (any firmware thread; replaces earlier registrations; a
// null slot is not called).
void rsi_ble_gap_register_callbacks(rsi_ble_on_unused_event_t adv_report, rsi_ble_on_unused_event_t conn_status,
                                    rsi_ble_on_disconnect_event_t disconnect, rsi_ble_on_unused_event_t le_ping_timeout,
                                    rsi_ble_on_phy_update_complete_t phy_update,
                                    rsi_ble_on_data_length_update_t data_length_update,
                                    rsi_ble_on_enhance_conn_status_event_t enhance_conn_status,
                                    rsi_ble_on_unused_event_t directed_adv_report,
                                    rsi_ble_on_conn_update_complete_t conn_update_complete,
                                    rsi_ble_on_unused_event_t remote_conn_params_request);
void rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t remote_features,
                                             rsi_ble_on_le_more_data_req_t more_data_request);
void rsi_ble_gatt_register_callbacks(rsi_ble_on_read_req_event_t read_req, rsi_ble_on_gatt_write_event_t write,
                                     rsi_ble_on_mtu_event_t mtu,
                                     rsi_ble_on_event_indication_confirmation_t indicate_confirmation,
                                     rsi_ble_on_unused_event_t client_events);
void rsi_ble_smp_register_callbacks(rsi_ble_on_unused_event_t smp_request, rsi_bt_on_smp_response_t smp_response,
                                    rsi_ble_on_unused_event_t passkey, rsi_bt_on_smp_failed_t smp_failed,
                                    rsi_bt_on_encrypt_started_t encrypt_started,
                                    rsi_ble_on_unused_event_t passkey_display, rsi_ble_on_unused_event_t sc_passkey,
                                    rsi_bt_on_le_ltk_req_event_t le_ltk_req,
                                    rsi_bt_on_le_security_keys_t le_security_keys,
                                    rsi_ble_on_unused_event_t cli_smp_response, rsi_ble_on_unused_event_t sc_method);

// ------------------------------------------------------------------- GAP
int32_t rsi_ble_set_random_address_with_value(const uint8_t* address);
int32_t rsi_ble_clear_acceptlist(void);
// At most 8 entries; TABLE_FULL beyond.
int32_t rsi_ble_addto_acceptlist(const uint8_t* address, uint8_t address_type);
// `selected_tx_power` (may be null) receives the power chosen, in dBm.
int32_t rsi_ble_set_ae_params(const rsi_ble_ae_adv_params_t* params, int8_t* selected_tx_power);
// Set 0 only; at most RSI_BLE_MAX_ADV_DATA bytes.
int32_t rsi_ble_set_ae_data(uint8_t adv_handle, const uint8_t* data, uint16_t length);
int32_t rsi_ble_start_ae_advertising(uint8_t enable, uint8_t adv_handle);
int32_t rsi_ble_disconnect(const uint8_t* address);
int32_t rsi_ble_setphy(const uint8_t* address, uint8_t tx_phy, uint8_t rx_phy, uint16_t coded_phy);
int32_t rsi_ble_set_data_len(const uint8_t* address, uint16_t tx_octets, uint16_t tx_time);
// Notification buffers the NWP keeps for the peer (mode 1: count given).
int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* address, uint8_t mode, uint8_t count);

// Privacy.
int32_t rsi_ble_set_local_irk_value(const uint8_t* irk);
int32_t rsi_ble_get_resolving_list_size(uint8_t* size);
#define RSI_BLE_RESOLVLIST_ADD 1u
#define RSI_BLE_RESOLVLIST_CLEAR 3u
int32_t rsi_ble_resolvlist(uint8_t process, uint8_t identity_address_type, const uint8_t* identity_address,
                           const uint8_t* peer_irk, const uint8_t* local_irk);
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t timeout_s);
int32_t rsi_ble_set_privacy_mode(uint8_t identity_address_type, const uint8_t* identity_address, uint8_t mode);

// ------------------------------------------------------------------- SMP
int32_t rsi_ble_smp_pair_request(const uint8_t* address, uint8_t io_capability, uint8_t mitm);
int32_t rsi_ble_smp_pair_response(const uint8_t* address, uint8_t io_capability, uint8_t mitm);
// reply_type bit 0: a key follows (`ltk`, 16 bytes); 0: no key (the peer's
// encryption fails and it may pair).
int32_t rsi_ble_ltk_req_reply(const uint8_t* address, uint8_t reply_type, const uint8_t* ltk);

// ------------------------------------------------------------ GATT server
// A service gets the next free handle as its declaration; its attributes
// follow. TABLE_FULL when the table is full.
int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response);
// The handle must be above its service's declaration and unused.
int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* record);
// Answers the outstanding read of the peer (offset into `data` applied by
// the caller; at most MTU - 1 bytes go out).
int32_t rsi_ble_gatt_read_response(const uint8_t* address, uint8_t type, uint16_t handle, uint16_t offset,
                                   uint16_t length, const uint8_t* data);
// Answers the outstanding write request of the peer.
int32_t rsi_ble_gatt_write_response(const uint8_t* address, uint8_t type);
// Answers the outstanding write request when the peer writes to an
// indicating characteristic (the same ATT write response on the air).
int32_t rsi_ble_indicate_confirm(const uint8_t* address);
// Answers the outstanding read or write request of the peer at `handle` with
// an ATT error (`opcode` the request's, `error` one of RSI_BLE_ATT_ERR_*).
int32_t rsi_ble_att_error_response(const uint8_t* address, uint16_t handle, uint8_t opcode, uint8_t error);
#define RSI_BLE_ATT_OPCODE_READ_REQ 0x0Au
#define RSI_BLE_ATT_OPCODE_READ_BLOB_REQ 0x0Cu
#define RSI_BLE_ATT_OPCODE_WRITE_REQ 0x12u
#define RSI_BLE_ATT_ERR_INVALID_HANDLE 0x01u
#define RSI_BLE_ATT_ERR_READ_NOT_PERMITTED 0x02u
#define RSI_BLE_ATT_ERR_WRITE_NOT_PERMITTED 0x03u
#define RSI_BLE_ATT_ERR_INVALID_OFFSET 0x07u
#define RSI_BLE_ATT_ERR_INVALID_VALUE_LENGTH 0x0Du
#define RSI_BLE_ATT_ERR_INSUFFICIENT_RESOURCES 0x11u
// At most MTU - 3 bytes. BUFFER_FULL while the notification buffers are
// full (a more-data event follows when room frees); INDICATION_PENDING
// while an indication awaits its confirmation.
int32_t rsi_ble_notify_value(const uint8_t* address, uint16_t handle, uint16_t length, const uint8_t* data);
int32_t rsi_ble_indicate_value(const uint8_t* address, uint16_t handle, uint16_t length, const uint8_t* data);

static inline void rsi_uint16_to_2bytes(uint8_t* out, uint16_t value) {
  out[0] = (uint8_t)value;
  out[1] = (uint8_t)(value >> 8);
}

#ifdef __cplusplus
}
#endif
