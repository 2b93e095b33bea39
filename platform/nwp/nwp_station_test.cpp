// The Wi-Fi station on a booted kernel in virtual time: scans answer "in
// progress" and then one callback, joins take their modelled time and
// report association, the link is lost and rejoined as the world changes,
// and every event reaches the firmware on the SDK's event thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "nwp_sim.h"
#include "omek_kernel.h"
#include "rtos.h"
#include "sl_nwp.h"

using velkor::testing::CoreTest;

namespace {

// One callback as it arrived. The thread name is taken inside the callback, because afterwards
// nothing tells where it ran.
struct Seen {
  std::string what;    // "scan", "scan-fail" or "state XX/YY"
  std::string thread;  // where the callback ran
};
// Global because the SDK callbacks are plain functions that cannot capture a test. SetUp clears
// it, and tests clear it again between phases so that each expectation covers its own events.
std::vector<Seen> seen;

// Has to run inside a FreeRTOS task, since it asks for the current one.
std::string thread_name() { return pcTaskGetName(xTaskGetCurrentTaskHandle()); }

// Status carried by the latest failed scan. Nothing clears it, so it means something only after a
// "scan-fail" has been seen.
uint32_t failed_status;

// Records success and failure through the same path, told apart by the fail bit in the event. A
// failure's four-byte payload is its status; with another length the event is still recorded but
// failed_status stays as it was.
sl_status_t on_scan(sl_wifi_event_t event, void* data, uint32_t length, void*) {
  if ((event & SL_WIFI_EVENT_FAIL_INDICATION) && length == 4) memcpy(&failed_status, data, 4);
  seen.push_back({event & SL_WIFI_EVENT_FAIL_INDICATION ? "scan-fail" : "scan", thread_name()});
  return SL_STATUS_OK;
}

sl_status_t on_stats(sl_wifi_event_t event, void* data, uint32_t length, void*) {
  // An event of another kind or size is not recorded, so it shows up in a test as a missing entry.
  if (event != SL_WIFI_STATS_MODULE_STATE_EVENT || length != sizeof(sl_wifi_module_state_stats_t)) return 1;
  auto* r = static_cast<sl_wifi_module_state_stats_t*>(data);
  char text[32];
  // The state is printed in hexadecimal and the reason in decimal: state 0x90 with reason 16 reads
  // "state 90/16".
  snprintf(text, sizeof text, "state %02X/%u", r->state_code, unsigned(r->reason_code));
  seen.push_back({text, thread_name()});
  return SL_STATUS_OK;
}

// Drops the thread names so that a whole sequence of events can be compared in one expectation.
std::vector<std::string> whats() {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.what);
  return out;
}

// Gives each test a new state directory and a model configured from it. The model is one object
// for the whole process, so without this the scripts, faults and association of one test would
// reach the next.
class StationTest : public CoreTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/nwp-station-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sim::nwp::Config config;
    config.state_dir = dir_;
    // These tests need no namespace or TAP; the modelled access points are enough.
    config.air = false;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
    seen.clear();
    // The model is configured before the base fixture is set up, and TearDown goes the other way,
    // so the state directory outlives the base fixture.
    CoreTest::SetUp();
  }
  void TearDown() override {
    CoreTest::TearDown();
    (void)system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

// Starts the station and routes scan and state events to the recorders above. It is void because
// ASSERT needs that; a failed ASSERT leaves this helper but not the calling test.
void start_station() {
  sl_wifi_device_configuration_t config{};
  ASSERT_EQ(sl_wifi_init(&config, nullptr, sl_wifi_default_event_handler), SL_STATUS_OK);
  ASSERT_EQ(sli_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, on_scan, nullptr, nullptr), SL_STATUS_OK);
  ASSERT_EQ(sli_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, on_stats, nullptr, nullptr), SL_STATUS_OK);
}

// Builds a join request. The name goes by length, without relying on a terminator, and must fit
// the value array. A secured network refers to the default credential slot, so set_passphrase must
// have filled it before the join.
sl_wifi_client_configuration_t client(const char* ssid, sl_wifi_security_t security) {
  sl_wifi_client_configuration_t c{};
  c.ssid.length = uint8_t(strlen(ssid));
  memcpy(c.ssid.value, ssid, c.ssid.length);
  c.security = security;
  c.credential_id = security == SL_WIFI_OPEN ? SL_NET_NO_CREDENTIAL_ID : SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
  return c;
}

// Fills the slot that client() names for secured networks. The length leaves out the terminating
// zero.
void set_passphrase(const char* text) {
  ASSERT_EQ(sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK, text, uint32_t(strlen(text))),
            SL_STATUS_OK);
}

// Asks the model for the passphrase so that the tests need not repeat it. Gives an empty string
// once the home network has been removed.
std::string home_passphrase() {
  for (const auto& ap : sim::nwp::access_points())
    if (ap.ssid == "velkor-home") return ap.passphrase;
  return "";
}

}  // namespace

// Covers a scan's life in order: refused before start, accepted once, busy while running, one
// callback, stored results, then a failing scan with a join inside it.
TEST_F(StationTest, AScanAnswersInProgressThenOneCallbackOnTheEventThread) {
  run_in_thread("WifiSrv", [] {
    EXPECT_EQ(sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &default_wifi_scan_configuration),
              SL_STATUS_NOT_INITIALIZED);
    start_station();
    EXPECT_EQ(sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &default_wifi_scan_configuration),
              SL_STATUS_IN_PROGRESS);
    EXPECT_EQ(sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &default_wifi_scan_configuration),
              SL_STATUS_BUSY);
    EXPECT_TRUE(seen.empty()) << "never on the caller's thread";
    omek_delay_tick(2000);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].what, "scan");
    EXPECT_EQ(seen[0].thread, "NwpEvents");

    // One slot more than the call is told about. The vector zeroes it, so a non-zero channel in
    // slot 28 would reveal a write past the array.
    std::vector<sl_wifi_extended_scan_result_t> results(29);
    uint16_t count = 0;
    sl_wifi_extended_scan_result_parameters_t p{};
    p.scan_results = results.data();
    p.array_length = 28;
    p.result_count = &count;
    ASSERT_EQ(sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &p), SL_STATUS_OK);
    EXPECT_EQ(count, 28) << "32 access points on the air, 28 asked for";
    EXPECT_STREQ(reinterpret_cast<char*>(results[0].ssid), "velkor-lab") << "strongest first";
    // Scan results hold the signal as a positive magnitude, so a smaller number is stronger and
    // the list rises from 42.
    EXPECT_EQ(results[0].rssi, 42);
    EXPECT_EQ(results[0].security_mode, SL_WIFI_OPEN);
    EXPECT_EQ(results[28].rf_channel, 0) << "nothing past the array";
    for (int i = 1; i < 28; ++i) EXPECT_GE(results[i].rssi, results[i - 1].rssi);
    ASSERT_EQ(sli_wifi_flush_scan_results_database(), SL_STATUS_OK);
    ASSERT_EQ(sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &p), SL_STATUS_OK);
    // After a flush the read still succeeds and reports zero results; an empty store is not an
    // error.
    EXPECT_EQ(count, 0);

    // A scan that fails reports it through the same one callback.
    auto f = sim::nwp::faults();
    f.scan_failure = SL_STATUS_SI91X_SCAN_NOT_POSSIBLE;
    sim::nwp::set_faults(f);
    seen.clear();
    EXPECT_EQ(sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &default_wifi_scan_configuration),
              SL_STATUS_IN_PROGRESS);
    auto c = client("velkor-lab", SL_WIFI_OPEN);
    // The scan is still running when this join completes, which is why the association is expected
    // before the scan's failure.
    EXPECT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &c, 120000), SL_STATUS_OK) << "a join during a scan";
    omek_delay_tick(2000);
    EXPECT_EQ(whats(), (std::vector<std::string>{"state 80/0", "scan-fail"})) << "the scan still ends";
    EXPECT_EQ(failed_status, SL_STATUS_SI91X_SCAN_NOT_POSSIBLE);
  });
}

TEST_F(StationTest, JoinsTakeTheirTimeAndAnswerByTheWorld) {
  run_in_thread("WifiSrv", [] {
    start_station();
    // The order of the rows matters: the last one leaves the station on the home network, and the
    // checks after the loop read that link.
    struct Row {
      const char* label;
      const char* ssid;
      sl_wifi_security_t security;
      const char* passphrase;
      sl_status_t want;
    } rows[] = {
        {"unknown network", "nowhere", SL_WIFI_OPEN, nullptr, SL_STATUS_SI91X_NO_AP_FOUND},
        {"wrong passphrase", "velkor-home", SL_WIFI_WPA2, "not-the-key", SL_STATUS_SI91X_INVALID_PSK},
        {"security mismatch", "velkor-lab", SL_WIFI_WPA2, "whatever-key", SL_STATUS_SI91X_JOIN_FAILURE},
        {"open lab", "velkor-lab", SL_WIFI_OPEN, nullptr, SL_STATUS_OK},
        {"home with its passphrase", "velkor-home", SL_WIFI_WPA2, "", SL_STATUS_OK},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      seen.clear();
      // Three cases: null means no passphrase is stored, an empty string asks for the home
      // network's real one, and other text is used as it stands.
      std::string pass = row.passphrase && !*row.passphrase ? home_passphrase() : row.passphrase ? row.passphrase : "";
      if (!pass.empty()) set_passphrase(pass.c_str());
      auto c = client(row.ssid, row.security);
      TickType_t before = xTaskGetTickCount();
      EXPECT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &c, 120000), row.want);
      // Unsigned subtraction stays right even if the tick counter wraps between the two readings.
      EXPECT_GT(xTaskGetTickCount() - before, 100u) << "a join is not instant";
      // Gives the event thread time to run, since the association is reported there and not by the
      // connect call.
      omek_delay_tick(10);
      if (row.want == SL_STATUS_OK) {
        // The home row joins while the lab link is up, and still a single association report is
        // expected.
        EXPECT_EQ(whats(), std::vector<std::string>{"state 80/0"});
        EXPECT_EQ(seen[0].thread, "NwpEvents");
      } else {
        EXPECT_TRUE(seen.empty());
      }
    }
    sl_wifi_interface_info_t info{};
    ASSERT_EQ(sl_wifi_get_interface_info(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &info), SL_STATUS_OK);
    EXPECT_EQ(info.channel_number, 6);
    EXPECT_EQ(info.bssid[5], 0x02);
    int32_t rssi = 0;
    ASSERT_EQ(sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi), SL_STATUS_OK);
    EXPECT_EQ(rssi, -51);
    // A changed signal shows at the next reading, without a new join.
    ASSERT_TRUE(sim::nwp::set_access_point_rssi("velkor-home", -77));
    ASSERT_EQ(sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi), SL_STATUS_OK);
    EXPECT_EQ(rssi, -77);

    // The join-failure knob, and a limit shorter than the join.
    auto f = sim::nwp::faults();
    // The knob is used up by the next join, so the one after it fails for its own reason, the time
    // limit.
    f.join_failures = 1;
    sim::nwp::set_faults(f);
    auto c = client("velkor-lab", SL_WIFI_OPEN);
    EXPECT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &c, 120000), SL_STATUS_SI91X_JOIN_FAILURE);
    TickType_t before = xTaskGetTickCount();
    // The limit of 50 ticks is below the 100 that a join was shown to exceed, so it has to run out
    // first.
    EXPECT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &c, 50), SL_STATUS_TIMEOUT);
    EXPECT_EQ(xTaskGetTickCount() - before, 50u) << "it waits out the caller's limit";
    // The station was on the home network before these failed joins; they leave it with no link at
    // all.
    EXPECT_EQ(sl_wifi_get_interface_info(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &info), SL_STATUS_NOT_CONNECTED);

    seen.clear();
    EXPECT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &c, 120000), SL_STATUS_OK);
    EXPECT_EQ(sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
    EXPECT_EQ(sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE), SL_STATUS_OK) << "leaving twice is harmless";
    omek_delay_tick(10);
    // Two disconnects but one report: the second finds nothing to leave and stays silent.
    EXPECT_EQ(whats(), (std::vector<std::string>{"state 80/0", "state 90/6"}));
  });
}

TEST_F(StationTest, ALostLinkIsReportedAndRejoinedByTheRejoinConfiguration) {
  run_in_thread("WifiSrv", [] {
    start_station();
    // Here 5 is the seconds before a rejoin and 40 the missed beacons that mean a lost link; the
    // waits below are built on both.
    sl_wifi_advanced_client_configuration_t rejoin{0xFFFFFFFFu, 5, 40, 0};
    ASSERT_EQ(sl_wifi_set_advanced_client_configuration(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rejoin), SL_STATUS_OK);
    set_passphrase(home_passphrase().c_str());
    auto c = client("velkor-home", SL_WIFI_WPA2);
    ASSERT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &c, 120000), SL_STATUS_OK);
    omek_delay_tick(10);

    seen.clear();
    ASSERT_TRUE(sim::nwp::deassociate(16));
    omek_delay_tick(10);
    // Checked after 10 ticks, well before the 5-second rejoin, to see the loss by itself.
    EXPECT_EQ(whats(), std::vector<std::string>{"state 90/16"});
    omek_delay_tick(5000);
    EXPECT_EQ(whats(), (std::vector<std::string>{"state 90/16", "state 80/0"})) << "rejoined after 5 s";

    // The access point vanishes: lost after 40 missed beacons, then not found.
    seen.clear();
    ASSERT_TRUE(sim::nwp::remove_access_point("velkor-home"));
    // 40 beacons at 102.4 ms take 4096 ms. At 4000 the link must still stand, and at 4200 the loss
    // must have been reported.
    omek_delay_tick(4000);
    EXPECT_TRUE(seen.empty()) << "40 beacons of 102.4 ms are not missed yet";
    omek_delay_tick(200);
    EXPECT_EQ(whats(), std::vector<std::string>{"state 90/1"});
    // Long enough for one rejoin attempt and too short for a second, so exactly one "not found" is
    // expected.
    omek_delay_tick(5000);
    EXPECT_EQ(whats(), (std::vector<std::string>{"state 90/1", "state 90/3"}));

    // It comes back with a new passphrase: authentication fails.
    seen.clear();
    sim::world::AccessPoint ap;
    ap.ssid = "velkor-home";
    ap.bssid[0] = 0x02;
    ap.bssid[5] = 0x02;
    ap.security = sim::world::Security::kWpa2;
    // The stored credential still holds the old passphrase, so the rejoin finds the network but
    // cannot authenticate.
    ap.passphrase = "a-new-passphrase";
    ap.channel = 6;
    sim::nwp::add_access_point(ap);
    omek_delay_tick(5000);
    EXPECT_EQ(whats(), std::vector<std::string>{"state 90/2"});

    // Leaving stops the rejoining.
    ASSERT_EQ(sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
    seen.clear();
    // Four rejoin periods of 5 seconds, so an attempt left scheduled would have shown itself.
    omek_delay_tick(20000);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(sim::nwp::station().rejoining);
    for (const auto& s : seen) EXPECT_EQ(s.thread, "NwpEvents");
  }, 200000);
}

TEST_F(StationTest, FramesGoOutOnlyWhileAssociatedAndARefusedFrameIsNotQueued) {
  run_in_thread("WifiSrv", [] {
    start_station();
    // The first six bytes are the broadcast address; the rest of the array is zero.
    uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, sizeof frame), SL_STATUS_NOT_CONNECTED);
    auto c = client("velkor-lab", SL_WIFI_OPEN);
    ASSERT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &c, 120000), SL_STATUS_OK);
    // An Ethernet header is 14 bytes, so 13 is one too short. The largest untagged frame is 1500 +
    // 14 = 1514, so 1515 is one too long; it has to be refused by length alone, as the array holds
    // 60 bytes.
    EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, 13), SL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, 1515), SL_STATUS_INVALID_PARAMETER);
    auto f = sim::nwp::faults();
    f.frames_refused = 2;
    sim::nwp::set_faults(f);
    EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, sizeof frame), SL_STATUS_TRANSMIT_BUSY);
    EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, sizeof frame), SL_STATUS_TRANSMIT_BUSY);
    EXPECT_EQ(sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, sizeof frame), SL_STATUS_OK);
    // Six sends were tried: one unconnected, two of bad length, two refused and one accepted. Just
    // the last one counts.
    EXPECT_EQ(sim::nwp::station().frames_sent, 1u) << "the refused frames were not kept for later";
  });
}
