// The NWP's BLE side without a running kernel: events are run on the test's
// thread. The GATT table and discovery, advertising and the accept list,
// the ATT rules (one request at a time, MTU cap, payload limits, notify
// buffers, one indication at a time), Just Works pairing, encryption with
// the stored LTK across a power cycle, the journal and scripted statuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nwp_ble_sim.h"
#include "nwp_sim.h"
#include "rsi_ble.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace ble = sim::nwp::ble;

// What the firmware side saw, in order.
struct Seen {
  // Names in the order the callbacks ran. events() moves them out, so each check sees just what
  // came since the one before.
  std::vector<std::string> events;
  // Raw bytes rather than a typed struct, so the tests can pin down field offsets. It outlasts
  // events(), which takes the names alone.
  Bytes last;  // the last event's record
  // Written by the disconnect callback alone, and cleared at the next power_on().
  uint16_t last_reason = 0;
};
// Global because the registered callbacks are lambdas without captures and cannot reach the
// fixture.
Seen seen;

// Copies sizeof(T) bytes, so the size of `last` is the size of the SDK record: 30 for a
// connection, 251 for a write. The copy stays readable after the callback has returned.
template <typename T>
void keep(const char* name, const T* record) {
  seen.events.push_back(name);
  seen.last.assign(reinterpret_cast<const uint8_t*>(record), reinterpret_cast<const uint8_t*>(record) + sizeof(T));
}

// The position in each argument list selects the event. A nullptr leaves that event without a name
// in `seen`, so a test cannot notice it through events().
void register_callbacks() {
  rsi_ble_gap_register_callbacks(
      nullptr, nullptr,
      [](rsi_ble_event_disconnect_t* e, uint16_t reason) {
        // The reason comes as an argument beside the record, so copying the record alone would
        // lose it.
        keep("disconnect", e);
        seen.last_reason = reason;
      },
      nullptr, [](rsi_ble_event_phy_update_t* e) { keep("phy", e); },
      [](rsi_ble_event_data_length_update_t* e) { keep("data-length", e); },
      [](rsi_ble_event_enhance_conn_status_t* e) { keep("connect", e); }, nullptr, nullptr, nullptr);
  rsi_ble_gap_extended_register_callbacks(nullptr, [](rsi_ble_event_le_dev_buf_ind_t* e) { keep("more-data", e); });
  rsi_ble_gatt_register_callbacks([](uint16_t, rsi_ble_read_req_t* e) { keep("read", e); },
                                  [](uint16_t, rsi_ble_event_write_t* e) { keep("write", e); },
                                  [](rsi_ble_event_mtu_t* e) { keep("mtu", e); },
                                  [](uint16_t, rsi_ble_set_att_resp_t* e) { keep("indicate-confirmed", e); }, nullptr);
  rsi_ble_smp_register_callbacks(nullptr, [](rsi_bt_event_smp_resp_t* e) { keep("smp-response", e); }, nullptr,
                                 [](uint16_t, rsi_bt_event_smp_failed_t* e) { keep("smp-failed", e); },
                                 [](uint16_t, rsi_bt_event_encryption_enabled_t* e) { keep("encrypt-started", e); },
                                 nullptr, nullptr, [](rsi_bt_event_le_ltk_request_t* e) { keep("ltk-request", e); },
                                 [](rsi_bt_event_le_security_keys_t* e) { keep("security-keys", e); }, nullptr, nullptr);
}

// `size` tells the reader of the union which member is valid: 2 selects val16, while the 128-bit
// UUID in the first test sets 16.
uuid_t uuid16(uint16_t v) {
  uuid_t u{};
  u.size = 2;
  u.val.val16 = v;
  return u;
}

// Each test gets its own state directory and a freshly configured model, and drives event delivery
// itself through events().
class NwpBleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/nwp-ble-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set before power_on() so that events wait in the queue until the test asks for them; the
    // exact event lists below depend on that.
    ble::set_manual_delivery(true);
    power_on();
  }
  // The bond file goes with the directory, so the next test starts with a phone that has no bond.
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

  // Also called in the middle of a test as a power cycle: `dir_` stays the same, so what the phone
  // stored there is loaded again while the GATT table and the link are gone.
  void power_on() {
    sim::nwp::Config config;
    config.state_dir = dir_;
    config.air = false;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
    // Drops names and bytes from before the power cycle, which would otherwise show up in the
    // first events() after it.
    seen = Seen{};
    register_callbacks();
  }

  // Delivers what is queued, then hands over the names and leaves the list empty. An empty result
  // therefore means that nothing arrived since the last call.
  std::vector<std::string> events() {
    ble::run_events();
    return std::exchange(seen.events, {});
  }

  // A service like the firmware registers it: declaration, value with
  // `props` (application-served) and a CCCD when it notifies or indicates.
  uint16_t add_service(uint16_t service_uuid, uint16_t char_uuid, uint8_t props) {
    rsi_ble_resp_add_serv_t resp{};
    EXPECT_EQ(rsi_ble_add_service(uuid16(service_uuid), &resp), 0);
    // The service declaration takes the handle h itself. The attributes follow at fixed distances:
    // characteristic declaration h+1, value h+2, CCCD h+3.
    uint16_t h = resp.start_handle;
    rsi_ble_req_add_att_t decl{};
    decl.serv_handler = resp.serv_handler;
    decl.handle = uint16_t(h + 1);
    // 0x2803 is the standard UUID of a characteristic declaration, which a client may only read,
    // hence property 0x02.
    decl.att_uuid = uuid16(0x2803);
    decl.property = 0x02;
    // One byte of properties, two of the value's handle and two of its 16-bit UUID. The handle
    // must be the one the value is registered under below.
    decl.data_len = 5;
    decl.data[0] = props;
    rsi_uint16_to_2bytes(&decl.data[1], uint16_t(h + 2));
    rsi_uint16_to_2bytes(&decl.data[3], char_uuid);
    EXPECT_EQ(rsi_ble_add_attribute(&decl), 0);
    rsi_ble_req_add_att_t value{};
    value.serv_handler = resp.serv_handler;
    value.handle = uint16_t(h + 2);
    value.att_uuid = uuid16(char_uuid);
    value.property = props;
    value.config_bitmap = 0x11;
    value.data_len = 1;
    EXPECT_EQ(rsi_ble_add_attribute(&value), 0);
    // 0x10 is notify and 0x20 is indicate. Properties 0x12 give 0x10 here and a fourth handle;
    // 0x02 gives 0, and the service ends at h+2.
    if (props & 0x30) {
      rsi_ble_req_add_att_t cccd{};
      cccd.serv_handler = resp.serv_handler;
      cccd.handle = uint16_t(h + 3);
      cccd.att_uuid = uuid16(0x2902);
      // Read (0x02) plus write (0x08): the phone has to write the CCCD to subscribe.
      cccd.property = 0x0A;
      cccd.config_bitmap = 0x11;
      cccd.data_len = 2;
      EXPECT_EQ(rsi_ble_add_attribute(&cccd), 0);
    }
    return h;
  }

  // Parameters come before the start, which is refused without them. Policy 0 admits the default
  // phone; 3 admits listed addresses only.
  void advertise(uint8_t filter_policy = 0) {
    rsi_ble_ae_adv_params_t p{};
    p.adv_event_prop = 1;
    // In units of 0.625 ms: 256 is 160 ms and 512 is 320 ms.
    p.primary_adv_intterval_min = 256;
    p.primary_adv_intterval_max = 512;
    p.primary_adv_chnl_map = 7;
    p.adv_filter_policy = filter_policy;
    p.adv_tx_power = 127;
    // Starts at a value the call is not expected to give, so the 0 checked below must have been
    // written by it.
    int8_t power = -100;
    ASSERT_EQ(rsi_ble_set_ae_params(&p, &power), 0);
    EXPECT_EQ(power, 0);
    ASSERT_EQ(rsi_ble_start_ae_advertising(1, 0), 0);
  }

  // Connected central's address (LSB first).
  Bytes peer() {
    // The text has the most significant byte first and the SDK wants it last, so the first pair
    // goes to index 5: C1:22:33:44:55:66 becomes 66 55 44 33 22 C1.
    Bytes a(6);
    unsigned v[6];
    sscanf(ble::central_address().c_str(), "%x:%x:%x:%x:%x:%x", &v[5], &v[4], &v[3], &v[2], &v[1], &v[0]);
    for (int i = 0; i < 6; ++i) a[i] = uint8_t(v[i]);
    return a;
  }

  // Takes the connect event out of the list, so a test's next events() starts after the
  // connection.
  void connect() {
    advertise();
    ASSERT_EQ(ble::central_connect(), "");
    ASSERT_EQ(events(), std::vector<std::string>{"connect"});
  }

  std::string dir_;
};

TEST_F(NwpBleTest, HandlesAreGivenFromOneInRegistrationOrderAndDiscoveryShowsThem) {
  // Handles run on without gaps: 1..3 without a CCCD, then 4..7 and 8..11 with one.
  EXPECT_EQ(add_service(0x1800, 0x2A00, 0x02), 1);
  EXPECT_EQ(add_service(0x180F, 0x2A19, 0x12), 4);
  EXPECT_EQ(add_service(0x1801, 0x2A05, 0x20), 8);
  EXPECT_EQ(ble::central_discover(),
            (std::vector<std::string>{"service 1..3 1800", "  char 2 value 3 props 0x02 2A00", "service 4..7 180F",
                                      "  char 5 value 6 props 0x12 2A19", "    cccd 7", "service 8..11 1801",
                                      "  char 9 value 10 props 0x20 2A05", "    cccd 11"}));

  // A 128-bit UUID comes back in its text form.
  uuid_t u{};
  u.size = 16;
  u.val.val128.data1 = 0x6E400001;
  u.val.val128.data2 = 0xB5A3;
  u.val.val128.data3 = 0xF393;
  // The bytes are stored in groups that read back reversed: A9 E0 gives E0A9, 0E E5 gives E50E,
  // and 9E CA DC 24 gives 24DCCA9E.
  const uint8_t d4[8] = {0xA9, 0xE0, 0x0E, 0xE5, 0x9E, 0xCA, 0xDC, 0x24};
  memcpy(u.val.val128.data4, d4, 8);
  rsi_ble_resp_add_serv_t resp{};
  ASSERT_EQ(rsi_ble_add_service(u, &resp), 0);
  EXPECT_EQ(resp.start_handle, 12);
  // A service without attributes covers just its own declaration, so its first and last handles
  // are equal.
  EXPECT_EQ(ble::central_discover().back(), "service 12..12 6E400001-B5A3-F393-E0A9-E50E24DCCA9E");

  // Each row breaks one rule against the table built above, where service 12 is the latest and 13
  // is the next free handle.
  struct Row {
    const char* label;
    uint16_t handle;
    uint16_t service;
    uint16_t length;
  } rows[] = {
      {"the service's own declaration", 12, 12, 1},
      {"a handle already used", 3, 1, 1},
      {"a handle of an earlier service after a later one", 13, 1, 1},
      {"a value longer than 240 bytes", 13, 12, 241},
      {"an unknown service", 13, 99, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    rsi_ble_req_add_att_t att{};
    // The rows name a service by its first handle, cast to the SDK's opaque pointer type.
    att.serv_handler = reinterpret_cast<void*>(uintptr_t(row.service));
    att.handle = row.handle;
    att.att_uuid = uuid16(0x2A00);
    att.data_len = row.length;
    EXPECT_EQ(rsi_ble_add_attribute(&att), RSI_BLE_ERROR_INVALID_PARAMETER);
  }
}

TEST_F(NwpBleTest, AdvertisingDataParametersAndTheAcceptListDecideWhoConnects) {
  // One byte more than the limit, so the same buffer serves the refused length and the longest
  // accepted one.
  Bytes data(201, 0x02);
  EXPECT_EQ(rsi_ble_set_ae_data(0, data.data(), 201), RSI_BLE_ERROR_INVALID_PARAMETER) << "above 200 bytes";
  EXPECT_EQ(rsi_ble_set_ae_data(0, data.data(), 200), 0);
  EXPECT_EQ(rsi_ble_set_ae_data(1, data.data(), 10), RSI_BLE_ERROR_INVALID_PARAMETER) << "one set only";
  // Data alone does not make the set ready: this start comes after a successful set_ae_data and is
  // still refused.
  EXPECT_EQ(rsi_ble_start_ae_advertising(1, 0), RSI_BLE_ERROR_NOT_SUPPORTED) << "no parameters yet";
  EXPECT_NE(ble::central_connect(), "") << "nobody advertises";

  // Filter policy 3: only the accept list may connect.
  uint8_t listed[6] = {1, 2, 3, 4, 5, 0xC6};
  // Least significant byte first, so this is the address that the second connection attempt below
  // writes as C6:05:04:03:02:01.
  ASSERT_EQ(rsi_ble_addto_acceptlist(listed, 0), 0);
  advertise(3);
  EXPECT_EQ(ble::central_connect(), "connection refused: C1:22:33:44:55:66 is not on the accept list");
  // A refused phone does not use up the advertising; the listed one can still connect without a
  // new start.
  EXPECT_TRUE(ble::state().advertising);
  ASSERT_EQ(ble::central_connect("C6:05:04:03:02:01"), "");
  EXPECT_FALSE(ble::state().advertising) << "a connectable set stops when it connects";
  ASSERT_EQ(events(), std::vector<std::string>{"connect"});
  rsi_ble_event_enhance_conn_status_t e;
  // Checked with ASSERT because the copy and the indexing below would run past a shorter record.
  ASSERT_EQ(seen.last.size(), 30u);
  memcpy(&e, seen.last.data(), 30);
  EXPECT_EQ(Bytes(seen.last.begin() + 1, seen.last.begin() + 7), Bytes(listed, listed + 6)) << "peer at bytes 1..6";
  // Connection intervals count in 1.25 ms, so 24 is 30 ms. The supervision time-out counts in 10
  // ms, so 500 is 5 s.
  EXPECT_EQ(seen.last[20] | seen.last[21] << 8, 24) << "interval at 20";
  EXPECT_EQ(seen.last[24] | seen.last[25] << 8, 500) << "supervision time-out at 24";
  EXPECT_EQ(ble::central_connect(), "already connected");
  EXPECT_EQ(rsi_ble_set_ae_params(nullptr, nullptr), RSI_BLE_ERROR_INVALID_PARAMETER);
}

TEST_F(NwpBleTest, AttRulesOneRequestAtATimeMtuCapAndPayloadLimits) {
  uint16_t s = add_service(0x180F, 0x2A19, 0x1A);  // read, write, notify
  uint16_t value = uint16_t(s + 2);
  connect();
  Bytes a = peer();

  // MTU: capped at 240, reported to the firmware.
  ASSERT_EQ(ble::central_mtu(517), "");
  EXPECT_EQ(events(), std::vector<std::string>{"mtu"});
  // 16-bit fields are put together from two bytes, low byte first. Reading them by offset makes a
  // shifted record layout fail here.
  EXPECT_EQ(seen.last[6] | seen.last[7] << 8, 240);
  EXPECT_EQ(ble::state().mtu, 240u);

  // A read becomes an event; a second request waits for the answer.
  ASSERT_EQ(ble::central_read(value, 3), "");
  // The request counts as outstanding from the moment it starts: both refusals come before
  // events() has delivered the read to the firmware.
  EXPECT_EQ(ble::central_write(value, {1}), "a request is outstanding");
  EXPECT_EQ(ble::central_read(value), "a request is outstanding");
  // A single name shows that the two refused requests queued nothing.
  EXPECT_EQ(events(), std::vector<std::string>{"read"});
  EXPECT_EQ(seen.last[6] | seen.last[7] << 8, value);
  EXPECT_EQ(seen.last[8], 1) << "a read with an offset is a blob read";
  EXPECT_EQ(seen.last[10], 3);
  const uint8_t answer[2] = {0xAB, 0xCD};
  // A mismatched answer leaves the request open, which is why the right one further down is still
  // accepted.
  EXPECT_EQ(rsi_ble_gatt_read_response(a.data(), 1, uint16_t(value + 5), 0, 2, answer), RSI_BLE_ERROR_NOT_SUPPORTED)
      << "an answer for another handle";
  // Drops the lines of the connection, the MTU exchange and the refusals, so the comparison sees
  // the read's answer alone.
  ble::take_lines();
  ASSERT_EQ(rsi_ble_gatt_read_response(a.data(), 1, value, 3, 2, answer), 0);
  EXPECT_EQ(ble::take_lines(), std::vector<std::string>{"read " + std::to_string(value) + " ABCD"});
  EXPECT_EQ(rsi_ble_gatt_read_response(a.data(), 1, value, 3, 2, answer), RSI_BLE_ERROR_NOT_SUPPORTED) << "answered once";

  // A write request: event layout, answered by a write response.
  ASSERT_EQ(ble::central_write(value, {7, 8, 9}), "");
  EXPECT_EQ(events(), std::vector<std::string>{"write"});
  // The value begins at byte 11, after its length at byte 10, which leaves room for 240 bytes: 11
  // + 240 = 251.
  ASSERT_EQ(seen.last.size(), 251u);
  EXPECT_EQ(seen.last[7], RSI_BLE_WRITE_REQUEST);
  EXPECT_EQ(seen.last[8] | seen.last[9] << 8, value);
  EXPECT_EQ(seen.last[10], 3);
  EXPECT_EQ(Bytes(seen.last.begin() + 11, seen.last.begin() + 14), (Bytes{7, 8, 9}));
  ASSERT_EQ(rsi_ble_gatt_write_response(a.data(), 0), 0);
  EXPECT_EQ(rsi_ble_gatt_write_response(a.data(), 0), RSI_BLE_ERROR_NOT_SUPPORTED) << "nothing outstanding";

  // Commands need no answer and do not block requests.
  ASSERT_EQ(ble::central_write_command(value, {1}), "");
  ASSERT_EQ(ble::central_write_command(value, {2}), "");
  EXPECT_EQ(events(), (std::vector<std::string>{"write", "write"}));
  EXPECT_EQ(seen.last[7], RSI_BLE_WRITE_CMD);

  // An ATT write or notification spends 3 bytes on opcode and handle, so an MTU of 240 leaves 237.
  // One byte more is refused on the phone's side and on the firmware's.
  Bytes big(238, 1);
  EXPECT_EQ(ble::central_write(value, big), "value longer than the MTU allows (237)");
  Bytes fits(237, 1);
  EXPECT_EQ(rsi_ble_notify_value(a.data(), value, 238, big.data()), RSI_BLE_ERROR_INVALID_PARAMETER) << "above MTU - 3";
  EXPECT_EQ(rsi_ble_notify_value(a.data(), uint16_t(s + 1), 1, fits.data()), RSI_BLE_ERROR_INVALID_PARAMETER)
      << "a declaration is no value";
  // Handle and length are valid here, so the refusal comes from the address, which is not the
  // connected phone's.
  uint8_t stranger[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(rsi_ble_notify_value(stranger, value, 1, fits.data()), RSI_BLE_ERROR_NOT_CONNECTED);
}

TEST_F(NwpBleTest, NotifyAnswersBufferFullUntilRoomFreesAndIndicateOneAtATime) {
  uint16_t s = add_service(0x180F, 0x2A19, 0x32);  // read, notify, indicate
  uint16_t value = uint16_t(s + 2);
  connect();
  Bytes a = peer();
  // The 3 is the number of notifications that fit while held; the loop below fills exactly that
  // many.
  ASSERT_EQ(rsi_ble_set_wo_resp_notify_buf_info(a.data(), 1, 3), 0);
  ASSERT_EQ(ble::central_subscribe(value, ble::Subscription::kNotify), "");
  EXPECT_EQ(events(), std::vector<std::string>{"write"});
  EXPECT_EQ(seen.last[8] | seen.last[9] << 8, value + 1) << "the CCCD is written";
  // Length 2, then 0x0001 with the low byte first: bit 0 of a CCCD turns notifications on.
  EXPECT_EQ(Bytes(seen.last.begin() + 10, seen.last.begin() + 13), (Bytes{2, 1, 0}));
  // Subscribing is a write request, so it stays outstanding until the firmware answers it.
  ASSERT_EQ(rsi_ble_gatt_write_response(a.data(), 0), 0);
  ble::take_lines();

  ble::hold_notifications(true);
  uint8_t v = 0x11;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rsi_ble_notify_value(a.data(), value, 1, &v), 0) << i;
  EXPECT_EQ(rsi_ble_notify_value(a.data(), value, 1, &v), RSI_BLE_ERROR_BUFFER_FULL);
  // A full buffer raises nothing by itself; more-data comes when the held notifications leave.
  EXPECT_EQ(events(), std::vector<std::string>{}) << "no room yet";
  ble::hold_notifications(false);
  EXPECT_EQ(events(), std::vector<std::string>{"more-data"});
  EXPECT_EQ(ble::take_lines().size(), 3u) << "the three buffered notifications reach the phone";
  // With nothing held, a notification reaches the phone within the call, so its line is there
  // without running events.
  EXPECT_EQ(rsi_ble_notify_value(a.data(), value, 1, &v), 0);
  EXPECT_EQ(ble::take_lines(), std::vector<std::string>{"notification " + std::to_string(value) + " 11"});

  ble::central_confirm(ble::Confirm::kWithhold);
  ASSERT_EQ(rsi_ble_indicate_value(a.data(), value, 1, &v), 0);
  // The first indication is still unconfirmed, and ATT allows one at a time on a link.
  EXPECT_EQ(rsi_ble_indicate_value(a.data(), value, 1, &v), RSI_BLE_ERROR_INDICATION_PENDING);
  EXPECT_EQ(events(), std::vector<std::string>{});
  // Going back to kOn confirms the withheld indication, without a new one being sent.
  ble::central_confirm(ble::Confirm::kOn);
  EXPECT_EQ(events(), std::vector<std::string>{"indicate-confirmed"});
  EXPECT_EQ(rsi_ble_indicate_value(a.data(), value, 1, &v), 0);
  EXPECT_EQ(events(), std::vector<std::string>{"indicate-confirmed"}) << "confirmed at once";

  // A disconnection ends what was pending.
  ble::central_confirm(ble::Confirm::kOff);
  ASSERT_EQ(rsi_ble_indicate_value(a.data(), value, 1, &v), 0);
  ASSERT_EQ(rsi_ble_disconnect(a.data()), 0);
  // The disconnect is the sole event: the pending indication is dropped and not reported as
  // confirmed.
  EXPECT_EQ(events(), std::vector<std::string>{"disconnect"});
  // 0x16 is the standard reason for a connection ended by the local host, here the firmware's own
  // rsi_ble_disconnect.
  EXPECT_EQ(seen.last_reason, 0x16);
  EXPECT_FALSE(ble::state().indication_pending);
  EXPECT_EQ(rsi_ble_indicate_value(a.data(), value, 1, &v), RSI_BLE_ERROR_NOT_CONNECTED);
}

TEST_F(NwpBleTest, JustWorksPairingThenEncryptionWithTheStoredLtkAfterAPowerCycle) {
  connect();
  Bytes a = peer();
  EXPECT_EQ(rsi_ble_smp_pair_response(a.data(), 3, 1), RSI_BLE_ERROR_NOT_SUPPORTED) << "nobody asked";
  ASSERT_EQ(ble::central_pair(), "");
  EXPECT_EQ(events(), std::vector<std::string>{"smp-response"});
  EXPECT_EQ(seen.last[6], 3) << "the phone pairs as NoInputNoOutput";
  ASSERT_EQ(rsi_ble_smp_pair_response(a.data(), 3, 1), 0);
  // Encryption is reported before the keys, and one accepting response is enough for both.
  EXPECT_EQ(events(), (std::vector<std::string>{"encrypt-started", "security-keys"}));
  EXPECT_EQ(seen.last.size(), 80u);
  EXPECT_TRUE(ble::state().encrypted);
  EXPECT_TRUE(ble::state().central_bonded);
  ble::central_disconnect();
  events();
  advertise();
  ASSERT_EQ(ble::central_connect(), "");
  // Bonded or not, the phone has not called central_pair on this link, so neither kind of reply
  // has anything to answer.
  EXPECT_EQ(rsi_ble_smp_pair_response(a.data(), 3, 1), RSI_BLE_ERROR_NOT_SUPPORTED) << "a new link has no request";
  EXPECT_EQ(rsi_ble_ltk_req_reply(a.data(), 0, nullptr), RSI_BLE_ERROR_NOT_SUPPORTED) << "nor an LTK request";
  ble::central_disconnect();
  events();

  power_on();  // the phone keeps its bond in the state directory
  // reset() starts without a peer, so this can only have come from the file in the state
  // directory.
  EXPECT_TRUE(ble::state().central_bonded);
}

TEST_F(NwpBleTest, LtkRepliesDecideTheEncryption) {
  connect();
  Bytes a = peer();
  ASSERT_EQ(ble::central_pair(), "");
  events();
  // Serves just as storage for the 16 key bytes read from the phone's bond file.
  rsi_bt_event_encryption_enabled_t enc{};
  // This first pairing makes the phone store the LTK that the rows below answer with.
  ASSERT_EQ(rsi_ble_smp_pair_response(a.data(), 3, 1), 0);
  ble::run_events();
  ble::central_disconnect();
  events();
  std::string bond;
  {
    FILE* f = fopen((dir_ + "/ble-central-bond").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    bond.assign(buf, n);
  }
  auto at = bond.find("ltk ");
  ASSERT_NE(at, std::string::npos);
  // Two hex digits per byte, counted from behind "ltk ": byte 0 is at at+4, byte 1 at at+6.
  for (int i = 0; i < 16; ++i) enc.localltk[i] = uint8_t(strtoul(bond.substr(at + 4 + 2 * i, 2).c_str(), nullptr, 16));

  // The bond outlives a failed attempt: the row after the wrong key still gets an LTK request.
  struct Row {
    const char* label;
    uint8_t reply_type;
    bool right_key;
    std::vector<std::string> events;
    bool encrypted;
  } rows[] = {
      {"the stored key", 1, true, {"encrypt-started"}, true},
      {"another key", 1, false, {"disconnect"}, false},
      {"no key", 0, false, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Needed in each round, since connecting stopped the advertising.
    advertise();
    ASSERT_EQ(ble::central_connect(), "");
    events();
    ASSERT_EQ(ble::central_pair(), "");
    // With a bond the same central_pair() asks for the stored key, where a phone without one sends
    // a pairing request.
    ASSERT_EQ(events(), std::vector<std::string>{"ltk-request"});
    uint8_t key[16];
    memcpy(key, enc.localltk, 16);
    // One flipped bit is enough to make it a different key.
    if (!row.right_key) key[0] ^= 1;
    ASSERT_EQ(rsi_ble_ltk_req_reply(a.data(), row.reply_type, key), 0);
    EXPECT_EQ(events(), row.events);
    EXPECT_EQ(ble::state().encrypted, row.encrypted);
    // The wrong key has already ended the link; the other two rows leave it up, encrypted or not.
    if (ble::state().connected) {
      ble::central_disconnect();
      events();
    }
  }
}

TEST_F(NwpBleTest, TheJournalKeepsArgumentsAndScriptedStatusesAnswerWithoutRunning) {
  // Makes entry 0 the first call of this test, whatever was journalled while the model was set up.
  sim::nwp::clear_journal();
  uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(rsi_ble_addto_acceptlist(addr, 1), 0);
  // The 2 is how many calls get this status; the third one after it runs normally again.
  sim::nwp::script_status("rsi_ble_addto_acceptlist", uint32_t(RSI_BLE_ERROR_TABLE_FULL), 2);
  EXPECT_EQ(rsi_ble_addto_acceptlist(addr, 1), RSI_BLE_ERROR_TABLE_FULL);
  EXPECT_EQ(rsi_ble_addto_acceptlist(addr, 1), RSI_BLE_ERROR_TABLE_FULL);
  EXPECT_EQ(rsi_ble_addto_acceptlist(addr, 1), 0);
  // The first and the last of the four calls took effect. Both carry the same address, so a
  // duplicate is kept as a second entry.
  EXPECT_EQ(ble::state().accept_list.size(), 2u) << "scripted calls did nothing";
  auto j = sim::nwp::journal();
  // Scripted calls are journalled too, although they had no effect.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].call, "rsi_ble_addto_acceptlist");
  // The journal writes addresses with the most significant byte first, the reverse of the array,
  // followed by the address type.
  EXPECT_EQ(j[0].args, "06:05:04:03:02:01 1");
  EXPECT_EQ(int32_t(j[1].status), RSI_BLE_ERROR_TABLE_FULL);

  uint8_t irk[16] = {0xAA};
  ASSERT_EQ(rsi_ble_set_local_irk_value(irk), 0);
  EXPECT_EQ(sim::nwp::journal().back().args, "") << "keys never reach the journal";
}

}  // namespace
