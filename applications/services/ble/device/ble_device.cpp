/*
 * Runs the peripheral side of one BLE link: advertising, a single connection, its tuning, one bond
 * and the GATT reads, writes and values that pass over it. A device goes from Idle to Advertising
 * to Connected, and closing a connection leads back to Advertising unless a stop was asked for.
 * The bond record in memory decides how advertising is set up and how encryption requests are
 * answered, and NVM keeps its copy between runs. Tuning is a timer-driven sequence whose results
 * partly come back as events. The connection pointers and the MTU are changed under conn_lock,
 * because the sending side reads them from another thread.
 */
#include "ble_device.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "ble_receiver.h"
#include "memmgr.h"
#include "nvm.h"
#include "omek_check.h"
#include "omek_event_loop_timer.h"
#include "omek_hal_crypto.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_sync.h"
#include "sl_nwp.h"

#define TAG "BleDevice"
#define TAG_SECURITY "BleSecurity"
#define TAG_ADVERTISE "BleAdvertise"
#define TAG_CONNECTION "BleConnection"

// The record goes to NVM as raw bytes and is loaded only if its stored length equals this size, so
// a changed layout would make existing bonds unreadable.
static_assert(sizeof(BleSecurityData) == 118, "the bond record is 118 bytes");

// Advertising data: flags, the 0x308A service, the appearance, the maker's
// identifier, then the complete local name.
#define BLE_ADV_TEMPLATE_SIZE 17u
// Covers just the first two template fields, 3 bytes of flags and 4 of service UUID, so this
// prefix shows neither appearance nor name.
#define BLE_ADV_ANONYMOUS_SIZE 7u
#define BLE_ADV_CONFIG_SIZE (BLE_ADV_TEMPLATE_SIZE + BLE_DEVICE_NAME_MAX)
// The NWP keeps at most RSI_BLE_MAX_ADV_DATA bytes: the longest name that fits.
#define BLE_ADV_NAME_FIT (RSI_BLE_MAX_ADV_DATA - BLE_ADV_TEMPLATE_SIZE)

namespace {
// Each field starts with a length that counts its type byte and its data: 0x03 is one type byte
// plus two of data. The last field has length 1, an empty name, so the template is valid as it
// stands until a name is written after it.
const uint8_t adv_template[BLE_ADV_TEMPLATE_SIZE] = {
    0x02, 0x01, 0x06,                                                    // flags
    0x03, 0x02, 0x8A, 0x30,                                              // 16-bit UUIDs, incomplete
    0x03, 0x19, 0x80, 0x08,                                              // appearance 0x0880
    0x03, 0xFF, BLE_DEVICE_COMPANY_ID & 0xFF, BLE_DEVICE_COMPANY_ID >> 8,  // manufacturer
    0x01, 0x09,                                                          // complete local name
};
}  // namespace

// The lock covers the name and the bytes built from it, so advertising never starts from a
// half-written name. actual_size counts the bytes of advertise_config in use, the template
// included.
typedef struct {
  OmekMutex* lock;
  uint16_t actual_size;
  uint8_t advertise_config[BLE_ADV_CONFIG_SIZE];
  char name[BLE_DEVICE_NAME_MAX + 1];
} BleAdvertiseContext;

// Allocated as zeroed raw memory, so its atomics are constructed by hand in ble_device_alloc.
struct BleDevice {
  BleDeviceBase base;
  std::atomic<uint8_t> state;
  // Guards connection, receiver, the MTU and the peer's address against
  // the BLE service thread, which sends and confirms while the worker
  // thread may open or close the connection.
  OmekMutex* conn_lock;
  // These two change together: the payload is the MTU less 3 bytes, the ATT opcode and handle in
  // front of each value. An MTU of 23 leaves 20.
  uint16_t mtu_size;
  uint16_t max_payload_size;
  BleConnectionContext* connection;
  // Lives exactly as long as the connection; both are set and cleared in the same locked section.
  BleReceiver* receiver;
  BleServiceRegistry* registry;
  BleSecurityData* security_data;
  // A cached answer to whether the record holds a long-term key, so other threads can ask without
  // reading the record itself.
  std::atomic<bool> paired;
  BleAdvertiseContext* advertise;
  // Handed in by the creator of the device and not freed with it.
  BleTransmitter* transmitter;
  Nvm* nvm;
};

namespace {

void set_state(BleDevice* d, BleDeviceState s) { d->state = s; }
BleDeviceState state_of(BleDevice* d) { return BleDeviceState(d->state.load()); }

// A failed acquire goes to omek_check instead of being returned, so callers have no result to
// test.
void lock(OmekMutex* m) { omek_check(omek_mutex_acquire(m, OmekWaitForever) == OmekStatusOk); }

// Reads the whole buffer with no early exit, so the time taken does not depend on where a non-zero
// byte sits.
bool all_zero(const uint8_t* p, size_t n) {
  uint8_t any = 0;
  for (size_t i = 0; i < n; i++) any |= p[i];
  return any == 0;
}

// Key material goes through here before its memory is reused or freed.
void wipe(void* p, size_t n) {
  // The volatile writes must be carried out even though the memory is not read again; a plain
  // memset just before a free could be dropped by the compiler.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

// ---------------------------------------------------------------- security

bool security_pairing_present(const BleSecurityData* s) { return !all_zero(s->ltk.localltk, sizeof s->ltk.localltk); }

// Leaves a record with only its version set. Zero keys are how the rest of the code recognises the
// absence of a bond.
void security_reset(BleSecurityData* s) {
  wipe(s, sizeof *s);
  s->version = BLE_SECURITY_VERSION;
}

// Must follow every change to the long-term key in the record, or the cached flag and the record
// disagree.
void update_paired(BleDevice* d) { d->paired = security_pairing_present(d->security_data); }

// A fresh local IRK from the crypto engine's random generator.
void security_set_generated_irk() {
  // The key sits on the stack only for this call and is wiped on both ways out.
  uint8_t irk[16];
  if (omek_hal_crypto_gen_random_buf(irk, sizeof irk) != OmekHalCryptoStatusOk) {
    OMEK_LOG_W(TAG_SECURITY, "Failed to generate IRK");
    wipe(irk, sizeof irk);
    return;
  }
  int32_t status = rsi_ble_set_local_irk_value(irk);
  if (status != 0) OMEK_LOG_W(TAG_SECURITY, "Failed to set generated IRK: %08lX", (unsigned long)uint32_t(status));
  wipe(irk, sizeof irk);
}

// Tells the NWP how to recognise the bonded peer behind its changing addresses: the peer's keys
// join the resolving list, then resolution is switched on, then the privacy mode is set for that
// identity. The first failing step ends the sequence and gives false; steps already done stay in
// effect.
bool ble_security_rpa_enable(BleSecurityData* s) {
  uint8_t size = 0;
  int32_t status = rsi_ble_get_resolving_list_size(&size);
  if (status != 0) {
    OMEK_LOG_W(TAG_SECURITY, "Failed to get resolving list size: 0x%08lx", (unsigned long)uint32_t(status));
    return false;
  }
  OMEK_LOG_I(TAG_SECURITY, "Resolving list size: %d", int(size));
  status = rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_ADD, s->irk.Identity_addr_type, s->irk.Identity_addr,
                              s->irk.remote_irk, s->irk.local_irk);
  if (status != 0) {
    OMEK_LOG_W(TAG_SECURITY, "rsi_ble_resolvlist status: 0x%08lx", (unsigned long)uint32_t(status));
    return false;
  }
  status = rsi_ble_set_addr_resolution_enable(1, BLE_ADDR_RESOLUTION_TIMEOUT_S);
  if (status != 0) {
    OMEK_LOG_W(TAG_SECURITY, "line %d -> status: 0x%lx", 271, (unsigned long)uint32_t(status));
    return false;
  }
  status = rsi_ble_set_privacy_mode(s->irk.Identity_addr_type, s->irk.Identity_addr, 0);
  if (status != 0) {
    OMEK_LOG_W(TAG_SECURITY, "line %d -> status: 0x%lx", 279, (unsigned long)uint32_t(status));
    return false;
  }
  return true;
}

// Each step is tried even when the one before failed, since the aim is to clear as much as
// possible. The fresh local IRK matters because the forgotten peer still holds the old one and
// could use it to recognise this device's resolvable addresses.
void ble_security_rpa_disable() {
  int32_t status = rsi_ble_set_addr_resolution_enable(0, BLE_ADDR_RESOLUTION_TIMEOUT_S);
  if (status != 0) OMEK_LOG_W(TAG_SECURITY, "line %d -> status: 0x%lx", 294, (unsigned long)uint32_t(status));
  status = rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_CLEAR, 0, nullptr, nullptr, nullptr);
  if (status != 0) OMEK_LOG_W(TAG_SECURITY, "Unable to clear resolvlist %08lX", (unsigned long)uint32_t(status));
  security_set_generated_irk();
  OMEK_LOG_I(TAG_SECURITY, "RPA disabled");
}

void ble_security_load(BleDevice* d) {
  size_t len = 0;
  NvmPresence presence = nvm_presence(d->nvm, NvmKeyBlePairingData, &len);
  if (presence != NvmPresencePresent) {
    OMEK_LOG_W(TAG_SECURITY, presence == NvmPresenceAbsent ? "Security data missing" : "Failed to read security data");
    return;
  }
  // A record of another length is left unread, and the caller's reset record stays in force, which
  // means no bond.
  if (len != sizeof(BleSecurityData)) {
    OMEK_LOG_W(TAG_SECURITY, "Wrong entity size %d != %d", int(len), int(sizeof(BleSecurityData)));
    return;
  }
  if (!nvm_read(d->nvm, NvmKeyBlePairingData, d->security_data, sizeof(BleSecurityData))) {
    OMEK_LOG_W(TAG_SECURITY, "Failed to read security data");
    // A failed read may have filled part of the record, so it is reset rather than used.
    security_reset(d->security_data);
  }
}

// True when a bond is present.
bool ble_security_init(BleDevice* d) {
  security_reset(d->security_data);
  ble_security_load(d);
  BleSecurityData* s = d->security_data;
  // The IRK and the long-term key are judged separately: this one selects the local identity and
  // privacy, while the long-term key alone decides whether the device counts as paired.
  if (all_zero(s->irk.local_irk, sizeof s->irk.local_irk)) {
    security_set_generated_irk();
  } else {
    int32_t status = rsi_ble_set_local_irk_value(s->irk.local_irk);
    if (status != 0) OMEK_LOG_W(TAG_SECURITY, "Failed to set IRK: %08lX", (unsigned long)uint32_t(status));
    if (ble_security_rpa_enable(s)) OMEK_LOG_I(TAG_SECURITY, "RPA init done");
    else OMEK_LOG_W(TAG_SECURITY, "RPA init failed");
  }
  update_paired(d);
  return d->paired;
}

bool ble_security_save_data(BleDevice* d) {
  return nvm_write(d->nvm, NvmKeyBlePairingData, d->security_data, sizeof(BleSecurityData));
}

// A key that is not stored counts as deleted. The copy in memory is reset whatever NVM answers, so
// the device is unpaired at once and the result speaks only for the storage.
bool ble_security_delete_data(BleDevice* d) {
  size_t len = 0;
  bool deleted = !nvm_exists(d->nvm, NvmKeyBlePairingData, &len) || nvm_delete(d->nvm, NvmKeyBlePairingData);
  security_reset(d->security_data);
  update_paired(d);
  return deleted;
}

// -------------------------------------------------------------- advertising

bool advertise_stop(BleDevice* d) {
  // The result tells callers whether advertising was running and so has to be started again; it
  // stays true when the NWP reports an error. The state is left at Advertising, and the caller
  // sets the next one.
  if (state_of(d) == BleDeviceStateConnected) {
    OMEK_LOG_W(TAG_ADVERTISE, "Skip stop advertising, device is connected");
    return false;
  }
  if (state_of(d) != BleDeviceStateAdvertising) return false;
  int32_t status = rsi_ble_start_ae_advertising(0, 0);
  if (status != 0) OMEK_LOG_W(TAG_ADVERTISE, "Failed to stop advertising: 0x%08lX", (unsigned long)uint32_t(status));
  return true;
}

// With a bond, advertising is aimed at the known peer and carries the short data; without one, it
// is open and carries the name. The accept list is emptied first in both cases, so an earlier peer
// does not linger there. Failures before the final start command are only logged, and that command
// alone decides the result.
bool ble_advertise_start(BleDevice* d, bool bonded) {
  BleAdvertiseContext* a = d->advertise;
  const BleSecurityData* s = d->security_data;
  (void)rsi_ble_clear_acceptlist();
  rsi_ble_ae_adv_params_t p{};
  p.adv_handle = 0;
  p.adv_event_prop = 0x0001;
  p.primary_adv_intterval_min = BLE_ADV_INTERVAL_MIN;
  p.primary_adv_intterval_max = BLE_ADV_INTERVAL_MAX;
  p.primary_adv_chnl_map = 7;
  p.adv_tx_power = 127;
  p.primary_adv_phy = 1;
  p.sec_adv_max_skip = 0;
  p.sec_adv_phy = 1;
  p.adv_sid = 0;
  p.scan_req_notify_enable = 1;
  if (bonded) {
    int32_t status = rsi_ble_addto_acceptlist(s->irk.Identity_addr, s->irk.Identity_addr_type);
    if (status != 0) OMEK_LOG_W(TAG_ADVERTISE, "Failed to add to accept list: 0x%08lX", (unsigned long)uint32_t(status));
    // In the Bluetooth standard, own address type 2 asks the controller for a resolvable private
    // address made from the resolving list entry of the peer named here, which is why the peer's
    // identity must be filled in as well.
    p.own_addr_type = 2;
    p.peer_addr_type = s->irk.Identity_addr_type;
    memcpy(p.peer_dev_addr, s->irk.Identity_addr, 6);
    // Filter policy 3 takes scan and connection requests only from the accept list, which holds
    // just the bonded peer added above.
    p.adv_filter_policy = 3;
  }
  int8_t power = 0;
  int32_t status = rsi_ble_set_ae_params(&p, &power);
  if (status == 0) OMEK_LOG_I(TAG_ADVERTISE, "Setting AE params successful and selected TX Power is %d dbm", int(power));
  else OMEK_LOG_W(TAG_ADVERTISE, "set ae params failed with 0x%lX", (unsigned long)uint32_t(status));
  lock(a->lock);
  status = rsi_ble_set_ae_data(0, a->advertise_config, bonded ? BLE_ADV_ANONYMOUS_SIZE : a->actual_size);
  omek_mutex_release(a->lock);
  if (status != 0) OMEK_LOG_W(TAG_ADVERTISE, "set ae data failed with 0x%lX", (unsigned long)uint32_t(status));
  status = rsi_ble_start_ae_advertising(1, 0);
  if (status != 0) {
    OMEK_LOG_W(TAG_ADVERTISE, "Failed to start advertising: 0x%08lX", (unsigned long)uint32_t(status));
    return false;
  }
  OMEK_LOG_I(TAG_ADVERTISE, "Start advertising...");
  return true;
}

// The bond is looked at only here, so a change of pairing reaches the air at the next start. A
// failure leaves the state at Error, which ble_device_start does not accept; ble_device_stop
// brings it back to Idle.
bool ble_device_start_advertise(BleDevice* d) {
  bool ok = ble_advertise_start(d, d->paired);
  set_state(d, ok ? BleDeviceStateAdvertising : BleDeviceStateError);
  return ok;
}

// Writes the name after the template. The NWP holds 200 bytes of data, so
// a name that would pass them is cut with "..." as a name over the limit is.
void ble_advertise_set_name(BleAdvertiseContext* a, const char* name) {
  // Reading one character past the limit is enough to tell a name that just fits from one that is
  // too long, without running through a very long string.
  size_t n = strnlen(name, BLE_DEVICE_NAME_MAX + 1);
  size_t fit = BLE_ADV_NAME_FIT < BLE_DEVICE_NAME_MAX ? BLE_ADV_NAME_FIT : BLE_DEVICE_NAME_MAX;
  lock(a->lock);
  // The dots count towards the limit: with room for 183 bytes, a longer name keeps its first 180
  // and gains three dots.
  if (n > fit) {
    memcpy(a->name, name, fit - 3);
    memcpy(a->name + fit - 3, "...", 3);
    n = fit;
  } else {
    memcpy(a->name, name, n);
  }
  a->name[n] = 0;
  memcpy(a->advertise_config, adv_template, BLE_ADV_TEMPLATE_SIZE);
  // This is the length byte of the name field, which also counts the type byte. For "Desk", n is
  // 4, so it becomes 5 and the data in use is 17 + 4 = 21 bytes.
  a->advertise_config[BLE_ADV_TEMPLATE_SIZE - 2] = uint8_t(n + 1);
  memcpy(a->advertise_config + BLE_ADV_TEMPLATE_SIZE, a->name, n);
  a->actual_size = uint16_t(BLE_ADV_TEMPLATE_SIZE + n);
  OMEK_LOG_I(TAG_ADVERTISE, "New device name: %s, size: %d", a->name, int(n));
  omek_mutex_release(a->lock);
}

// ---------------------------------------------------------------- tuning

void connection_update_callback(void* context);

// Clearing the pointer makes a second call do nothing.
void free_tuning_timer(BleConnectionContext* c) {
  if (c->update_param_timer == nullptr) return;
  omek_event_loop_timer_stop(c->update_param_timer);
  omek_event_loop_timer_free(c->update_param_timer);
  c->update_param_timer = nullptr;
}

// Frees what belonged to the connection; the peer's address goes with it.
void release_connection(BleDevice* d) {
  // Callers must have checked that a connection exists, as the context is used below without a
  // test. The timer goes before the context, because its callback works on that context.
  ble_transmitter_reset(d->transmitter);
  BleConnectionContext* c = d->connection;
  free_tuning_timer(c);
  // The pointers are cleared under the lock and the objects freed after it. The other thread uses
  // the receiver only while holding this lock, so once it is released here nobody there can still
  // be inside the receiver.
  lock(d->conn_lock);
  d->connection = nullptr;
  BleReceiver* receiver = d->receiver;
  d->receiver = nullptr;
  d->mtu_size = BLE_ATT_MTU_MIN;
  d->max_payload_size = BLE_ATT_MTU_MIN - 3;
  omek_mutex_release(d->conn_lock);
  ble_receiver_free(receiver);
  omek_free(c);
  ble_service_registry_reset_cccds(d->registry);
}

// Success here only means the NWP took the command; the done bit is set later by
// ble_device_connection_phy_updated. When the command fails, the next step is left unchanged, so
// the following timer tick tries the PHY again.
void tuning_update_phy(BleConnectionContext* c) {
  if (!ble_device_base_has_feature(&c->peer, BleDeviceFeaturesLE2MPhy)) {
    OMEK_LOG_W(TAG_CONNECTION, "2MPhy not supported, skip");
  } else if (c->current_status & BLE_CONNECTION_PHY_2M_DONE) {
    OMEK_LOG_I(TAG_CONNECTION, "2MPhy already, skip");
  } else {
    int32_t status = rsi_ble_setphy(c->peer.dev_addr, 2, 2, 0);
    if (status != 0) {
      OMEK_LOG_W(TAG_CONNECTION, "Failed to set phy, error code : 0x%08lx", (unsigned long)uint32_t(status));
      return;
    }
  }
  c->next_update_command = BleConnectionCommandUpdateDataLength;
}

// A peer without the feature is passed over, and its bit is not expected either. As with the PHY,
// a refused command is repeated on the next tick, and the done bit comes from an event.
void tuning_update_data_length(BleConnectionContext* c) {
  if (ble_device_base_has_feature(&c->peer, BleDeviceFeaturesLEDataPacketLengthExtension)) {
    if (c->current_status & BLE_CONNECTION_LENGTH_DONE) {
      OMEK_LOG_I(TAG_CONNECTION, "Length already set, skip");
    } else {
      int32_t status = rsi_ble_set_data_len(c->peer.dev_addr, BLE_DATA_LENGTH_OCTETS, BLE_DATA_LENGTH_TIME_US);
      if (status != 0) {
        OMEK_LOG_W(TAG_CONNECTION, "\n Set data length cmd failed with error code = %lx \n", (unsigned long)uint32_t(status));
        return;
      }
    }
  }
  c->next_update_command = BleConnectionCommandEnableNwpDLE;
}

void tuning_enable_nwp_dle(BleConnectionContext* c) {
  if (c->current_status & BLE_CONNECTION_DLE_DONE) {
    OMEK_LOG_I(TAG_CONNECTION, "Dle already set, goto start");
  } else {
    int32_t status = rsi_ble_set_wo_resp_notify_buf_info(c->peer.dev_addr, 1, BLE_NOTIFY_BUFFERS);
    if (status != 0) {
      OMEK_LOG_W(TAG_CONNECTION, "Failed to set the buffer configuration mode, error: 0x%08lx",
                 (unsigned long)uint32_t(status));
      return;
    }
    OMEK_LOG_I(TAG_CONNECTION, "Buffer configuration done for notify and set_att cmds buf mode = %d , max buff count =%d",
               1, int(BLE_NOTIFY_BUFFERS));
    // Set at once, unlike the other two bits, because the command's own result is the
    // confirmation.
    c->current_status |= BLE_CONNECTION_DLE_DONE;
  }
  // Back to the first step: if an event is still outstanding, the sequence goes round again and
  // skips whatever is done by then.
  c->next_update_command = BleConnectionCommandUpdatePhy;
}

// Runs one tuning step per call, then ends or rearms the one-shot timer. For a peer with neither
// optional feature, two passes skip ahead and the third sets 0x04, which equals the expected
// status, provided BLE_TUNING_RETRIES is above 2. A refused command and a late event both cost a
// pass.
void connection_update_callback(void* context) {
  auto* d = static_cast<BleDevice*>(context);
  BleConnectionContext* c = d->connection;
  if (c == nullptr) return;
  OMEK_LOG_I(TAG_CONNECTION, "%s", "connection_update_callback");
  switch (c->next_update_command) {
    case BleConnectionCommandUpdatePhy: tuning_update_phy(c); break;
    case BleConnectionCommandUpdateDataLength: tuning_update_data_length(c); break;
    case BleConnectionCommandEnableNwpDLE: tuning_enable_nwp_dle(c); break;
    default: omek_crash("connection update command");
  }
  if (c->current_status == c->expected_status) {
    if (c->done_cb) c->done_cb(c->done_ctx);
    return;
  }
  // Counts every unfinished pass, the normal steps included, not just failures. The same callback
  // reports success and giving up; comparing current_status with expected_status tells them apart.
  if (++c->update_param_retry_count >= BLE_TUNING_RETRIES) {
    OMEK_LOG_W(TAG_CONNECTION, "Max retry count exceeded");
    if (c->done_cb) c->done_cb(c->done_ctx);
    return;
  }
  omek_event_loop_timer_start(c->update_param_timer, BLE_TUNING_RETRY_MS);
}

}  // namespace

// ================================================================ public

void ble_device_base_format_address(const uint8_t a[6], char text[BLE_DEVICE_ADDRESS_TEXT_SIZE]) {
  // The address is stored least significant byte first, so bytes 01 02 03 04 05 06 print as
  // 06:05:04:03:02:01. That is 17 characters plus the terminator.
  snprintf(text, BLE_DEVICE_ADDRESS_TEXT_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
}

bool ble_device_base_has_feature(const BleDeviceBase* base, BleDeviceFeatures feature) {
  unsigned n = unsigned(feature);
  // Feature 8, the 2M PHY, is bit 0 of byte 1. The bound keeps the index within the 8-byte mask.
  return n < 64 && (base->features[n / 8] >> (n % 8)) & 1;
}

BleDevice* ble_device_alloc(BleTransmitter* transmitter) {
  auto* d = static_cast<BleDevice*>(omek_calloc(1, sizeof(BleDevice)));
  // Starts the lifetime of the atomics in memory that was only zeroed.
  new (&d->state) std::atomic<uint8_t>(BleDeviceStateIdle);
  new (&d->paired) std::atomic<bool>(false);
  d->base.role = BleDeviceRoleRemote;
  d->base.addr_type = BleDeviceAddressTypeOrigin;
  d->conn_lock = omek_mutex_alloc(OmekMutexTypeNormal);
  d->mtu_size = BLE_ATT_MTU_MIN;
  d->max_payload_size = BLE_ATT_MTU_MIN - 3;
  d->registry = ble_service_registry_alloc();
  d->transmitter = transmitter;
  // Must be open before ble_security_init, which loads the bond through it.
  d->nvm = static_cast<Nvm*>(omek_record_open("nvm"));
  d->security_data = static_cast<BleSecurityData*>(omek_calloc(1, sizeof(BleSecurityData)));
  if (!ble_security_init(d)) OMEK_LOG_W(TAG, "Device not paired");
  // A failure here is recorded as state Error, but construction goes on, so the caller always gets
  // a complete device that ble_device_free can take apart.
  int32_t status = rsi_bt_get_local_device_address(d->base.dev_addr);
  if (status != 0) {
    OMEK_LOG_W(TAG, "Get local device address failed = 0x%08lx", (unsigned long)uint32_t(status));
    set_state(d, BleDeviceStateError);
  } else if ((status = rsi_ble_set_random_address_with_value(d->base.dev_addr)) != 0) {
    OMEK_LOG_W(TAG, "Failed to set address: %08lX", (unsigned long)uint32_t(status));
    set_state(d, BleDeviceStateError);
  }
  d->advertise = static_cast<BleAdvertiseContext*>(omek_calloc(1, sizeof(BleAdvertiseContext)));
  d->advertise->lock = omek_mutex_alloc(OmekMutexTypeNormal);
  memcpy(d->advertise->advertise_config, adv_template, BLE_ADV_TEMPLATE_SIZE);
  d->advertise->actual_size = BLE_ADV_TEMPLATE_SIZE;
  return d;
}

void ble_device_free(BleDevice* d) {
  if (d == nullptr) return;
  // The connection has to be closed first; its timer, receiver and context are released on that
  // path and not here.
  omek_check(d->connection == nullptr);
  wipe(d->security_data, sizeof(BleSecurityData));
  omek_free(d->security_data);
  omek_mutex_free(d->advertise->lock);
  omek_free(d->advertise);
  ble_service_registry_free(d->registry);
  omek_mutex_free(d->conn_lock);
  omek_record_close("nvm");
  omek_free(d);
}

bool ble_device_start(BleDevice* d) {
  // Starting twice is harmless: a device already advertising answers true, and other states that
  // are not Idle answer false.
  if (state_of(d) != BleDeviceStateIdle) {
    OMEK_LOG_W(TAG, "BLE not in Idle state, skip start");
    return state_of(d) == BleDeviceStateAdvertising;
  }
  return ble_device_start_advertise(d);
}

// Stopping a connected device takes two calls. The first asks for the disconnection and returns
// false; the event then leads to ble_device_connection_close, which leaves the state at Stopping;
// the next call finds no connection and sets Idle.
bool ble_device_stop(BleDevice* d) {
  // Stopping: the disconnect event has not come yet; once it closed the
  // connection, the stop completes.
  if (state_of(d) == BleDeviceStateStopping && ble_device_is_connected(d)) return false;
  if (!ble_device_is_connected(d)) {
    (void)advertise_stop(d);
    set_state(d, BleDeviceStateIdle);
    return true;
  }
  if (ble_device_disconnect(d)) {
    set_state(d, BleDeviceStateStopping);
    return false;
  }
  // The NWP refused: it holds no such link, and no disconnect event will
  // come to end the stop. The connection is given up here.
  release_connection(d);
  set_state(d, BleDeviceStateIdle);
  return true;
}

BleDeviceState ble_device_get_state(BleDevice* d) { return state_of(d); }

void ble_device_set_name(BleDevice* d, const char* name) {
  // The NWP receives the advertising data only when advertising starts, so a running one is
  // restarted to show the new name. While connected, the name is just stored for the next start.
  bool was_advertising = advertise_stop(d);
  ble_advertise_set_name(d->advertise, name);
  if (was_advertising) (void)ble_device_start_advertise(d);
}

// Points into the advertising context: the next ble_device_set_name overwrites the text in place,
// and it goes away with the device.
const char* ble_device_get_name(BleDevice* d) { return d->advertise->name; }

void ble_device_set_mtu(BleDevice* d, uint16_t mtu) {
  // With limits of 23 and 240, a request for 512 gives 240 and a payload of 237, while 0 gives 23
  // and 20. The payload therefore never falls to zero, which the sending loop relies on.
  if (mtu < BLE_ATT_MTU_MIN) mtu = BLE_ATT_MTU_MIN;
  if (mtu > BLE_ATT_MTU_MAX) mtu = BLE_ATT_MTU_MAX;
  lock(d->conn_lock);
  d->mtu_size = mtu;
  d->max_payload_size = uint16_t(mtu - 3);
  omek_mutex_release(d->conn_lock);
  OMEK_LOG_I(TAG, "MTU size: %u, max payload size: %u", unsigned(mtu), unsigned(mtu - 3));
}

uint16_t ble_device_get_mtu(BleDevice* d) {
  lock(d->conn_lock);
  uint16_t mtu = d->mtu_size;
  omek_mutex_release(d->conn_lock);
  return mtu;
}

bool ble_device_register_service(BleDevice* d, BleServiceObject* service) {
  return ble_service_registry_add_service_entry(d->registry, service);
}

BleServiceRegistry* ble_device_registry(BleDevice* d) { return d->registry; }

bool ble_device_connection_open(BleDevice* d, BleDeviceAddressType type, const uint8_t peer_addr[6]) {
  if (d->connection != nullptr) {
    OMEK_LOG_W(TAG, "Already connected with remote");
    return false;
  }
  // Context and receiver are fully built before the lock is taken, so the other thread sees either
  // no connection or a complete one.
  auto* c = static_cast<BleConnectionContext*>(omek_calloc(1, sizeof(BleConnectionContext)));
  c->peer.role = BleDeviceRoleCentral;
  c->peer.addr_type = type;
  memcpy(c->peer.dev_addr, peer_addr, 6);
  BleReceiver* receiver = ble_receiver_alloc(peer_addr);
  lock(d->conn_lock);
  d->connection = c;
  d->receiver = receiver;
  // Every connection starts at the ATT default until its client asks more.
  d->mtu_size = BLE_ATT_MTU_MIN;
  d->max_payload_size = BLE_ATT_MTU_MIN - 3;
  omek_mutex_release(d->conn_lock);
  set_state(d, BleDeviceStateConnected);
  return true;
}


bool ble_device_connection_close(BleDevice* d) {
  if (state_of(d) == BleDeviceStateIdle || d->connection == nullptr) {
    OMEK_LOG_W(TAG, "Already disconnected");
    return false;
  }
  release_connection(d);
  // A requested stop must not lead back to advertising, so the state is kept for the next
  // ble_device_stop to finish.
  if (state_of(d) == BleDeviceStateStopping) return true;
  // ble_device_start acts only from Idle, hence the brief step through it before advertising
  // resumes.
  set_state(d, BleDeviceStateIdle);
  (void)ble_device_start(d);
  return true;
}

void ble_device_connection_update(BleDevice* d, OmekEventLoop* loop, BleConnectionUpdateDone done_cb, void* done_ctx) {
  BleConnectionContext* c = d->connection;
  // The timer is kept after tuning ends and freed only with the connection, so its presence also
  // means that this connection has had its tuning.
  if (c == nullptr || c->update_param_timer != nullptr) return;
  // The peer's feature mask must be filled in before this point. With both features the expected
  // status is 0x04 + 0x01 + 0x02 = 0x07; with an empty mask it is just 0x04.
  c->expected_status = BLE_CONNECTION_DLE_DONE;
  if (ble_device_base_has_feature(&c->peer, BleDeviceFeaturesLE2MPhy)) c->expected_status |= BLE_CONNECTION_PHY_2M_DONE;
  if (ble_device_base_has_feature(&c->peer, BleDeviceFeaturesLEDataPacketLengthExtension))
    c->expected_status |= BLE_CONNECTION_LENGTH_DONE;
  c->done_cb = done_cb;
  c->done_ctx = done_ctx;
  c->update_param_retry_count = 0;
  c->next_update_command = BleConnectionCommandUpdatePhy;
  c->update_param_timer = omek_event_loop_timer_alloc(loop, connection_update_callback, OmekEventLoopTimerTypeOnce, d);
  // The first step runs at once instead of after the delay. The timer must already exist, because
  // the callback rearms it.
  connection_update_callback(d);
}

void ble_device_connection_phy_updated(BleDevice* d, uint8_t tx_phy, uint8_t rx_phy) {
  BleConnectionContext* c = d->connection;
  if (c == nullptr) return;
  c->TxPhy = tx_phy;
  c->RxPhy = rx_phy;
  // Only the sending direction counts. An update that reports 1M (0x01) leaves the bit clear, so
  // tuning asks for 2M again when its turn comes round.
  if (tx_phy & 0x02) {
    c->current_status |= BLE_CONNECTION_PHY_2M_DONE;
    OMEK_LOG_I(TAG_CONNECTION, "PHY set done");
  }
}

void ble_device_connection_length_updated(BleDevice* d, const BleConnectionDataLength* lengths) {
  BleConnectionContext* c = d->connection;
  if (c == nullptr) return;
  // Copied, so the caller's structure need not outlive the event. Whatever lengths were agreed,
  // the step counts as done.
  c->data_length_params = *lengths;
  c->current_status |= BLE_CONNECTION_LENGTH_DONE;
  OMEK_LOG_I(TAG_CONNECTION, "Length set done");
}

bool ble_device_disconnect(BleDevice* d) {
  // With no connection there is nothing to end, which counts as success except in state Error.
  // Otherwise true means only that the request was accepted; the context stays until
  // ble_device_connection_close.
  if (!ble_device_is_connected(d)) return state_of(d) != BleDeviceStateError;
  int32_t status = rsi_ble_disconnect(d->connection->peer.dev_addr);
  if (status != 0) {
    OMEK_LOG_W(TAG, "Failed to disconnect, error code : 0x%08lx", (unsigned long)uint32_t(status));
    return false;
  }
  return true;
}

bool ble_device_is_connected(BleDevice* d) { return d->connection != nullptr; }

BleConnectionContext* ble_device_get_connection_context(BleDevice* d) { return d->connection; }

void ble_device_peer_address_text(BleDevice* d, char text[BLE_DEVICE_ADDRESS_TEXT_SIZE]) {
  memset(text, 0, BLE_DEVICE_ADDRESS_TEXT_SIZE);
  lock(d->conn_lock);
  if (d->connection) ble_device_base_format_address(d->connection->peer.dev_addr, text);
  omek_mutex_release(d->conn_lock);
}

bool ble_device_is_paired(BleDevice* d) { return d->paired; }

bool ble_device_forget_paired(BleDevice* d) {
  // Advertising stops first because the Bluetooth standard does not allow address resolution to be
  // changed while it runs. The restart then finds no bond and advertises openly.
  bool was_advertising = advertise_stop(d);
  ble_security_rpa_disable();
  bool deleted = ble_security_delete_data(d);
  if (was_advertising) (void)ble_device_start_advertise(d);
  if (deleted) OMEK_LOG_I(TAG_SECURITY, "Security data removed");
  return deleted;
}

// Gives the live record, not a copy: forgetting the bond clears it under the same pointer.
const BleSecurityData* ble_device_get_security_data(BleDevice* d) { return d->security_data; }

void ble_device_response_pairing_capabilities(BleDevice* d) {
  if (d->connection == nullptr) return;
  int32_t status = rsi_ble_smp_pair_response(d->connection->peer.dev_addr, 3, 1);
  if (status != 0) OMEK_LOG_W(TAG_SECURITY, "Failed to send pairing capabilities: %lX", (unsigned long)uint32_t(status));
}

void ble_device_request_pairing(BleDevice* d) {
  if (d->connection == nullptr) return;
  OMEK_LOG_I(TAG_SECURITY, "Request pairing...");
  int32_t status = rsi_ble_smp_pair_request(d->connection->peer.dev_addr, 3, 1);
  if (status != 0) OMEK_LOG_W(TAG_SECURITY, "Request pairing failed: %08lX", (unsigned long)uint32_t(status));
}

bool ble_device_send_encryption_response(BleDevice* d) {
  if (d->connection == nullptr) return false;
  int32_t status;
  if (d->paired) {
    const rsi_bt_event_encryption_enabled_t* ltk = &d->security_data->ltk;
    // Bit 0 is always set to say that a key follows, and sc_enable moves to bit 7. With enabled
    // and sc_enable both 1, the byte is 0x81.
    uint8_t type = uint8_t(ltk->enabled | (ltk->sc_enable << 7) | 1);
    status = rsi_ble_ltk_req_reply(d->connection->peer.dev_addr, type, ltk->localltk);
  } else {
    OMEK_LOG_I(TAG_SECURITY, "Not paired device");
    // The peer's request is answered even without a bond, with type 0 and no key.
    status = rsi_ble_ltk_req_reply(d->connection->peer.dev_addr, 0, nullptr);
  }
  if (status != 0) OMEK_LOG_W(TAG_SECURITY, "Encryption response failed: %08lX", (unsigned long)uint32_t(status));
  return status == 0;
}

void ble_device_handle_encryption_start(BleDevice* d, const rsi_bt_event_encryption_enabled_t* data) {
  // An existing key is kept: encryption that starts with a known peer must not replace the stored
  // bond.
  if (d->paired) {
    OMEK_LOG_I(TAG_SECURITY, "Encryption start with previously paired device");
    return;
  }
  d->security_data->ltk = *data;
  if (ble_security_save_data(d)) OMEK_LOG_I(TAG_SECURITY, "Security data saved");
  else OMEK_LOG_W(TAG_SECURITY, "Failed to save Security");
  // The flag follows the record in memory, so the device counts as paired even when the save above
  // failed.
  update_paired(d);
}

bool ble_device_handle_security_keys(BleDevice* d, const rsi_bt_event_le_security_keys_t* keys) {
  // This event and the encryption event each fill their own half of the record and save all of it,
  // so the stored bond ends up with both halves in either order. Here the save happens only after
  // privacy was enabled.
  d->security_data->irk = *keys;
  if (!ble_security_rpa_enable(d->security_data)) return false;
  if (!ble_security_save_data(d)) {
    OMEK_LOG_W(TAG_SECURITY, "Failed to save Security");
    return false;
  }
  update_paired(d);
  return true;
}

void ble_device_send_data(BleDevice* d, uint16_t handle, uint32_t data_size, const uint8_t* data, uint8_t cccd_value) {
  // A client that subscribed to neither gets nothing (ATT sends only on request).
  if ((cccd_value & 0x03) == 0) return;
  uint8_t peer[6];
  lock(d->conn_lock);
  bool connected = d->connection != nullptr;
  // The address and payload size are copied so that the lock is not held during transmission. An
  // MTU change in the meantime applies from the next value on.
  if (connected) memcpy(peer, d->connection->peer.dev_addr, 6);
  uint16_t payload = d->max_payload_size;
  omek_mutex_release(d->conn_lock);
  if (!connected) return;
  // Sent without the lock: a connection that closes meanwhile makes the NWP
  // refuse the next chunk (the address is no longer its peer's).
  for (uint32_t at = 0; at < data_size; at += payload) {
    // With a payload of 20, a value of 50 bytes goes out as 20, 20 and 10. An empty value sends
    // nothing.
    uint32_t n = data_size - at < payload ? data_size - at : payload;
    if (!ble_transmitter_send_chunk(d->transmitter, peer, handle, n, data + at, cccd_value)) {
      OMEK_LOG_W(TAG, "[%04X] - Tx terminated!", unsigned(handle));
      return;
    }
  }
}

bool ble_device_process_write_request(BleDevice* d, const uint8_t remote_addr[6], uint16_t handle, uint32_t data_size,
                                      const uint8_t* data) {
  BleServiceRegistryEntry entry{};
  if (!ble_service_registry_get_service_entry(d->registry, handle, &entry)) {
    OMEK_LOG_W(TAG, "Not found: %04X", unsigned(handle));
    (void)rsi_ble_att_error_response(remote_addr, handle, RSI_BLE_ATT_OPCODE_WRITE_REQ, RSI_BLE_ATT_ERR_INVALID_HANDLE);
    return false;
  }
  // Read without the lock because this runs on the worker thread, the same one that opens and
  // closes connections.
  if (d->receiver == nullptr) return false;
  return ble_receiver_process_write_request(d->receiver, entry.service, entry.char_index, handle, data_size, data);
}

void ble_device_receive_confirm(BleDevice* d, uint16_t handle, uint8_t cccd_value) {
  // Held throughout the confirmation, so release_connection cannot take the receiver away and free
  // it in the middle.
  lock(d->conn_lock);
  if (d->receiver) ble_receiver_transfer_confirm(d->receiver, handle, cccd_value);
  else OMEK_LOG_W(TAG, "Acknowledgement for %04X ignored: no connection", unsigned(handle));
  omek_mutex_release(d->conn_lock);
}

bool ble_device_process_read_request(BleDevice* d, const uint8_t addr[6], uint8_t type, uint16_t handle,
                                     uint16_t offset) {
  uint8_t opcode = type ? RSI_BLE_ATT_OPCODE_READ_BLOB_REQ : RSI_BLE_ATT_OPCODE_READ_REQ;
  BleServiceRegistryEntry entry{};
  if (!ble_service_registry_get_service_entry(d->registry, handle, &entry)) {
    OMEK_LOG_W(TAG, "Not found: %04X", unsigned(handle));
    (void)rsi_ble_att_error_response(addr, handle, opcode, RSI_BLE_ATT_ERR_INVALID_HANDLE);
    return false;
  }
  BleServiceObject* s = entry.service;
  // The wait is bounded, so a busy service costs the client an error response instead of blocking
  // the worker thread.
  if (omek_mutex_acquire(s->service_lock, omek_ms_to_ticks(BLE_SERVICE_LOCK_TIMEOUT_MS)) != OmekStatusOk) {
    (void)rsi_ble_att_error_response(addr, handle, opcode, RSI_BLE_ATT_ERR_INSUFFICIENT_RESOURCES);
    return false;
  }
  BleCharacteristicObject* c = &s->chars[entry.char_index];
  // A descriptor value is two bytes, low byte first; the stored one supplies the low byte.
  uint8_t cccd[2] = {c->cccd_value, 0};
  const uint8_t* value = c->data;
  uint32_t length = c->data_size;
  uint8_t error = 0;
  // Handle 0 means the characteristic has no such descriptor. Reading the descriptor does not
  // depend on the characteristic's own read permission.
  if (c->cccd_handle != 0 && handle == c->cccd_handle) {
    value = cccd;
    length = sizeof cccd;
  } else if (!(c->descriptor->char_properties & BLE_CHAR_PROP_READ)) {
    error = RSI_BLE_ATT_ERR_READ_NOT_PERMITTED;
  }
  // An offset equal to the length is allowed. For a 30-byte value, offset 22 returns 8 bytes,
  // offset 30 returns none, and 31 is an error.
  if (error == 0 && offset > length) {
    OMEK_LOG_W(TAG, "Wrong offset");
    error = RSI_BLE_ATT_ERR_INVALID_OFFSET;
  }
  int32_t status;
  if (error) {
    status = rsi_ble_att_error_response(addr, handle, opcode, error);
  } else {
    // At the end of the value the answer is empty, so the client's long
    // read ends instead of waiting for its transaction time-out.
    status = rsi_ble_gatt_read_response(addr, type, handle, offset, uint16_t(length - offset),
                                        length > offset ? value + offset : nullptr);
    if (status != 0) OMEK_LOG_W(TAG, "Read response failed status: %08lX", (unsigned long)uint32_t(status));
  }
  // Released only after the response call, because the value passed to it points straight into the
  // service's data.
  omek_mutex_release(s->service_lock);
  return error == 0 && status == 0;
}
