// The network processor (NWP) as the firmware reaches it: our own stand-in
// for the vendor SDK's calls (Wi-Fi station and network manager, raw data
// frames, crypto engine, common flash, information), backed by the board's
// NWP model (nwp_sim.h).
//
// Contexts: every call is made from a firmware thread, never from an
// interrupt; a call may block its caller for the modelled time of the
// command (a join, a scan result fetch). Events (scan completion, module
// state reports, received frames) are delivered on the SDK's own event
// thread, "NwpEvents", created by sl_wifi_init(); callbacks run there one at
// a time and may block briefly (posting to a queue with a time-out).
// Buffers passed in belong to the caller and are not kept after the call
// returns; pointers handed to a callback are valid only during it.
//
// Every length is checked: a call with a size that does not fit answers
// SL_STATUS_INVALID_PARAMETER (or the specific status below) and touches
// nothing outside the caller's buffers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- status
typedef uint32_t sl_status_t;

#define SL_STATUS_OK 0x0000u
#define SL_STATUS_FAIL 0x0001u
#define SL_STATUS_BUSY 0x0004u                  // another command of this kind runs
#define SL_STATUS_IN_PROGRESS 0x0005u           // started; the result comes by callback
#define SL_STATUS_TIMEOUT 0x0007u
#define SL_STATUS_NOT_FOUND 0x000Cu
#define SL_STATUS_NOT_SUPPORTED 0x000Fu
#define SL_STATUS_NOT_INITIALIZED 0x0011u       // the NWP has not started (sl_wifi_init)
#define SL_STATUS_INVALID_PARAMETER 0x0021u     // a length, range or argument is wrong
#define SL_STATUS_NULL_POINTER 0x0022u
#define SL_STATUS_WOULD_OVERFLOW 0x0031u        // the output does not fit the capacity given
#define SL_STATUS_TRANSMIT_BUSY 0x0043u         // a frame refused (not queued)
#define SL_STATUS_NOT_CONNECTED 0x0046u         // the station is not associated

// NWP statuses (0x10000 + the NWP's own code).
#define SL_STATUS_SI91X_SCAN_NOT_POSSIBLE 0x10002u
#define SL_STATUS_SI91X_NO_AP_FOUND 0x10003u
#define SL_STATUS_SI91X_INVALID_PSK 0x10008u     // authentication refused by the access point
#define SL_STATUS_SI91X_JOIN_FAILURE 0x10028u    // association or handshake failed
#define SL_STATUS_SI91X_FLASH_ERROR 0x10061u     // the common flash refused the command
#define SL_STATUS_SI91X_TRNG_BUSY 0xB62u         // the random generator cannot deliver yet: retry
#define SL_STATUS_SI91X_WRAP_UNAVAILABLE 0x1CCA1u  // no device-unique wrapping key

// --------------------------------------------------------------- common types
typedef struct {
  uint8_t octet[6];
} sl_mac_address_t;

typedef struct {
  uint8_t value[32];
  uint8_t length;  // 0..32
} sl_wifi_ssid_t;

// Wi-Fi interfaces. Both client forms name the one station.
typedef enum {
  SL_WIFI_CLIENT_INTERFACE = 1,
  SL_WIFI_CLIENT_2_4GHZ_INTERFACE = 5,
  SL_WIFI_AP_INTERFACE = 2,
} sl_wifi_interface_t;

typedef enum {
  SL_NET_WIFI_CLIENT_1_INTERFACE = 1,
  SL_NET_WIFI_AP_1_INTERFACE = 2,
} sl_net_interface_t;

typedef enum { SL_NET_PROFILE_ID_0 = 0, SL_NET_PROFILE_ID_MAX = 4 } sl_net_profile_id_t;

typedef enum {
  SL_WIFI_OPEN = 0,
  SL_WIFI_WPA = 1,
  SL_WIFI_WPA2 = 2,
  SL_WIFI_WEP = 3,
  SL_WIFI_WPA_ENTERPRISE = 4,
  SL_WIFI_WPA2_ENTERPRISE = 5,
  SL_WIFI_WPA_WPA2_MIXED = 6,
  SL_WIFI_WPA3 = 7,
  SL_WIFI_WPA3_TRANSITION = 8,
  SL_WIFI_WPA3_ENTERPRISE = 9,
  SL_WIFI_WPA3_TRANSITION_ENTERPRISE = 10,
} sl_wifi_security_t;

typedef enum { SL_WIFI_BAND_MODE_2_4GHZ = 1 } sl_wifi_band_mode_t;
typedef enum { SL_WIFI_REGION_WORLD_DOMAIN = 0 } sl_wifi_region_code_t;

// ------------------------------------------------------------ device start
typedef struct {
  uint16_t oper_mode;  // 0 client
  uint16_t coex_mode;
  uint32_t feature_bit_map;
  uint32_t tcp_ip_feature_bit_map;
  uint32_t custom_feature_bit_map;
  uint32_t ext_custom_feature_bit_map;
  uint32_t bt_feature_bit_map;
  uint32_t ext_tcp_ip_feature_bit_map;
  uint32_t ble_feature_bit_map;
  uint32_t ble_ext_feature_bit_map;
  uint32_t config_feature_bit_map;
} sl_wifi_boot_configuration_t;

typedef struct {
  uint8_t tx_ratio_in_buffer_pool;
  uint8_t rx_ratio_in_buffer_pool;
  uint8_t global_ratio_in_buffer_pool;
} sl_wifi_buffer_pool_t;

typedef struct {
  uint8_t boot_option;
  const sl_mac_address_t* mac_address;  // NULL: the NWP's own
  sl_wifi_band_mode_t band;
  sl_wifi_region_code_t region_code;
  sl_wifi_boot_configuration_t boot_config;
  sl_wifi_buffer_pool_t ta_pool;
  uint8_t efuse_data_type;
  uint8_t nwp_fw_image_number;
} sl_wifi_device_configuration_t;

// What the NWP does by itself when it loses its access point.
typedef struct {
  uint32_t max_retry_attempts;  // rejoin attempts; 0xFFFFFFFF: for ever
  uint32_t scan_interval;       // seconds between rejoin attempts
  uint32_t beacon_missed_count; // missed beacons (about 102 ms each) before the link counts as lost
  uint32_t first_time_retry_enable;
} sl_wifi_advanced_client_configuration_t;

typedef uint32_t sl_wifi_event_t;
typedef sl_status_t (*sl_wifi_event_handler_t)(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);
typedef sl_status_t (*sl_net_event_handler_t)(uint32_t event, sl_status_t status, void* data, uint32_t data_length);

// The SDK's default event handler, to pass to sl_wifi_init.
sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);

// Starts the network manager on `interface` (only the client): runs the
// system's hook sl_net_wifi_client_init() and returns its status.
sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* context,
                        sl_net_event_handler_t event_handler);
// Boots the NWP with `configuration` (client mode only: another oper_mode is
// NOT_SUPPORTED) and starts the SDK's event thread. OK; the NWP start-up
// failure knob answers SL_STATUS_TIMEOUT (the NWP never said it was ready).
// A second call while running is OK and changes nothing.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void* context,
                         sl_wifi_event_handler_t event_handler);
sl_status_t sl_wifi_set_advanced_client_configuration(sl_wifi_interface_t interface,
                                                      const sl_wifi_advanced_client_configuration_t* configuration);

// ------------------------------------------------------------------ events
typedef enum {
  SL_WIFI_SCAN_RESULT_EVENTS = 0,
  SL_WIFI_STATS_RESPONSE_EVENTS = 1,
} sl_wifi_event_group_t;

#define SL_WIFI_SCAN_RESULT_EVENT 0u
#define SL_WIFI_STATS_MODULE_STATE_EVENT 0x0Au
// Set in an event whose command failed; the data then starts with the
// 32-bit sl_status_t of the failure.
#define SL_WIFI_EVENT_FAIL_INDICATION (1u << 31)

// Data of SL_WIFI_STATS_MODULE_STATE_EVENT.
typedef struct {
  uint32_t timestamp;    // ms since the NWP started
  uint8_t state_code;    // class in the high nibble: 0x80 associated, 0x90 connection problem
  uint8_t reason_code;   // low 7 bits: 1 or 16 no response from the AP, 2 or 8 authentication,
                         // 3 AP not found, 6 deassociation requested by the station
  uint8_t channel;
  uint8_t rssi;          // magnitude of the dBm value
  uint8_t bssid[6];
} sl_wifi_module_state_stats_t;

typedef sl_status_t (*sl_wifi_callback_function_t)(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);

// Registers the callback of a group (replacing any earlier one; NULL
// removes it). `secondary` must be NULL. The callback runs on the event
// thread with `arg`.
sl_status_t sli_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function,
                                  sl_wifi_callback_function_t secondary, void* arg);

// -------------------------------------------------------------------- scan
typedef enum {
  SL_WIFI_SCAN_TYPE_ACTIVE = 0,
  SL_WIFI_SCAN_TYPE_EXTENDED = 1,
} sl_wifi_scan_type_t;

typedef struct {
  sl_wifi_scan_type_t type;
  uint32_t flags;
  uint32_t periodic_scan_interval;  // 0: one scan
  uint16_t channel_bitmap_2g4;      // bit n-1: channel n
  uint32_t channel_bitmap_5g[8];
  uint8_t lp_mode;
} sl_wifi_scan_configuration_t;

// All 2.4 GHz channels, all 5 GHz bitmaps set, no periodic scan, low power off.
extern const sl_wifi_scan_configuration_t default_wifi_scan_configuration;

typedef struct {
  uint8_t rf_channel;
  uint8_t security_mode;  // sl_wifi_security_t
  uint8_t rssi;           // magnitude of the dBm value (45 is -45 dBm)
  uint8_t network_type;   // 1 infrastructure
  uint8_t ssid[34];       // NUL-terminated
  uint8_t bssid[6];
  uint8_t reserved[2];
} sl_wifi_extended_scan_result_t;

typedef struct {
  sl_wifi_extended_scan_result_t* scan_results;  // array_length entries
  uint16_t array_length;
  uint16_t* result_count;                        // out: entries filled
  const uint8_t* channel_filter;                 // filters: NULL for none
  const uint8_t* security_mode_filter;
  const uint8_t* rssi_filter;
  const uint8_t* network_type_filter;
} sl_wifi_extended_scan_result_parameters_t;

// Starts a scan of the air (`optional_ssid` NULL: every network). Answers
// SL_STATUS_IN_PROGRESS; the scan callback follows once, when the scan ends,
// and the results are then kept for sl_wifi_get_stored_scan_results. BUSY
// while a scan runs.
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration);
// Copies up to `array_length` of the stored results, strongest first.
// INVALID_PARAMETER for a NULL array or count, or array_length 0.
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters);
// Forgets the stored results.
sl_status_t sli_wifi_flush_scan_results_database(void);

// -------------------------------------------------- profiles and joining
typedef struct {
  uint16_t channel;  // 0: any
  uint8_t band;
  uint8_t bandwidth;
} sl_wifi_channel_t;

typedef enum {
  SL_NET_NO_CREDENTIAL_ID = 0,
  SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID = 1,
  SL_NET_CREDENTIAL_ID_MAX = 8,
} sl_net_credential_id_t;

typedef enum { SL_NET_WIFI_PSK = 1 } sl_net_credential_type_t;

typedef struct {
  sl_wifi_ssid_t ssid;
  sl_wifi_channel_t channel;
  sl_mac_address_t bssid;  // all zero: any
  uint8_t bss_type;        // 0 infrastructure
  sl_wifi_security_t security;
  uint8_t encryption;      // 0 default
  uint32_t client_options;
  sl_net_credential_id_t credential_id;
} sl_wifi_client_configuration_t;

typedef struct {
  uint8_t mode;  // 0 none (no IP configuration in the NWP)
  uint8_t reserved[15];
} sl_net_ip_configuration_t;

typedef struct {
  sl_wifi_client_configuration_t config;
  sl_net_ip_configuration_t ip;
} sl_net_wifi_client_profile_t;

// Profiles of the client interface, ids 0..SL_NET_PROFILE_ID_MAX-1.
sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               const sl_net_wifi_client_profile_t* profile);
// NOT_FOUND when the profile was never set.
sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               sl_net_wifi_client_profile_t* profile);
// Stores a passphrase of 1..64 bytes under `id` (INVALID_PARAMETER otherwise).
sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type, const void* credential,
                                  uint32_t credential_length);

// Brings the client up with a stored profile: runs the system's hook
// sl_net_wifi_client_up() and returns its status.
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
// Runs the system's hook sl_net_wifi_client_down() and returns its status.
sl_status_t sl_net_down(sl_net_interface_t interface);

// Joins the access point named by `configuration` (the credential comes
// from its credential id). Blocks the caller for the modelled join time, at
// most `timeout_ms`. OK once associated (an association report 0x80 follows
// on the event thread); NO_AP_FOUND, INVALID_PSK (wrong passphrase or
// security), JOIN_FAILURE (the join-failure knob), TIMEOUT (the join takes
// longer than `timeout_ms`), NOT_INITIALIZED.
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface, const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms);
// Leaves the network and stops any rejoining. OK also when not associated.
// A deassociation report 0x90 reason 6 follows when it was associated.
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface);

typedef struct {
  uint8_t wlan_state;      // 1 associated
  uint8_t channel_number;
  uint8_t ssid[34];
  sl_mac_address_t mac_address;
  uint8_t bssid[6];
  uint8_t security;        // sl_wifi_security_t
} sl_wifi_interface_info_t;

// The current association. NOT_CONNECTED when not associated.
sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t interface, sl_wifi_interface_info_t* info);
// RSSI of the association in dBm. NOT_CONNECTED when not associated.
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi);
// The station's MAC address.
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);

// ------------------------------------------------------------ data frames
// A received frame as the SDK hands it over: a 16-byte descriptor whose
// first two bytes (little-endian) hold the frame length, then the frame.
typedef struct {
  uint8_t descriptor[16];
  uint8_t data[1536];
} sl_wifi_buffer_t;

// Smallest and largest Ethernet frame the NWP moves (no FCS).
#define SL_WIFI_FRAME_MIN 14u
#define SL_WIFI_FRAME_MAX 1514u

// Hands one whole Ethernet frame to the radio. OK when taken; NOT_CONNECTED
// while not associated; INVALID_PARAMETER for a length outside
// SL_WIFI_FRAME_MIN..SL_WIFI_FRAME_MAX; TRANSMIT_BUSY when the NWP refuses
// it (never queued for later).
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data, uint16_t data_length);
// The bytes of a receive buffer from `offset` (0: the descriptor);
// `data_length` (may be NULL) receives how many follow.
uint8_t* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length);

// Hooks the system supplies (weak defaults here). They run inside
// sl_net_init/sl_net_up/sl_net_down in the caller's thread, and the receive
// hook on the event thread once per received frame (the buffer is released
// when it returns).
sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration, void* context,
                                    sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration, void* context,
                                sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface);
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface, sl_wifi_buffer_t* buffer);

// ------------------------------------------------------------------ crypto
// Key configuration shared by AES and ECDSA.
#define SL_SI91X_TRANSPARENT_KEY 0u
#define SL_SI91X_WRAPPED_KEY 1u
#define SL_SI91X_WRAP_IV_ECB_MODE 0u
#define SL_SI91X_WRAP_IV_CBC_MODE 1u
#define SL_SI91X_WRAP_IV_SIZE 16u
// The wrapped form of any key of at most 32 bytes is 32 bytes.
#define SL_SI91X_WRAPPED_KEY_SIZE 32u

typedef enum { SL_SI91X_AES_CBC = 1, SL_SI91X_AES_ECB = 2, SL_SI91X_AES_CTR = 3 } sl_si91x_aes_mode_t;
typedef enum { SL_SI91X_AES_ENCRYPT = 0, SL_SI91X_AES_DECRYPT = 1 } sl_si91x_aes_type_t;
// Longest AES message, in bytes (a multiple of 16).
#define SL_SI91X_AES_MAX_MESSAGE 1400u

typedef struct {
  uint32_t key_type;      // SL_SI91X_TRANSPARENT_KEY or SL_SI91X_WRAPPED_KEY
  uint32_t key_size;      // 16, 24 or 32 (the plain key's size, also for a wrapped key)
  uint32_t wrap_iv_mode;  // SL_SI91X_WRAP_IV_CBC_MODE
  uint8_t wrap_iv[SL_SI91X_WRAP_IV_SIZE];
  uint8_t key[32];        // the plain key, or its 32-byte wrapped form
} sl_si91x_key_config_t;

typedef struct {
  uint32_t aes_mode;         // sl_si91x_aes_mode_t
  uint32_t encrypt_decrypt;  // sl_si91x_aes_type_t
  const uint8_t* msg;
  uint16_t msg_length;  // a multiple of 16, at most SL_SI91X_AES_MAX_MESSAGE
  const uint8_t* iv;    // 16 bytes; required except in ECB
  sl_si91x_key_config_t key_config;
} sl_si91x_aes_config_t;

// Encrypts or decrypts msg_length bytes into `output` (msg_length bytes).
// INVALID_PARAMETER for a wrong mode, length, key size or a missing IV.
sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output);

typedef enum { SL_SI91X_ECDSA_GENERATE_SIGNATURE = 0 } sl_si91x_ecdsa_operation_t;
#define SL_SI91X_ECC_SECP256R1 7u
#define SL_SI91X_ECC_SECP224R1 14u
#define SL_SI91X_SHA_256 1u
#define SL_SI91X_SHA_384 2u
#define SL_SI91X_SHA_512 3u

typedef struct {
  uint32_t operation;        // sl_si91x_ecdsa_operation_t
  uint32_t curve_id;         // SL_SI91X_ECC_SECP256R1 or SL_SI91X_ECC_SECP224R1
  uint32_t sha_mode;         // SL_SI91X_SHA_*
  const uint8_t* msg;
  uint32_t msg_length;       // at most 65535
  const uint8_t* private_key;
  uint32_t private_key_length;  // the curve's size (28 or 32), or 32 for a wrapped key
  uint32_t key_type;         // SL_SI91X_TRANSPARENT_KEY or SL_SI91X_WRAPPED_KEY
  uint32_t wrap_iv_mode;
  uint8_t wrap_iv[SL_SI91X_WRAP_IV_SIZE];
} sl_si91x_ecdsa_config_t;

// Hashes msg with the selected SHA and signs it. `*signature_length` is the
// capacity of `signature` on entry and the length of the DER ECDSA-Sig-Value
// (RFC 3279; at most 72 bytes for P-256) on return. WOULD_OVERFLOW when it
// does not fit (nothing written); INVALID_PARAMETER for a wrong curve, SHA,
// key length or a private key outside the curve's range.
sl_status_t sl_si91x_ecdsa(const sl_si91x_ecdsa_config_t* config, uint8_t* signature, uint32_t* signature_length);

#define SL_SI91X_WRAP_MAX_KEY 1400u
typedef struct {
  uint32_t key_type;      // SL_SI91X_TRANSPARENT_KEY
  uint32_t key_size;      // bytes of key_buffer; for a padded (HMAC) key, the wrapped size on return
  uint32_t padding;       // 1: HMAC key of any length, padded to 16-byte blocks
  uint32_t hmac_sha_mode; // 1 SHA-1, 2 SHA-256, 3 SHA-384, 4 SHA-512 (with padding)
  uint32_t wrap_iv_mode;  // SL_SI91X_WRAP_IV_CBC_MODE
  uint8_t wrap_iv[SL_SI91X_WRAP_IV_SIZE];
  uint8_t key_buffer[SL_SI91X_WRAP_MAX_KEY];
} sl_si91x_wrap_config_t;

// Wraps a plain key under this device's secret: a key of at most 32 bytes
// without padding becomes SL_SI91X_WRAPPED_KEY_SIZE bytes; with padding the
// key is padded to 16-byte blocks and key_size receives the wrapped size.
// `output_size` is the capacity of `output`: WOULD_OVERFLOW when the wrapped
// key does not fit. WRAP_UNAVAILABLE when the device has no wrapping key.
sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output, uint32_t output_size);

// The true random generator: check its entropy source, program its key,
// then read. get_random_num answers SL_STATUS_SI91X_TRNG_BUSY while it
// cannot deliver (retry), writes exactly `length` bytes (1..1024) otherwise.
sl_status_t sl_si91x_trng_entropy(void);
sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length_words);
sl_status_t sl_si91x_trng_get_random_num(uint32_t* random_number, uint16_t length);

// ------------------------------------------------------------ common flash
// The key-storage area of the NWP's common flash: addresses 0..0x4FFF. NOR
// flash: a write can only clear bits (the result is old AND new), an erase
// sets the range to 0xFF. A range outside the area, a zero length or a NULL
// buffer is INVALID_PARAMETER; a refused command SL_STATUS_SI91X_FLASH_ERROR.
#define SL_SI91X_COMMON_FLASH_SIZE 0x5000u
sl_status_t sl_si91x_command_to_read_common_flash(uint32_t read_address, size_t length, uint8_t* output_buffer);
// `flash_sector_erase_enable` 0 writes `write_data`, 1 erases the range
// (write_data may then be NULL).
sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address, const uint8_t* write_data,
                                                   uint32_t write_data_length, uint8_t flash_sector_erase_enable);

// ------------------------------------------------------------ information
typedef struct {
  uint8_t chip_id;
  uint8_t rom_id;
  uint8_t major;
  uint8_t minor;
  uint8_t security_version;
  uint8_t patch_num;
  uint8_t customer_id;
  uint16_t build_num;
} sl_wifi_firmware_version_t;

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);
// The BLE address, 6 bytes, least significant byte first.
int32_t rsi_bt_get_local_device_address(uint8_t* address);

// The application core's master boot record: SL_SI91X_MBR_SIZE bytes at
// flash address SL_SI91X_MBR_ADDRESS, read-only.
#define SL_SI91X_MBR_ADDRESS 0x081F0000u
#define SL_SI91X_MBR_SIZE 0x200u
const volatile uint8_t* sl_si91x_mbr(void);

#ifdef __cplusplus
}
#endif
