// The BLE service on host-link channel 5 in virtual time, with velkor-host's
// link engine as the host and the NWP model's phone as the client: status
// right after the link comes up, the BLE Init and the six service Inits with
// their exact responses, Deinit and re-Init over the same attribute table, a
// table of hostile frames after which the service still answers; then the
// worker and the device: advertising, values both ways, bonding across a
// restart, forgetting, stopping while connected, a failing host link,
// connection tuning and the event queue's limits.
#include <string.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ble.h"
#include "ble_device.h"
#include "ble_worker.h"
#include "key_services_fixture.h"
#include "nwp_ble_sim.h"
#include "omek_kernel.h"
#include "omek_record.h"
#include "omek_thread.h"
#include "rsi_ble.h"
#include "sl_nwp.h"

using velkor::host::Channel;
using velkor::testing::KeyServicesTest;

namespace {

using Bytes = std::vector<uint8_t>;

size_t services_in(const std::vector<std::string>& table) {
  size_t n = 0;
  for (const auto& line : table) n += line.starts_with("service ");
  return n;
}

Bytes frame(uint8_t command, uint8_t source, uint8_t type, const Bytes& data = {}, uint16_t service_index = 0,
            uint32_t num = 0, uint8_t result = 1) {
  BleIntercomFrameHeader h{};
  h.result = result;
  h.command = command;
  h.service_index = service_index;
  h.num = num;
  h.source = source;
  h.frame_type = type;
  h.data_size = uint32_t(data.size());
  Bytes out(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes system_request(uint8_t command) {
  return frame(command, BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest);
}

// An Init pack giving every characteristic of `service` a value of `size`
// bytes (its fixed size when it has one).
Bytes init_pack(uint8_t service, uint8_t fill = 0x41) {
  const BleServiceDescriptor& d = ble_service_config[service];
  Bytes p(4);
  uint32_t n = d.char_count;
  memcpy(p.data(), &n, 4);
  for (uint16_t i = 0; i < d.char_count; i++) {
    uint16_t size = d.char_descriptors[i].initial_data_size ? d.char_descriptors[i].initial_data_size : 8;
    BleCharacteristicDataHeader e{i, size, BleIntercomFrameTypeRequest, 0};
    p.insert(p.end(), reinterpret_cast<uint8_t*>(&e), reinterpret_cast<uint8_t*>(&e) + sizeof e);
    p.insert(p.end(), size, fill);
  }
  return p;
}

class BleServiceTest : public KeyServicesTest {
 protected:
  // Boots the link, the NVM service, the NWP's event thread (as the Wi-Fi
  // service starts it) and "BleSrv".
  void start() {
    ble_worker_reset_for_test();
    sim::nwp::ble::take_lines();
    boot_key_services(nullptr, [this] {
      sl_wifi_device_configuration_t config{};
      omek_check(sl_wifi_init(&config, nullptr, sl_wifi_default_event_handler) == SL_STATUS_OK);
      omek_thread_start(omek_thread_alloc_ex("Probe", 2048, probe_thread, this));
      ble_srv(nullptr);
    });
    run_for(3000);
    peer->open_channel(Channel::kBle);
    run_for(100);
    ASSERT_TRUE(peer->synchronised);
    ble = ble_get_instance();
    ASSERT_NE(ble, nullptr);
  }
  void TearDown() override {
    KeyServicesTest::TearDown();
    ble_worker_reset_for_test();
  }
  void send(const Bytes& f) {
    ASSERT_TRUE(peer->send(Channel::kBle, f));
    run_for(300);
  }
  std::vector<Bytes> replies() const {
    std::vector<Bytes> out;
    for (const auto& f : peer->frames)
      if (f.channel_id == IntercomChannelIdBle) out.push_back(f.payload);
    return out;
  }
  static BleIntercomFrameHeader header(const Bytes& f) {
    BleIntercomFrameHeader h{};
    memcpy(&h, f.data(), sizeof h);
    return h;
  }
  Bytes last() const {
    auto r = replies();
    return r.empty() ? Bytes{} : r.back();
  }
  void init_all() {
    send(system_request(BleCommandInit));
    for (uint8_t s = 0; s < BleServiceIndexCount; s++)
      send(frame(BleServiceCommandInit, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, init_pack(s), s));
  }
  // Runs `job` on a firmware thread (kernel objects such as the registry's
  // lock are for firmware threads only) and lets virtual time pass until it
  // has run.
  void on_firmware(std::function<void()> job) {
    probe_job_ = std::move(job);
    probe_pending_ = true;
    for (int i = 0; i < 100 && probe_pending_; i++) run_for(10);
    ASSERT_FALSE(probe_pending_) << "the probe thread did not run the job";
  }
  Ble* ble = nullptr;

 private:
  static int32_t probe_thread(void* self) {
    auto* t = static_cast<BleServiceTest*>(self);
    for (;;) {
      if (t->probe_pending_) {
        t->probe_job_();
        t->probe_pending_ = false;
      }
      omek_delay_ms(5);
    }
  }
  std::function<void()> probe_job_;
  std::atomic<bool> probe_pending_{false};
};

TEST_F(BleServiceTest, GetStatusRightAfterTheLinkComesUpReportsResetAndEchoesTheHeader) {
  start();
  send(frame(BleCommandGetStatus, BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, {}, 3, 0x12345678));
  ASSERT_EQ(replies().size(), 1u);
  Bytes r = last();
  ASSERT_EQ(r.size(), 14u + 19u);
  BleIntercomFrameHeader h = header(r);
  EXPECT_EQ(h.result, 1);
  EXPECT_EQ(h.command, BleCommandGetStatus);
  EXPECT_EQ(h.service_index, 3);
  EXPECT_EQ(h.num, 0x12345678u);
  EXPECT_EQ(h.source, BleIntercomFrameSourceSystem);
  EXPECT_EQ(h.frame_type, BleIntercomFrameTypeResponse);
  EXPECT_EQ(h.data_size, 19u);
  EXPECT_EQ(r[14], BleServiceStatusReset);
  EXPECT_EQ(Bytes(r.begin() + 15, r.end()), Bytes(18, 0));
}

TEST_F(BleServiceTest, InitAndSixServiceInitsAnswerExactlyAndReadyComesOnlyAfterTheSixth) {
  start();
  send(system_request(BleCommandInit));
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(header(last()).command, BleCommandInit);
  EXPECT_EQ(header(last()).frame_type, BleIntercomFrameTypeResponse);
  EXPECT_EQ(header(last()).data_size, 0u);
  // Battery: 4 + 9 + 1 + 9 + 3; Nordic UART: 4 + 3 * 9 + 237 + 237 + 4.
  const uint32_t want_size[] = {4 + 9 + 8 + 9 + 8, 4 + 9 + 4, 4 + 3 * (9 + 8), 26, 509, 4 + 2 * (9 + 237)};
  for (uint8_t s = 0; s < BleServiceIndexCount; s++) {
    EXPECT_NE(ble_get_status(ble), BleServiceStatusReady) << "before service " << int(s);
    send(frame(BleServiceCommandInit, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, init_pack(s), s, 7));
    Bytes r = last();
    BleIntercomFrameHeader h = header(r);
    SCOPED_TRACE(ble_service_config[s].name);
    EXPECT_EQ(h.result, 1);
    EXPECT_EQ(h.command, BleServiceCommandInit);
    EXPECT_EQ(h.service_index, s);
    EXPECT_EQ(h.num, 0u);
    EXPECT_EQ(h.source, BleIntercomFrameSourceService);
    EXPECT_EQ(h.frame_type, BleIntercomFrameTypeResponse);
    EXPECT_EQ(h.data_size, want_size[s]);
    ASSERT_EQ(r.size(), 14u + h.data_size);
    uint32_t count;
    memcpy(&count, r.data() + 14, 4);
    EXPECT_EQ(count, ble_service_config[s].char_count);
    for (uint32_t i = 0; i < count; i++) {
      BleCharacteristicDataHeader e;
      memcpy(&e, r.data() + 18 + 9 * i, 9);
      EXPECT_EQ(e.index, i);
      EXPECT_EQ(e.data_size, 0);
      EXPECT_EQ(e.frame_type, BleIntercomFrameTypeResponse);
      EXPECT_EQ(e.seq_num, 0u);
    }
    // The bytes after the last entry are zero.
    EXPECT_EQ(Bytes(r.begin() + 18 + 9 * count, r.end()), Bytes(r.size() - 18 - 9 * count, 0));
  }
  EXPECT_EQ(ble_get_status(ble), BleServiceStatusReady);
  send(system_request(BleCommandGetStatus));
  EXPECT_EQ(last()[14], BleServiceStatusReady);
}

TEST_F(BleServiceTest, DiscoveryShowsTheSixServicesAtTheirHandles) {
  start();
  init_all();
  ASSERT_EQ(ble_get_status(ble), BleServiceStatusReady);
  std::vector<std::string> table = sim::nwp::ble::central_discover();
  EXPECT_EQ(services_in(table), 6u);
  const std::vector<std::string> want_uart = {
      "service 24..31 6E400001-B5A3-F393-E0A9-E50E24DCCA9E",
      "  char 25 value 26 props 0x08 6E400002-B5A3-F393-E0A9-E50E24DCCA9E",
      "  char 27 value 28 props 0x22 6E400003-B5A3-F393-E0A9-E50E24DCCA9E",
      "    cccd 29",
      "  char 30 value 31 props 0x0A 6E400004-B5A3-F393-E0A9-E50E24DCCA9E",
      "service 32..37 0000FFE0-0000-1000-8000-00805F9B34FB",
      "  char 33 value 34 props 0x0A 0000FFE2-0000-1000-8000-00805F9B34FB",
      "  char 35 value 36 props 0x12 0000FFE1-0000-1000-8000-00805F9B34FB",
      "    cccd 37",
  };
  ASSERT_GE(table.size(), want_uart.size());
  EXPECT_EQ(std::vector<std::string>(table.end() - want_uart.size(), table.end()), want_uart);
  // CCCDs only after notify/indicate characteristics.
  for (size_t i = 1; i < table.size(); i++)
    if (table[i].starts_with("    cccd")) {
      unsigned props = std::stoul(table[i - 1].substr(table[i - 1].find("props ") + 6, 4), nullptr, 16);
      EXPECT_NE(props & 0x30, 0u) << table[i - 1];
    }
  BleServiceObject* uart = ble_get_service(ble, BleServiceIndexNordicUart);
  BleServiceObject* hm10 = ble_get_service(ble, BleServiceIndexHm10Uart);
  EXPECT_EQ(uart->chars[1].cccd_handle, 29);
  EXPECT_EQ(uart->chars[2].handle, 31);
  EXPECT_EQ(hm10->chars[1].cccd_handle, 37);
  EXPECT_EQ(uart->chars[0].cccd_handle, 0);  // write only: no CCCD
}

TEST_F(BleServiceTest, DeinitThenReInitKeepsTheSameTableWithEachServiceOnce) {
  start();
  init_all();
  ASSERT_EQ(ble_get_status(ble), BleServiceStatusReady);
  std::vector<std::string> table = sim::nwp::ble::central_discover();
  uint16_t cnt = ble_get_service(ble, BleServiceIndexNordicUart)->chars[2].handle;
  size_t before = replies().size();
  send(system_request(BleCommandDeinit));
  EXPECT_EQ(replies().size(), before);  // Deinit has no response
  EXPECT_EQ(ble_get_status(ble), BleServiceStatusError);
  init_all();
  EXPECT_EQ(ble_get_status(ble), BleServiceStatusReady);
  EXPECT_EQ(services_in(sim::nwp::ble::central_discover()), 6u);
  EXPECT_EQ(sim::nwp::ble::central_discover(), table);
  EXPECT_EQ(ble_get_service(ble, BleServiceIndexNordicUart)->chars[2].handle, cnt);
}

// The registry as the worker uses it: every value and CCCD handle leads to
// its service and characteristic; declarations, handles between services
// and handles past the table lead nowhere. A Deinit and a second Init keep
// it as it was.
TEST_F(BleServiceTest, RegistryMapsValueAndCccdHandlesToTheirCharacteristicsAndNothingElse) {
  start();
  init_all();
  ASSERT_EQ(ble_get_status(ble), BleServiceStatusReady);
  struct Expect {
    uint16_t handle;
    uint8_t service;
    uint16_t char_index;
  };
  std::vector<Expect> expected;
  for (uint8_t s = 0; s < BleServiceIndexCount; s++) {
    BleServiceObject* service = ble_get_service(ble, s);
    for (uint16_t i = 0; i < service->config->char_count; i++) {
      ASSERT_NE(service->chars[i].handle, 0) << service->config->name << " " << i;
      expected.push_back({service->chars[i].handle, s, i});
      if (service->chars[i].cccd_handle) expected.push_back({service->chars[i].cccd_handle, s, i});
    }
  }
  // Spot checks against the table the phone discovers.
  auto has = [&](uint16_t handle, uint8_t service, uint16_t index) {
    for (const Expect& e : expected)
      if (e.handle == handle) return e.service == service && e.char_index == index;
    return false;
  };
  EXPECT_TRUE(has(26, BleServiceIndexNordicUart, 0));  // Uart Rx value
  EXPECT_TRUE(has(29, BleServiceIndexNordicUart, 1));  // Uart Tx CCCD
  EXPECT_TRUE(has(31, BleServiceIndexNordicUart, 2));  // Uart Cnt value
  EXPECT_TRUE(has(37, BleServiceIndexHm10Uart, 1));    // HM10 Tx CCCD

  auto check_registry = [&](const char* when) {
    SCOPED_TRACE(when);
    std::set<uint16_t> mapped;
    for (const Expect& e : expected) mapped.insert(e.handle);
    on_firmware([&] {
      BleServiceRegistry* registry = ble_worker_registry();
      ASSERT_NE(registry, nullptr);
      EXPECT_EQ(ble_service_registry_count(registry), expected.size());
      for (const Expect& e : expected) {
        BleServiceRegistryEntry entry{};
        ASSERT_TRUE(ble_service_registry_get_service_entry(registry, e.handle, &entry)) << "handle " << e.handle;
        EXPECT_EQ(entry.service, ble_get_service(ble, e.service)) << "handle " << e.handle;
        EXPECT_EQ(entry.char_index, e.char_index) << "handle " << e.handle;
      }
      // Service and characteristic declarations, handle 0, and handles
      // past the last attribute.
      for (uint32_t h = 0; h <= 0xFFFF; h += (h < 64 ? 1 : 997)) {
        if (mapped.count(uint16_t(h))) continue;
        BleServiceRegistryEntry entry{};
        EXPECT_FALSE(ble_service_registry_get_service_entry(registry, uint16_t(h), &entry)) << "handle " << h;
      }
    });
  };
  check_registry("after the first Init");
  // A disconnection clears every client configuration the registry knows.
  on_firmware([&] {
    for (const Expect& e : expected) ble_get_service(ble, e.service)->chars[e.char_index].cccd_value = 3;
    ble_service_registry_reset_cccds(ble_worker_registry());
    for (const Expect& e : expected)
      EXPECT_EQ(ble_get_service(ble, e.service)->chars[e.char_index].cccd_value, 0) << "handle " << e.handle;
  });
  send(system_request(BleCommandDeinit));
  init_all();
  ASSERT_EQ(ble_get_status(ble), BleServiceStatusReady);
  check_registry("after Deinit and a second Init");
}

TEST_F(BleServiceTest, CommandsBeforeInitGetAFailureNotAHalt) {
  start();
  send(frame(BleServiceCommandInit, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, init_pack(0), 0));
  EXPECT_FALSE(ble_gatt_service_is_ready(ble_get_service(ble, 0)));
  EXPECT_STREQ(ble_gatt_service_error(ble_get_service(ble, 0)), "Failed to register service");
  send(system_request(BleCommandEnable));
  BleIntercomFrameHeader h = header(last());
  EXPECT_EQ(h.command, BleCommandEnable);
  EXPECT_EQ(h.result, 0);  // no radio to start
  send(system_request(BleCommandForgetPairing));
  EXPECT_EQ(header(last()).result, 0);
}

TEST_F(BleServiceTest, HostileFramesAreDroppedAndAValidGetStatusIsStillAnswered) {
  start();
  send(system_request(BleCommandInit));
  Bytes long_value_pack(4);
  {
    uint32_t n = 1;
    memcpy(long_value_pack.data(), &n, 4);
    BleCharacteristicDataHeader e{0, 241, BleIntercomFrameTypeRequest, 0};
    long_value_pack.insert(long_value_pack.end(), (uint8_t*)&e, (uint8_t*)&e + 9);
    long_value_pack.insert(long_value_pack.end(), 241, 0x55);
  }
  Bytes bad_index_pack(4);
  {
    uint32_t n = 1;
    memcpy(bad_index_pack.data(), &n, 4);
    BleCharacteristicDataHeader e{9, 0, BleIntercomFrameTypeRequest, 0};
    bad_index_pack.insert(bad_index_pack.end(), (uint8_t*)&e, (uint8_t*)&e + 9);
  }
  Bytes truncated_pack = init_pack(4);
  truncated_pack.resize(truncated_pack.size() - 100);
  Bytes past_end = system_request(BleCommandGetStatus);
  past_end[10] = 50;  // data_size 50, nothing follows
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the header", Bytes(13, 0x01)},
      {"data_size past the received bytes", past_end},
      {"data_size near 4 GiB", [] { Bytes f = system_request(BleCommandGetStatus); f[13] = 0xFF; return f; }()},
      {"over 1004 bytes", frame(BleCommandGetStatus, 1, 1, Bytes(991, 0))},
      {"unknown source", frame(BleCommandGetStatus, 0, 1)},
      {"unknown type", frame(BleCommandGetStatus, 1, 0)},
      {"command 0", system_request(0)},
      {"command 8", system_request(8)},
      {"command 255", system_request(255)},
      {"response to SetStatus", frame(BleCommandSetStatus, 1, 2)},
      {"request SetStatus", system_request(BleCommandSetStatus)},
      {"service_index 6", frame(BleServiceCommandInit, 2, 1, init_pack(0), 6)},
      {"service_index 0xFFFF", frame(BleServiceCommandInit, 2, 1, init_pack(0), 0xFFFF)},
      {"service command 0", frame(0, 2, 1, init_pack(0), 0)},
      {"service command 9", frame(9, 2, 1, init_pack(0), 0)},
      {"service result 0", frame(BleServiceCommandInit, 2, 1, init_pack(1), 1, 0, 0)},
      {"empty Init", frame(BleServiceCommandInit, 2, 1, {}, 2)},
      {"pack entry index past the count", frame(BleServiceCommandInit, 2, 1, bad_index_pack, 1)},
      {"pack truncated", frame(BleServiceCommandInit, 2, 1, truncated_pack, 4)},
      {"first value of 241 bytes into a characteristic sized by it",
       frame(BleServiceCommandInit, 2, 1, long_value_pack, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) continue;
    size_t before = replies().size();
    if (c.bytes.size() > 1004) peer->send(Channel::kBle, c.bytes);
    else send(c.bytes);
    run_for(300);
    // A refused value does not fail the Init it came in: that one is answered.
    bool answered = strstr(c.name, "241") != nullptr;
    EXPECT_EQ(replies().size(), before + answered);
  }
  // The Device Name stays unset: the 241-byte first value was refused.
  EXPECT_EQ(ble_get_service(ble, 0)->chars[0].data, nullptr);
  EXPECT_FALSE(ble_gatt_service_is_ready(ble_get_service(ble, 1)));
  send(frame(BleCommandGetStatus, BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, {}, 2, 99));
  BleIntercomFrameHeader h = header(last());
  EXPECT_EQ(h.command, BleCommandGetStatus);
  EXPECT_EQ(h.frame_type, BleIntercomFrameTypeResponse);
  EXPECT_EQ(h.num, 99u);
  EXPECT_EQ(h.data_size, 19u);
}


// ============================================================ the device

namespace phone = sim::nwp::ble;

std::string hex_of(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

Bytes pack_one(uint16_t index, const Bytes& value, uint32_t seq, uint8_t type = BleIntercomFrameTypeRequest) {
  Bytes p(4);
  uint32_t one = 1;
  memcpy(p.data(), &one, 4);
  BleCharacteristicDataHeader e{index, uint16_t(value.size()), type, seq};
  p.insert(p.end(), reinterpret_cast<uint8_t*>(&e), reinterpret_cast<uint8_t*>(&e) + sizeof e);
  p.insert(p.end(), value.begin(), value.end());
  return p;
}

// The advertising data of the open form for `name`.
Bytes open_advertising(const std::string& name) {
  Bytes d = {0x02, 0x01, 0x06, 0x03, 0x02, 0x8A, 0x30, 0x03, 0x19, 0x80, 0x08, 0x03, 0xFF, 0xFF, 0xFF};
  d.push_back(uint8_t(name.size() + 1));
  d.push_back(0x09);
  d.insert(d.end(), name.begin(), name.end());
  return d;
}

const Bytes kBondedAdvertising = {0x02, 0x01, 0x06, 0x03, 0x02, 0x8A, 0x30};
const Bytes kPhone = {0x66, 0x55, 0x44, 0x33, 0x22, 0xC1};  // C1:22:33:44:55:66, LSB first
const char* kPhoneText = "C1:22:33:44:55:66";
const char* kKeepStateEnv = "VELKOR_BLE_TEST_STATE_DIR";

class BleDeviceTest : public BleServiceTest {
 protected:
  std::string state_dir() override {
    if (const char* dir = getenv(kKeepStateEnv)) {
      keep_state_dir_ = true;
      return dir;
    }
    return BleServiceTest::state_dir();
  }
  // Booted, the six services initialised, the radio enabled; the status the
  // Enable reported.
  uint8_t start_enabled() {
    start();
    init_all();
    EXPECT_EQ(ble_get_status(ble), BleServiceStatusReady);
    return enable();
  }
  uint8_t enable() {
    send(system_request(BleCommandEnable));
    Bytes r = last();
    EXPECT_EQ(header(r).command, BleCommandEnable);
    EXPECT_EQ(header(r).result, 1);
    EXPECT_EQ(header(r).data_size, 1u);
    return r.size() > 14 ? r[14] : 0xFF;
  }
  // The SetStatus requests the host received: status and address text.
  std::vector<std::pair<uint8_t, std::string>> set_status() const {
    std::vector<std::pair<uint8_t, std::string>> out;
    for (const Bytes& f : replies()) {
      BleIntercomFrameHeader h = header(f);
      if (h.source != BleIntercomFrameSourceSystem || h.command != BleCommandSetStatus) continue;
      EXPECT_EQ(h.frame_type, BleIntercomFrameTypeRequest);
      EXPECT_EQ(h.result, 1);
      EXPECT_EQ(h.data_size, 19u);
      EXPECT_EQ(f.size(), 33u);
      EXPECT_EQ(f.back(), 0) << "the address text ends with its NUL";
      out.emplace_back(f[14], std::string(reinterpret_cast<const char*>(f.data() + 15)));
    }
    return out;
  }
  // The phone connects, pairs (or encrypts with its bond) and the
  // connection's tuning ends.
  void connect_secured() {
    ASSERT_EQ(phone::central_connect(), "");
    run_for(100);
    ASSERT_EQ(phone::central_pair(), "");
    run_for(6000);
    ASSERT_TRUE(phone::state().encrypted);
  }
  BleServiceObject* service(uint8_t index) { return ble_get_service(ble, index); }
  // The last response to a system `command`.
  Bytes response_to(uint8_t command) const {
    auto r = replies();
    for (auto it = r.rbegin(); it != r.rend(); ++it) {
      BleIntercomFrameHeader h = header(*it);
      if (h.source == BleIntercomFrameSourceSystem && h.frame_type == BleIntercomFrameTypeResponse &&
          h.command == command)
        return *it;
    }
    return {};
  }
  // The 18 address bytes of the last GetStatus response.
  Bytes address_of_last() const {
    Bytes r = last();
    return r.size() == 33 ? Bytes(r.begin() + 15, r.end()) : Bytes{};
  }
  // The bond record as stored, or empty.
  Bytes stored_bond() {
    Bytes out;
    on_firmware([&] {
      Nvm* nvm = static_cast<Nvm*>(omek_record_open("nvm"));
      size_t len = 0;
      if (nvm_exists(nvm, NvmKeyBlePairingData, &len)) {
        out.resize(len);
        EXPECT_TRUE(nvm_read(nvm, NvmKeyBlePairingData, out.data(), len));
      }
      omek_record_close("nvm");
    });
    return out;
  }
  // A record as the NWP delivers it, straight into the worker's queue.
  void deliver(BleIncomingNwpEventType type, const Bytes& record) {
    on_firmware([&] { ble_worker_spawn_event(type, uint32_t(record.size()), record.data()); });
  }
  size_t count_in_log(const std::string& text) const {
    size_t n = 0;
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) n++;
    return n;
  }
  size_t journal_count(const std::string& call) const {
    size_t n = 0;
    for (const auto& e : sim::nwp::journal()) n += e.call == call;
    return n;
  }
};

TEST_F(BleDeviceTest, EnableWithoutABondAdvertisesTheNameOpenlyWithTheseParameters) {
  EXPECT_EQ(start_enabled(), BleServiceStatusAdvertising);
  phone::State s = phone::state();
  EXPECT_TRUE(s.advertising);
  EXPECT_EQ(s.adv_data, open_advertising("KADU Bar"));
  EXPECT_EQ(s.adv_data.size(), 17u + 8u);
  EXPECT_EQ(s.event_properties, 0x0001);  // connectable
  EXPECT_EQ(s.interval_min, 256u);        // 160 ms
  EXPECT_EQ(s.interval_max, 512u);        // 320 ms
  EXPECT_EQ(s.channel_map, 7);
  EXPECT_EQ(s.tx_power, 127);
  EXPECT_EQ(s.primary_phy, 1);
  EXPECT_EQ(s.secondary_phy, 1);
  EXPECT_EQ(s.own_addr_type, 0);  // public
  EXPECT_EQ(s.filter_policy, 0);
  EXPECT_TRUE(s.accept_list.empty());
  EXPECT_TRUE(s.scan_request_notify);
  EXPECT_TRUE(logged("Start advertising..."));
  EXPECT_TRUE(logged("Device not paired"));
  EXPECT_EQ(stored_bond(), Bytes{});
  // A second Enable finds the worker running.
  EXPECT_EQ(enable(), BleServiceStatusAdvertising);
  EXPECT_EQ(count_in_log("Worker Thread Start"), 1u);
  // GetStatus: the status and no peer.
  send(system_request(BleCommandGetStatus));
  EXPECT_EQ(last()[14], BleServiceStatusAdvertising);
  EXPECT_EQ(address_of_last(), Bytes(18, 0));
}

// Names whose advertising data would pass the NWP's 200 bytes end in "..."
// so that the data fits; shorter names are advertised whole.
TEST_F(BleDeviceTest, TheAdvertisedNameIsCutWithDotsToFitTheNwpsTwoHundredBytes) {
  start_enabled();
  struct Case {
    const char* label;
    std::string name;
    std::string advertised;
  };
  const std::string a183(183, 'n'), a240(240, 'm');
  const Case cases[] = {
      {"short", "Lamp", "Lamp"},
      {"exactly fits (183)", a183, a183},
      {"one over (184)", std::string(184, 'o'), std::string(180, 'o') + "..."},
      {"240 characters", a240, std::string(180, 'm') + "..."},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    on_firmware([&] { ble_worker_set_name(c.name.c_str()); });
    phone::State s = phone::state();
    EXPECT_TRUE(s.advertising);
    EXPECT_EQ(s.adv_data, open_advertising(c.advertised));
    EXPECT_LE(s.adv_data.size(), 200u);
  }
  EXPECT_FALSE(logged("set ae data failed"));
  // The host's Device Name becomes the advertised name (text up to its NUL).
  BleServiceObject* access = service(BleServiceIndexGenericAccess);
  send(frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest,
             pack_one(0, {'D', 'e', 's', 'k', 0, 'x'}, access->chars[0].sequence_num), BleServiceIndexGenericAccess));
  EXPECT_EQ(phone::state().adv_data, open_advertising("Desk"));
}

// A host value reaches a subscribed, encrypted phone as one notification
// and the host gets its Update Response with the sequence number it sent.
TEST_F(BleDeviceTest, ABatteryValueReachesTheSubscribedPhoneAsOneNotification) {
  start_enabled();
  connect_secured();
  BleServiceObject* battery = service(BleServiceIndexBattery);
  uint16_t level = battery->chars[0].handle;
  ASSERT_EQ(phone::central_subscribe(level, phone::Subscription::kNotify), "");
  run_for(100);
  EXPECT_TRUE(logged("Notifications enabled"));
  phone::take_lines();
  uint32_t seq = battery->chars[0].sequence_num;
  size_t before = replies().size();
  send(frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest,
             pack_one(0, {87}, seq), BleServiceIndexBattery, 5));
  EXPECT_EQ(phone::take_lines(), std::vector<std::string>{"notification " + std::to_string(level) + " 57"});
  ASSERT_EQ(replies().size(), before + 1);
  Bytes r = last();
  BleIntercomFrameHeader h = header(r);
  EXPECT_EQ(h.command, BleServiceCommandUpdate);
  EXPECT_EQ(h.frame_type, BleIntercomFrameTypeResponse);
  EXPECT_EQ(h.service_index, BleServiceIndexBattery);
  BleCharacteristicDataHeader e;
  memcpy(&e, r.data() + 18, sizeof e);
  EXPECT_EQ(e.index, 0);
  EXPECT_EQ(e.frame_type, BleIntercomFrameTypeResponse);
  EXPECT_EQ(e.seq_num, seq);
  EXPECT_EQ(battery->chars[0].state, BleCharacteristicStateIdle);
}

// 237 bytes at the default MTU of 23 go out as 12 indications of at most 20
// bytes, in order, each after the previous one's confirmation; a withheld
// confirmation ends the transfer.
TEST_F(BleDeviceTest, UartTxOfTwoHundredThirtySevenBytesIsTwelveConfirmedIndications) {
  start_enabled();
  connect_secured();
  BleServiceObject* uart = service(BleServiceIndexNordicUart);
  uint16_t tx = uart->chars[1].handle;
  ASSERT_EQ(phone::central_subscribe(tx, phone::Subscription::kIndicate), "");
  run_for(100);
  phone::take_lines();
  Bytes value(237);
  for (size_t i = 0; i < value.size(); i++) value[i] = uint8_t(i * 7 + 1);
  send(frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest,
             pack_one(1, value, uart->chars[1].sequence_num), BleServiceIndexNordicUart));
  std::vector<std::string> lines = phone::take_lines();
  ASSERT_EQ(lines.size(), 12u);
  std::string prefix = "indication " + std::to_string(tx) + " ";
  std::string joined;
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
    std::string chunk = lines[i].substr(prefix.size());
    EXPECT_EQ(chunk.size(), i < 11 ? 40u : 34u) << "chunk " << i;
    joined += chunk;
  }
  EXPECT_EQ(joined, hex_of(value));
  EXPECT_FALSE(logged("Indicate retry")) << "an indication went out before its predecessor was confirmed";

  // The phone keeps its confirmation: the transfer ends after the first.
  phone::central_confirm(phone::Confirm::kWithhold);
  send(frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest,
             pack_one(1, value, uart->chars[1].sequence_num), BleServiceIndexNordicUart));
  run_for(1500);
  EXPECT_EQ(phone::take_lines().size(), 1u);
  EXPECT_TRUE(logged("Indicate timeout expired"));
  EXPECT_TRUE(logged("- Tx terminated!"));
  // A late confirmation does not let the next indication pass unconfirmed.
  phone::central_confirm(phone::Confirm::kOn);
  run_for(100);
  phone::central_confirm(phone::Confirm::kOff);
  send(frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest,
             pack_one(1, {1, 2, 3}, uart->chars[1].sequence_num), BleServiceIndexNordicUart));
  run_for(1500);
  EXPECT_EQ(count_in_log("Indicate timeout expired"), 2u);
}

// A phone's write waits for the host's acknowledgement; what the worker
// cannot take is refused at once with an ATT error.
TEST_F(BleDeviceTest, APhoneWriteWaitsForTheHostsAcknowledgementAndBadWritesAreRefused) {
  start_enabled();
  ASSERT_EQ(phone::central_connect(), "");
  run_for(100);
  phone::take_lines();
  BleServiceObject* uart = service(BleServiceIndexNordicUart);
  uint16_t rx = uart->chars[0].handle;
  size_t before = replies().size();
  ASSERT_EQ(phone::central_write(rx, {'h', 'e', 'l', 'l', 'o'}), "");
  run_for(300);
  EXPECT_TRUE(phone::take_lines().empty()) << "no answer before the host's";
  ASSERT_EQ(replies().size(), before + 1);
  Bytes r = last();
  EXPECT_EQ(header(r).command, BleServiceCommandUpdate);
  EXPECT_EQ(header(r).frame_type, BleIntercomFrameTypeRequest);
  BleCharacteristicDataHeader e;
  memcpy(&e, r.data() + 18, 9);
  EXPECT_EQ(e.index, 0);
  EXPECT_EQ(e.data_size, 5);
  EXPECT_EQ(std::string(r.begin() + 27, r.begin() + 32), "hello");
  send(frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeResponse,
             pack_one(0, {}, e.seq_num, BleIntercomFrameTypeResponse), BleServiceIndexNordicUart));
  EXPECT_EQ(phone::take_lines(), std::vector<std::string>{"written " + std::to_string(rx)});
  // A late acknowledgement finds no open write: ignored with a warning.
  on_firmware([&] { ble_worker_receive_confirm(rx, 0); });
  EXPECT_TRUE(logged("ignored")) << log_;
  EXPECT_TRUE(phone::take_lines().empty());

  // Records the phone cannot make but a damaged NWP event could carry.
  auto write_record = [&](uint16_t handle, uint8_t length, size_t size) {
    Bytes w(size, 0x5A);
    memcpy(w.data(), kPhone.data(), 6);
    w[7] = 2;  // write request
    w[8] = uint8_t(handle);
    w[9] = uint8_t(handle >> 8);
    if (size > 10) w[10] = length;
    return w;
  };
  struct Case {
    const char* label;
    Bytes record;
    const char* logged;
  };
  const Case cases[] = {
      {"length 0", write_record(rx, 0, 251), "write length outside the record"},
      {"length past the value area", write_record(rx, 241, 251), "write length outside the record"},
      {"length past a short record", write_record(rx, 20, 251 - 230), "record too short"},
      {"record without its length byte", write_record(rx, 0, 10), "record too short"},
      {"unknown handle", write_record(0x00C8, 4, 251), "Not found: 00C8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    deliver(BleIncomingNwpEventTypeWrite, c.record);
    run_for(50);
    EXPECT_TRUE(logged(c.logged)) << log_;
    EXPECT_TRUE(logged("Failed event: 9, sz: " + std::to_string(c.record.size()))) << log_;
    EXPECT_EQ(uart->chars[0].state, BleCharacteristicStateIdle);
  }
  // A write without the write property hears so from the phone's side.
  uint16_t level = service(BleServiceIndexBattery)->chars[0].handle;
  ASSERT_EQ(phone::central_write(level, {50}), "");
  run_for(50);
  EXPECT_EQ(phone::take_lines(), std::vector<std::string>{"att error 0x03 on " + std::to_string(level)});

  // MTU records outside what ATT and the NWP allow are clamped.
  struct Mtu {
    uint16_t reported;
    const char* logged;
  };
  for (const Mtu& m : {Mtu{10, "MTU size: 23, max payload size: 20"}, Mtu{600, "MTU size: 240, max payload size: 237"},
                       Mtu{100, "MTU size: 100, max payload size: 97"}}) {
    SCOPED_TRACE(m.reported);
    Bytes record(8, 0);
    memcpy(record.data(), kPhone.data(), 6);
    record[6] = uint8_t(m.reported);
    record[7] = uint8_t(m.reported >> 8);
    deliver(BleIncomingNwpEventTypeMtu, record);
    run_for(20);
    EXPECT_TRUE(logged(m.logged)) << log_;
  }
  // A new connection starts again at 23: 40 bytes are two indications.
  ASSERT_EQ(phone::central_disconnect(), "");
  run_for(100);
  connect_secured();
  uint16_t tx = uart->chars[1].handle;
  ASSERT_EQ(phone::central_subscribe(tx, phone::Subscription::kIndicate), "");
  run_for(100);
  phone::take_lines();
  send(frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest,
             pack_one(1, Bytes(40, 0x33), uart->chars[1].sequence_num), BleServiceIndexNordicUart));
  EXPECT_EQ(phone::take_lines().size(), 2u);
}

// Reads: from an offset, empty at the end of the value, Invalid Offset past
// it, the client configuration as its value, refused without the read
// property.
TEST_F(BleDeviceTest, PhoneReadsFollowTheOffsetRules) {
  start_enabled();
  ASSERT_EQ(phone::central_connect(), "");
  run_for(100);
  BleServiceObject* uart = service(BleServiceIndexNordicUart);
  uint16_t cnt = uart->chars[2].handle;  // 4 bytes 'A'
  uint16_t tx_cccd = uart->chars[1].cccd_handle;
  uint16_t rx = uart->chars[0].handle;  // write only
  ASSERT_EQ(phone::central_subscribe(tx_cccd, phone::Subscription::kIndicate), "");
  run_for(50);
  phone::take_lines();
  struct Case {
    uint16_t handle, offset;
    std::string line;
  };
  const Case cases[] = {
      {cnt, 0, "read " + std::to_string(cnt) + " 41414141"},
      {cnt, 3, "read " + std::to_string(cnt) + " 41"},
      {cnt, 4, "read " + std::to_string(cnt) + " "},
      {cnt, 5, "att error 0x07 on " + std::to_string(cnt)},
      {tx_cccd, 0, "read " + std::to_string(tx_cccd) + " 0200"},
      {rx, 0, "att error 0x02 on " + std::to_string(rx)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(phone::central_read(c.handle, c.offset), "");
    run_for(50);
    EXPECT_EQ(phone::take_lines(), std::vector<std::string>{c.line});
    EXPECT_FALSE(phone::state().request_outstanding);
  }
}

// The first bonding stores the 118-byte record and the host hears of the
// phone by its address; after the phone leaves, the device advertises only
// to it. With the state kept (kKeepStateEnv) this is the first half of the
// restart test below.
TEST_F(BleDeviceTest, FirstBondingStoresTheRecordAndReportsThePhonesAddress) {
  EXPECT_EQ(start_enabled(), BleServiceStatusAdvertising);
  connect_secured();
  EXPECT_EQ(set_status(), (std::vector<std::pair<uint8_t, std::string>>{{BleServiceStatusConnected, kPhoneText}}));
  Bytes bond = stored_bond();
  ASSERT_EQ(bond.size(), 118u);
  BleSecurityData record;
  memcpy(&record, bond.data(), sizeof record);
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(Bytes(record.irk.Identity_addr, record.irk.Identity_addr + 6), kPhone);
  EXPECT_EQ(Bytes(record.ltk.dev_addr, record.ltk.dev_addr + 6), kPhone);
  EXPECT_NE(Bytes(record.ltk.localltk, record.ltk.localltk + 16), Bytes(16, 0));
  EXPECT_NE(Bytes(record.irk.local_irk, record.irk.local_irk + 16), Bytes(16, 0));
  EXPECT_TRUE(logged("Security data saved"));
  EXPECT_TRUE(logged("RPA keys saved"));
  // No key reaches the log.
  for (const Bytes& key : {Bytes(record.ltk.localltk, record.ltk.localltk + 16),
                           Bytes(record.irk.remote_irk, record.irk.remote_irk + 16),
                           Bytes(record.irk.local_irk, record.irk.local_irk + 16)}) {
    std::string upper = hex_of(key), lower = upper;
    for (char& ch : lower) ch = char(tolower(ch));
    EXPECT_FALSE(logged(upper.substr(0, 8)) || logged(lower.substr(0, 8)));
  }
  EXPECT_TRUE(ble_worker_pairing_exists());
  send(system_request(BleCommandGetStatus));
  EXPECT_EQ(last()[14], BleServiceStatusConnected);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last().data() + 15)), kPhoneText);

  ASSERT_EQ(phone::central_disconnect(), "");
  run_for(200);
  auto reports = set_status();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], std::make_pair(uint8_t(BleServiceStatusConnectable), std::string()));
  send(system_request(BleCommandGetStatus));
  EXPECT_EQ(address_of_last(), Bytes(18, 0));
  phone::State s = phone::state();
  EXPECT_TRUE(s.advertising);
  EXPECT_EQ(s.adv_data, kBondedAdvertising);
  EXPECT_EQ(s.filter_policy, 3);
}

// Boots on the state a first boot left: that first boot is the bonding
// test above, run in a process of its own.
class BleRestartTest : public BleDeviceTest {
 protected:
  void SetUp() override {
    dir_of_first_boot_ = velkor::testing::make_state_dir();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string command = std::string(kKeepStateEnv) + "=" + dir_of_first_boot_ + " '" + self +
                          "' --gtest_filter=BleDeviceTest.FirstBondingStoresTheRecordAndReportsThePhonesAddress > " +
                          dir_of_first_boot_ + "/first-boot.log 2>&1";
    first_boot_status_ = system(command.c_str());
    BleDeviceTest::SetUp();
  }
  std::string state_dir() override { return dir_of_first_boot_; }
  std::string dir_of_first_boot_;
  int first_boot_status_ = -1;
};

// Across a restart of the simulator on the same state: Enable reports
// Connectable, the advertising is the 7-byte bonded form with the phone on
// the accept list, another phone cannot connect and the bonded one
// reconnects with its stored keys, without a new pairing.
TEST_F(BleRestartTest, AfterARestartOnlyTheBondedPhoneConnectsAndNeedsNoNewPairing) {
  ASSERT_EQ(first_boot_status_, 0) << "the first boot failed; see " << dir_of_first_boot_ << "/first-boot.log";
  EXPECT_EQ(start_enabled(), BleServiceStatusConnectable);
  EXPECT_TRUE(logged("RPA init done"));
  phone::State s = phone::state();
  EXPECT_TRUE(s.advertising);
  EXPECT_EQ(s.adv_data, kBondedAdvertising);
  EXPECT_EQ(s.accept_list, std::vector<Bytes>{kPhone});
  EXPECT_EQ(s.filter_policy, 3);
  EXPECT_EQ(s.own_addr_type, 2);
  EXPECT_EQ(s.peer_addr, kPhone);
  EXPECT_EQ(s.resolving_list, std::vector<Bytes>{kPhone});
  EXPECT_TRUE(s.address_resolution);
  EXPECT_TRUE(s.central_bonded);

  EXPECT_NE(phone::central_connect("AA:BB:CC:DD:EE:FF"), "");
  EXPECT_FALSE(phone::state().connected);
  phone::take_lines();
  connect_secured();
  std::vector<std::string> lines = phone::take_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "encrypted with the stored bond"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "paired (Just Works), encrypted"), lines.end());
  EXPECT_TRUE(logged("Encryption start with previously paired device"));
  EXPECT_EQ(set_status(), (std::vector<std::pair<uint8_t, std::string>>{{BleServiceStatusConnected, kPhoneText}}));
}

TEST_F(BleDeviceTest, ForgetPairingWhileConnectedDisconnectsDeletesTheBondAndOpensAdvertising) {
  start_enabled();
  connect_secured();
  ASSERT_EQ(stored_bond().size(), 118u);
  send(system_request(BleCommandForgetPairing));
  Bytes r = response_to(BleCommandForgetPairing);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(header(r).result, 1);
  run_for(200);
  EXPECT_EQ(stored_bond(), Bytes{});
  EXPECT_FALSE(ble_worker_pairing_exists());
  EXPECT_TRUE(logged("Security data removed"));
  EXPECT_TRUE(logged("RPA disabled"));
  auto reports = set_status();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], std::make_pair(uint8_t(BleServiceStatusAdvertising), std::string()));
  phone::State s = phone::state();
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(s.advertising);
  EXPECT_EQ(s.adv_data, open_advertising("KADU Bar"));
  EXPECT_EQ(s.filter_policy, 0);
  EXPECT_TRUE(s.resolving_list.empty());
  // The phone forgets too and bonds again.
  phone::central_forget();
  connect_secured();
  EXPECT_EQ(stored_bond().size(), 118u);
  EXPECT_EQ(set_status().back(), std::make_pair(uint8_t(BleServiceStatusConnected), std::string(kPhoneText)));
}

TEST_F(BleDeviceTest, DisableWhileConnectedReturnsAfterTheDisconnectionAndReportsReady) {
  start_enabled();
  connect_secured();
  size_t reports = set_status().size();
  send(system_request(BleCommandDisable));
  Bytes r = response_to(BleCommandDisable);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(header(r).data_size, 0u);
  EXPECT_EQ(ble_get_status(ble), BleServiceStatusReady);
  EXPECT_TRUE(logged("BLE Stopped"));
  phone::State s = phone::state();
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.advertising);
  EXPECT_EQ(set_status().size(), reports) << "a stop is no disconnection report";
  send(system_request(BleCommandGetStatus));
  EXPECT_EQ(last()[14], BleServiceStatusReady);
  EXPECT_EQ(address_of_last(), Bytes(18, 0));
  // Events while stopped are discarded; Enable starts again with the bond.
  deliver(BleIncomingNwpEventTypeMtu, Bytes(8, 0));
  EXPECT_TRUE(logged("Processor stopped, discard event: 11"));
  EXPECT_EQ(enable(), BleServiceStatusConnectable);
  EXPECT_TRUE(phone::state().advertising);
}

// A Disable whose disconnection the NWP refuses still ends: the device
// gives the connection up instead of waiting for an event that won't come.
TEST_F(BleDeviceTest, DisableEndsEvenWhenTheNwpRefusesTheDisconnection) {
  start_enabled();
  connect_secured();
  sim::nwp::script_status("rsi_ble_disconnect", uint32_t(RSI_BLE_ERROR_NOT_CONNECTED), 1);
  send(system_request(BleCommandDisable));
  EXPECT_FALSE(response_to(BleCommandDisable).empty());
  EXPECT_TRUE(logged("Failed to disconnect, error code : 0xfffffffc"));
  EXPECT_TRUE(logged("BLE Stopped"));
  EXPECT_EQ(ble_get_status(ble), BleServiceStatusReady);
  // The NWP's own disconnection later finds nothing to close.
  ASSERT_EQ(phone::central_disconnect(), "");
  run_for(100);
  EXPECT_EQ(enable(), BleServiceStatusConnectable);
  EXPECT_TRUE(phone::state().advertising);
}

// The host link fails while a phone is connected: the injected Deinit
// stops the worker, which disconnects the phone and stops advertising,
// without the worker and the service waiting on each other.
TEST_F(BleDeviceTest, AHostLinkFailureDisconnectsThePhoneAndStopsAdvertising) {
  start_enabled();
  connect_secured();
  peer->set_rts(false);  // the next heartbeat cannot leave: the link times out
  run_for(15000);
  EXPECT_TRUE(logged("Unrecoverable error"));
  EXPECT_EQ(ble_get_status(ble), BleServiceStatusError);
  EXPECT_TRUE(logged("BLE Stopped"));
  phone::State s = phone::state();
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.advertising);
  // Both threads still run: the phone's events are discarded, the probe
  // thread gets its turn.
  on_firmware([] {});
}

// Connection tuning by what the phone supports: with 2M and long packets
// every step is done; without them the buffer step alone ends it; with a
// PHY update that never completes it gives up after ten rounds and enables
// notifications anyway. A phone that leaves mid-tuning stops its timer.
TEST_F(BleDeviceTest, ConnectionTuningFollowsWhatThePhoneSupports) {
  start_enabled();
  struct Case {
    const char* label;
    phone::CentralAbilities abilities;
    bool leaves_early;
    std::vector<const char*> logged;
    std::vector<const char*> not_logged;
    size_t rounds;
    size_t setphy, set_data_len;
  };
  const Case cases[] = {
      {"2M and long packets", {true, true, true}, false,
       {"PHY set done", "Length set done", "Buffer configuration done", "Notifications enabled"},
       {"Max retry count exceeded", "not supported"}, 3, 1, 1},
      {"neither", {false, false, true}, false,
       {"2MPhy not supported, skip", "Buffer configuration done", "Notifications enabled"},
       {"Max retry count exceeded", "PHY set done", "Length set done"}, 3, 0, 0},
      {"PHY update never completes", {true, true, false}, false,
       {"Max retry count exceeded", "Notifications enabled", "Length set done"}, {"PHY set done"}, 10, 4, 1},
      {"phone leaves during tuning", {true, true, false}, true, {}, {"Max retry count exceeded", "Notifications enabled"},
       2, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    phone::central_forget();
    send(system_request(BleCommandForgetPairing));
    phone::central_abilities(c.abilities);
    sim::nwp::clear_journal();
    log_.clear();
    ASSERT_EQ(phone::central_connect(), "");
    run_for(100);
    ASSERT_EQ(phone::central_pair(), "");
    run_for(c.leaves_early ? 700 : 8000);
    if (c.leaves_early) {
      ASSERT_EQ(phone::central_disconnect(), "");
      run_for(8000);
    }
    for (const char* text : c.logged) EXPECT_TRUE(logged(text)) << text;
    for (const char* text : c.not_logged) EXPECT_FALSE(logged(text)) << text;
    EXPECT_EQ(count_in_log("connection_update_callback"), c.rounds);
    EXPECT_EQ(journal_count("rsi_ble_setphy"), c.setphy);
    EXPECT_EQ(journal_count("rsi_ble_set_data_len"), c.set_data_len);
    if (!c.leaves_early) {
      // Notifications flow now.
      uint16_t level = service(BleServiceIndexBattery)->chars[0].handle;
      ASSERT_EQ(phone::central_subscribe(level, phone::Subscription::kNotify), "");
      run_for(100);
      phone::take_lines();
      BleServiceObject* battery = service(BleServiceIndexBattery);
      send(frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest,
                 pack_one(0, {42}, battery->chars[0].sequence_num), BleServiceIndexBattery));
      EXPECT_EQ(phone::take_lines(), std::vector<std::string>{"notification " + std::to_string(level) + " 2A"});
      ASSERT_EQ(phone::central_disconnect(), "");
      run_for(200);
    }
  }
}

// The worker's queue full: while the worker waits on a write the host has
// not acknowledged, events beyond the 20 queued are dropped with a
// warning, but a disconnection is kept and handled.
TEST_F(BleDeviceTest, AFullEventQueueDropsEventsButNeverADisconnection) {
  start_enabled();
  ASSERT_EQ(phone::central_connect(), "");
  run_for(100);
  uint16_t rx = service(BleServiceIndexNordicUart)->chars[0].handle;
  ASSERT_EQ(phone::central_write(rx, {'a'}), "");
  run_for(100);
  // A second write from the NWP: the worker now waits for the first one's
  // acknowledgement, which the host never sends.
  Bytes w(251, 0);
  memcpy(w.data(), kPhone.data(), 6);
  w[7] = 2;
  w[8] = uint8_t(rx);
  w[10] = 1;
  w[11] = 'b';
  Bytes mtu(8, 0);
  memcpy(mtu.data(), kPhone.data(), 6);
  mtu[6] = 100;
  Bytes gone(7, 0);
  memcpy(gone.data(), kPhone.data(), 6);
  on_firmware([&] {
    ble_worker_spawn_event(BleIncomingNwpEventTypeWrite, 251, w.data());
    omek_delay_ms(10);  // the worker takes it and waits
    for (int i = 0; i < 22; i++) ble_worker_spawn_event(BleIncomingNwpEventTypeMtu, 8, mtu.data());
    ble_worker_spawn_event(BleIncomingNwpEventTypeDisconnected, 7, gone.data());
    ble_worker_spawn_event(BleIncomingNwpEventTypeMtu, 8, mtu.data());
  });
  EXPECT_EQ(count_in_log("Event queue full, event 11 dropped"), 3u);
  run_for(12000);
  EXPECT_TRUE(logged("receive_sem timeout!"));
  EXPECT_EQ(count_in_log("MTU size: 100"), 20u);
  EXPECT_TRUE(logged("Disconnect, address : C1:22:33:44:55:66"));
  auto reports = set_status();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(uint8_t(BleServiceStatusAdvertising), std::string()));
}

}  // namespace
