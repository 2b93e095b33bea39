// The BLE service on host-link channel 5 in virtual time, with velkor-host's
// link engine as the host: status right after the link comes up, the BLE
// Init and the six service Inits with their exact responses, Deinit and
// re-Init over the same attribute table, and a table of hostile frames
// after which the service still answers.
#include <string.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ble.h"
#include "ble_receiver.h"
#include "ble_worker.h"
#include "link_fixture.h"
#include "nwp_ble_sim.h"
#include "omek_kernel.h"
#include "omek_record.h"
#include "omek_thread.h"
#include "rsi_ble.h"
#include "sl_nwp.h"

using velkor::host::Channel;
using velkor::testing::LinkTest;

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

class BleServiceTest : public LinkTest {
 protected:
  void start() {
    ble_worker_reset_for_test();

    boot([this](Intercom*) {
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
    LinkTest::TearDown();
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

// The client's writes as the worker hands them over: routed by the registry
// to the receiver of the connection.
BleReceiver* receiver = nullptr;
std::vector<bool> write_results;

void route_write(uint16_t, rsi_ble_event_write_t* e) {
  uint16_t handle = uint16_t(e->handle[0] | e->handle[1] << 8);
  BleServiceRegistryEntry entry{};
  if (!ble_service_registry_get_service_entry(ble_worker_registry(), handle, &entry)) return;
  write_results.push_back(
      ble_receiver_process_write_request(receiver, entry.service, entry.char_index, handle, e->length, e->att_value));
}

void confirm_to_receiver(BleServiceObject* service, uint16_t index, void*) {
  ble_receiver_transfer_confirm(receiver, service->chars[index].handle, service->chars[index].cccd_value);
}

// A phone's write of a value is answered only after the host acknowledged
// it; a CCCD write is answered at once and keeps only the bits the
// characteristic declares; a late acknowledgement and a write without the
// write property change nothing.
TEST_F(BleServiceTest, APhoneWriteWaitsForTheHostsAcknowledgement) {
  namespace phone = sim::nwp::ble;
  start();
  init_all();
  ASSERT_EQ(ble_get_status(ble), BleServiceStatusReady);
  const uint8_t peer[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0xC1};
  write_results.clear();
  on_firmware([&] {
    // The SDK's event thread, which delivers the phone's events.
    sl_wifi_device_configuration_t config{};
    ASSERT_EQ(sl_wifi_init(&config, nullptr, sl_wifi_default_event_handler), SL_STATUS_OK);
    receiver = ble_receiver_alloc(peer);
    for (uint8_t s = 0; s < BleServiceIndexCount; s++)
      ble_gatt_service_set_tx_done(ble_get_service(ble, s), confirm_to_receiver, nullptr);
    rsi_ble_gatt_register_callbacks(nullptr, route_write, nullptr, nullptr, nullptr);
    rsi_ble_ae_adv_params_t p{};
    p.adv_event_prop = 1;
    p.primary_adv_chnl_map = 7;
    ASSERT_EQ(rsi_ble_set_ae_params(&p, nullptr), 0);
    ASSERT_EQ(rsi_ble_start_ae_advertising(1, 0), 0);
  });
  ASSERT_EQ(phone::central_connect(), "");
  run_for(50);
  phone::take_lines();
  BleServiceObject* uart = ble_get_service(ble, BleServiceIndexNordicUart);

  // Uart Tx indicates only: a notify subscription keeps nothing.
  ASSERT_EQ(phone::central_subscribe(29, phone::Subscription::kNotify), "");
  run_for(50);
  EXPECT_EQ(uart->chars[1].cccd_value, 0);
  ASSERT_EQ(phone::central_subscribe(29, phone::Subscription::kIndicate), "");
  run_for(50);
  EXPECT_EQ(uart->chars[1].cccd_value, 2);
  EXPECT_EQ(phone::take_lines(), (std::vector<std::string>{"written 29", "written 29"}));

  size_t before = replies().size();
  ASSERT_EQ(phone::central_write(26, {'h', 'e', 'l', 'l', 'o'}), "");
  run_for(300);
  EXPECT_TRUE(phone::take_lines().empty()) << "no answer before the host's";
  ASSERT_EQ(replies().size(), before + 1);
  Bytes r = last();
  BleIntercomFrameHeader h = header(r);
  EXPECT_EQ(h.command, BleServiceCommandUpdate);
  EXPECT_EQ(h.frame_type, BleIntercomFrameTypeRequest);
  EXPECT_EQ(h.service_index, BleServiceIndexNordicUart);
  ASSERT_EQ(r.size(), 14u + 4 + 9 + 237);
  BleCharacteristicDataHeader e;
  memcpy(&e, r.data() + 18, 9);
  EXPECT_EQ(e.index, 0);
  EXPECT_EQ(e.data_size, 5);
  EXPECT_EQ(e.frame_type, BleIntercomFrameTypeRequest);
  EXPECT_EQ(std::string(r.begin() + 27, r.begin() + 32), "hello");

  // The host takes it: the phone gets its write response.
  Bytes ack(4);
  uint32_t one = 1;
  memcpy(ack.data(), &one, 4);
  BleCharacteristicDataHeader ack_entry{0, 0, BleIntercomFrameTypeResponse, e.seq_num};
  ack.insert(ack.end(), (uint8_t*)&ack_entry, (uint8_t*)&ack_entry + 9);
  send(frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeResponse, ack,
             BleServiceIndexNordicUart));
  EXPECT_EQ(phone::take_lines(), std::vector<std::string>{"written 26"});
  EXPECT_EQ(uart->chars[0].state, BleCharacteristicStateIdle);

  // A second acknowledgement finds no open write.
  on_firmware([&] { ble_receiver_transfer_confirm(receiver, 26, 0); });
  EXPECT_TRUE(logged("Acknowledgement for 001A ignored")) << log_;
  EXPECT_TRUE(phone::take_lines().empty());

  // Battery Level has no write property: the phone hears so at once.
  uint16_t level = ble_get_service(ble, BleServiceIndexBattery)->chars[0].handle;
  ASSERT_EQ(phone::central_write(level, {50}), "");
  run_for(50);
  EXPECT_EQ(write_results, (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(logged("Battery Level - not writable"));
  EXPECT_EQ(phone::take_lines(), std::vector<std::string>{"att error 0x03 on " + std::to_string(level)});
  // The phone is free to write again: a value longer than Uart Cnt's four
  // bytes is refused with its length error.
  uint16_t cnt = uart->chars[2].handle;
  ASSERT_EQ(phone::central_write(cnt, {1, 2, 3, 4, 5}), "");
  run_for(50);
  EXPECT_EQ(phone::take_lines(), std::vector<std::string>{"att error 0x0D on " + std::to_string(cnt)});
  on_firmware([&] {
    rsi_ble_gatt_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
    ble_receiver_free(receiver);
    receiver = nullptr;
  });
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

}  // namespace
