// The transmitter against the NWP model with the simulated phone connected
// and subscribed, on a booted kernel in virtual time: indications one at a
// time, each after the previous confirmation; a withheld confirmation ends
// with "Indicate timeout expired" and its late arrival does not let the
// next indication through unconfirmed; notifications refused until enabled,
// sent by a worker loop in order, held back while the NWP's buffers are
// full and resumed by its more-data event, discarded after "Notify timeout"
// until "Restore more data"; the canary's one line.
#include "ble_transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "ble_service_config.h"
#include "core_fixture.h"
#include "nwp_ble_sim.h"
#include "nwp_sim.h"
#include "omek_kernel.h"
#include "omek_thread.h"
#include "rsi_ble.h"
#include "sl_nwp.h"

using velkor::testing::CoreTest;

namespace {

namespace phone = sim::nwp::ble;

const uint8_t kPeer[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0xC1};
constexpr uint16_t kUartTx = 28, kUartTxCccd = 29;  // indicate
constexpr uint16_t kHm10Tx = 36, kHm10TxCccd = 37;  // notify

BleTransmitter* tx = nullptr;

void on_confirm(uint16_t, rsi_ble_set_att_resp_t*) {
  if (tx) ble_transmitter_indication_done(tx);
}
void on_more_data(rsi_ble_event_le_dev_buf_ind_t*) {
  if (tx) ble_transmitter_need_more_data(tx);
}

std::vector<std::string> lines_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : phone::take_lines())
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

class BleTransportTest : public CoreTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ble-transport-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sim::nwp::Config config;
    config.state_dir = dir_;
    config.air = false;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
    CoreTest::SetUp();
  }
  void TearDown() override {
    CoreTest::TearDown();
    tx = nullptr;
    (void)system(("rm -rf " + dir_).c_str());
  }

  // Firmware thread: the six services in the NWP's table, advertising, the
  // phone connected and subscribed to Uart Tx (indications) and HM10 Tx
  // (notifications), and a transmitter.
  static void connect_phone() {
    sl_wifi_device_configuration_t config{};
    ASSERT_EQ(sl_wifi_init(&config, nullptr, sl_wifi_default_event_handler), SL_STATUS_OK);
    rsi_ble_gatt_register_callbacks(nullptr, nullptr, nullptr, on_confirm, nullptr);
    rsi_ble_gap_extended_register_callbacks(nullptr, on_more_data);
    const uint8_t value[1] = {0};
    for (int s = 0; s < BleServiceIndexCount; s++) {
      const BleServiceDescriptor& d = ble_service_config[s];
      std::vector<const uint8_t*> values(d.char_count, value);
      std::vector<size_t> sizes(d.char_count, 1);
      BleServiceHandles handles{};
      uint32_t failures = 0;
      ASSERT_TRUE(ble_service_layout_register(&d, values.data(), sizes.data(), &handles, &failures));
    }
    rsi_ble_ae_adv_params_t p{};
    p.adv_event_prop = 1;
    p.primary_adv_chnl_map = 7;
    ASSERT_EQ(rsi_ble_set_ae_params(&p, nullptr), 0);
    ASSERT_EQ(rsi_ble_start_ae_advertising(1, 0), 0);
    ASSERT_EQ(phone::central_connect(), "");
    omek_delay_ms(20);
    for (auto [cccd, mode] : {std::pair{kUartTxCccd, phone::Subscription::kIndicate},
                              std::pair{kHm10TxCccd, phone::Subscription::kNotify}}) {
      ASSERT_EQ(phone::central_subscribe(cccd, mode), "");
      omek_delay_ms(20);
      ASSERT_EQ(rsi_ble_gatt_write_response(kPeer, 0), 0);  // the CCCD write answered
      omek_delay_ms(20);
    }
    phone::take_lines();
    tx = ble_transmitter_alloc();
  }

  bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }
  size_t count_logged(const std::string& text) const {
    size_t n = 0;
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) n++;
    return n;
  }
  void clear_log() { log_.clear(); }

  std::string dir_;
};

TEST_F(BleTransportTest, IndicationsGoOneAtATimeAndALateConfirmationNeverPassesTheNextOne) {
  run_in_thread("BleSrv", [this] {
    connect_phone();
    for (uint8_t i = 0; i < 12; i++) {
      uint8_t chunk[20];
      memset(chunk, i, sizeof chunk);
      ASSERT_TRUE(ble_transmitter_send_chunk(tx, kPeer, kUartTx, sizeof chunk, chunk, 0x02)) << "chunk " << int(i);
    }
    std::vector<std::string> got = lines_starting("indication ");
    ASSERT_EQ(got.size(), 12u);
    const char* digits = "0123456789ABCDEF";
    for (size_t i = 0; i < got.size(); i++) {
      std::string value;
      for (int b = 0; b < 20; b++) value += std::string("0") + digits[i];
      EXPECT_EQ(got[i], "indication 28 " + value);
    }

    // Withheld: the chunk gives up after its limit.
    phone::central_confirm(phone::Confirm::kWithhold);
    const uint8_t one[1] = {0x55};
    EXPECT_FALSE(ble_transmitter_send_chunk(tx, kPeer, kUartTx, 1, one, 0x02));
    EXPECT_TRUE(logged("Indicate timeout expired"));
    // The confirmation comes late; the next indication is never confirmed
    // and must fail on its own, not pass on the late one.
    phone::central_confirm(phone::Confirm::kOn);
    omek_delay_ms(20);
    phone::central_confirm(phone::Confirm::kOff);
    EXPECT_FALSE(ble_transmitter_send_chunk(tx, kPeer, kUartTx, 1, one, 0x02));
    // Still unconfirmed: the NWP answers -39 four times, "Indicate retry"
    // is said once, then "Indication failed".
    clear_log();
    EXPECT_FALSE(ble_transmitter_send_chunk(tx, kPeer, kUartTx, 1, one, 0x02));
    EXPECT_FALSE(ble_transmitter_send_chunk(tx, kPeer, kUartTx, 1, one, 0x02));
    EXPECT_EQ(count_logged("Indicate retry: 001C"), 1u);
    EXPECT_EQ(count_logged("Indication failed: FFFFFFD9"), 2u);
    ble_transmitter_free(tx);
    tx = nullptr;
  });
}

// The worker's loop (its own, allocated in its thread) serving the
// transmitter's queue until stopped.
struct Worker {
  std::atomic<OmekEventLoop*> loop{nullptr};
  OmekThread* thread = nullptr;
  static int32_t run(void* self) {
    auto* w = static_cast<Worker*>(self);
    OmekEventLoop* loop = omek_event_loop_alloc();
    ble_transmitter_subscribe(tx, loop, nullptr);
    w->loop = loop;
    omek_event_loop_run(loop);
    ble_transmitter_unsubscribe(tx, loop);
    omek_event_loop_free(loop);
    return 0;
  }
  void start() {
    thread = omek_thread_alloc_ex("BleWorker", 3072, run, this);
    omek_thread_start(thread);
    while (loop == nullptr) omek_delay_ms(1);
  }
  void stop() {
    omek_event_loop_stop(loop);
    omek_thread_join(thread);
    omek_thread_free(thread);
  }
};

TEST_F(BleTransportTest, NotificationsWaitForTuningKeepOrderAndFollowTheNwpsBuffers) {
  run_in_thread("BleSrv", [this] {
    connect_phone();
    Worker worker;
    worker.start();
    const uint8_t v[1] = {0x01};
    EXPECT_FALSE(ble_transmitter_send_chunk(tx, kPeer, kHm10Tx, 1, v, 0x01));
    EXPECT_TRUE(logged("Notification drop"));
    ble_transmitter_enable_notifications(tx);

    // Fifteen values while the NWP holds its ten buffers: the worker waits
    // for the more-data event and then sends the rest, in order.
    phone::hold_notifications(true);
    for (uint8_t i = 0; i < 15; i++) ASSERT_TRUE(ble_transmitter_send_chunk(tx, kPeer, kHm10Tx, 1, &i, 0x01));
    omek_delay_ms(100);
    phone::hold_notifications(false);
    omek_delay_ms(100);
    std::vector<std::string> got = lines_starting("notification 36 ");
    ASSERT_EQ(got.size(), 15u);
    const char* digits = "0123456789ABCDEF";
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(got[i], std::string("notification 36 0") + digits[i]) << i;
    EXPECT_FALSE(logged("Notify timeout"));

    // Buffers held past the limit: "Notify timeout", what is queued then is
    // discarded, and the more-data event restores sending.
    phone::hold_notifications(true);
    for (uint8_t i = 0; i < 14; i++) ASSERT_TRUE(ble_transmitter_send_chunk(tx, kPeer, kHm10Tx, 1, &i, 0x01));
    omek_delay_ms(1000);
    EXPECT_TRUE(logged("Notify timeout"));
    phone::hold_notifications(false);
    omek_delay_ms(100);
    EXPECT_TRUE(logged("Restore more data"));
    EXPECT_EQ(lines_starting("notification 36 ").size(), 10u) << "the ten the NWP had buffered";
    uint8_t after = 0x42;
    ASSERT_TRUE(ble_transmitter_send_chunk(tx, kPeer, kHm10Tx, 1, &after, 0x01));
    omek_delay_ms(100);
    EXPECT_EQ(lines_starting("notification 36 "), std::vector<std::string>{"notification 36 42"});

    // A disconnection's reset refuses notifications again.
    ble_transmitter_reset(tx);
    clear_log();
    EXPECT_FALSE(ble_transmitter_send_chunk(tx, kPeer, kHm10Tx, 1, &after, 0x01));
    EXPECT_TRUE(logged("Notification drop"));
    worker.stop();
    ble_transmitter_free(tx);
    tx = nullptr;
  });
}

TEST_F(BleTransportTest, AHitOnceCanaryLogsOnceAndAHitAlwaysCanaryEveryTime) {
  run_in_thread("Test", [this] {
    BleDebugCanary* once = ble_debug_canary_alloc(BleCanaryTypeHitOnce);
    BleDebugCanary* always = ble_debug_canary_alloc(BleCanaryTypeHitAlways);
    for (int i = 0; i < 3; i++) {
      ble_debug_canary_test_log(once, "CanaryTest", "once %d", i);
      ble_debug_canary_test_log(always, "CanaryTest", "always %d", i);
    }
    EXPECT_EQ(count_logged("once "), 1u);
    EXPECT_TRUE(logged("once 0"));
    EXPECT_EQ(count_logged("always "), 3u);
    EXPECT_EQ(ble_debug_canary_hit_count(once), 1u);
    EXPECT_EQ(ble_debug_canary_hit_count(always), 3u);
    ble_debug_canary_free(once);
    ble_debug_canary_free(always);
  });
}

}  // namespace
