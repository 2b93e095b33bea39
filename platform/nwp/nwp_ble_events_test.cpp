// The NWP's BLE events on a booted kernel in virtual time: what the phone
// does reaches the firmware's callbacks on the SDK's event thread, never on
// the caller's thread or the phone's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "nwp_ble_sim.h"
#include "nwp_sim.h"
#include "omek_kernel.h"
#include "rsi_ble.h"
#include "rtos.h"
#include "sl_nwp.h"

using velkor::testing::CoreTest;

namespace {

// Global because the callbacks are lambdas without captures, passed as plain function pointers. It
// outlives a test, so SetUp clears it.
std::vector<std::string> seen;  // "what@thread"

// Records the name of the task running at the moment of the call, which is how the tests prove
// where a callback ran.
void note(const char* what) { seen.push_back(std::string(what) + "@" + pcTaskGetName(xTaskGetCurrentTaskHandle())); }

// The simulator is configured before `CoreTest::SetUp`, and teardown goes the other way: the base
// class finishes first, and only then is the state directory deleted.
class NwpBleEventsTest : public CoreTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nwp-ble-events-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sim::nwp::Config config;
    config.state_dir = dir_;
    config.air = false;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
    seen.clear();
    CoreTest::SetUp();
  }
  void TearDown() override {
    CoreTest::TearDown();
    (void)system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

// Runs the firmware's side on a thread called `BleWorker`, so an event delivered directly by the
// caller would be recorded as `@BleWorker` and fail the comparison.
TEST_F(NwpBleEventsTest, CallbacksRunOnTheSdkEventThread) {
  run_in_thread("BleWorker", [] {
    sl_wifi_device_configuration_t config{};
    ASSERT_EQ(sl_wifi_init(&config, nullptr, sl_wifi_default_event_handler), SL_STATUS_OK);
    rsi_ble_gap_register_callbacks(nullptr, nullptr, [](rsi_ble_event_disconnect_t*, uint16_t) { note("disconnect"); },
                                   nullptr, nullptr, nullptr,
                                   [](rsi_ble_event_enhance_conn_status_t*) { note("connect"); }, nullptr, nullptr,
                                   nullptr);
    rsi_ble_gatt_register_callbacks(nullptr, nullptr, [](rsi_ble_event_mtu_t*) { note("mtu"); }, nullptr, nullptr);
    rsi_ble_ae_adv_params_t p{};
    p.adv_event_prop = 1;
    p.primary_adv_chnl_map = 7;
    ASSERT_EQ(rsi_ble_set_ae_params(&p, nullptr), 0);
    ASSERT_EQ(rsi_ble_start_ae_advertising(1, 0), 0);
    ASSERT_EQ(sim::nwp::ble::central_connect(), "");
    ASSERT_EQ(sim::nwp::ble::central_mtu(247), "");
    // The connection and the MTU exchange have both been accepted by now, but their callbacks wait
    // until this thread gives way.
    EXPECT_TRUE(seen.empty()) << "never on the caller's thread";
    // The delay blocks this thread and lets `NwpEvents` deliver what is pending, in the order it
    // happened.
    omek_delay_tick(10);
    EXPECT_EQ(seen, (std::vector<std::string>{"connect@NwpEvents", "mtu@NwpEvents"}));
    // The address bytes run from least to most significant, so this is C1:22:33:44:55:66, the
    // phone's address when `central_connect` is given none.
    uint8_t peer[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0xC1};
    ASSERT_EQ(rsi_ble_disconnect(peer), 0);
    omek_delay_tick(10);
    EXPECT_EQ(seen.back(), "disconnect@NwpEvents");
  });
}

// ATT gives a request 30 seconds to be answered. The test looks on both sides of that limit: after
// 29000 ticks the link must still be up, and after 31000 it must be gone.
TEST_F(NwpBleEventsTest, AnUnansweredRequestEndsTheLinkAfterTheAttTimeOut) {
  run_in_thread("BleWorker", [] {
    sl_wifi_device_configuration_t config{};
    ASSERT_EQ(sl_wifi_init(&config, nullptr, sl_wifi_default_event_handler), SL_STATUS_OK);
    rsi_ble_gap_register_callbacks(nullptr, nullptr, [](rsi_ble_event_disconnect_t*, uint16_t) { note("disconnect"); },
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Notes the request and deliberately sends no response, which leaves the phone's read pending
    // until the time-out.
    rsi_ble_gatt_register_callbacks([](uint16_t, rsi_ble_read_req_t*) { note("read"); }, nullptr, nullptr, nullptr,
                                    nullptr);
    uuid_t u{};
    u.size = 2;
    u.val.val16 = 0x180F;
    rsi_ble_resp_add_serv_t resp{};
    ASSERT_EQ(rsi_ble_add_service(u, &resp), 0);
    rsi_ble_req_add_att_t value{};
    value.serv_handler = resp.serv_handler;
    // Handle 1 is the service's declaration, so the value takes the next one. The phone's read
    // below must use the same handle to reach the callback.
    value.handle = 2;
    value.att_uuid = u;
    value.config_bitmap = 0x11;
    ASSERT_EQ(rsi_ble_add_attribute(&value), 0);
    rsi_ble_ae_adv_params_t p{};
    p.adv_event_prop = 1;
    p.primary_adv_chnl_map = 7;
    ASSERT_EQ(rsi_ble_set_ae_params(&p, nullptr), 0);
    ASSERT_EQ(rsi_ble_start_ae_advertising(1, 0), 0);
    ASSERT_EQ(sim::nwp::ble::central_connect(), "");
    ASSERT_EQ(sim::nwp::ble::central_read(2), "");
    omek_delay_tick(29000);
    // The connection leaves no entry because this test registers no connect callback.
    EXPECT_EQ(seen, std::vector<std::string>{"read@NwpEvents"});
    EXPECT_TRUE(sim::nwp::ble::state().connected) << "still within the time-out";
    omek_delay_tick(2000);
    EXPECT_EQ(seen.back(), "disconnect@NwpEvents");
    EXPECT_FALSE(sim::nwp::ble::state().connected);
    uint8_t peer[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0xC1};
    uint8_t data = 1;
    // Once the link has ended, a late answer to the old read is refused with an error and not
    // sent.
    EXPECT_EQ(rsi_ble_gatt_read_response(peer, 0, 2, 0, 1, &data), RSI_BLE_ERROR_NOT_CONNECTED) << "too late";
  });
}

}  // namespace
