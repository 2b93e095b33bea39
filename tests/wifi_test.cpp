// The Wi-Fi service in virtual time: the host inside the simulator sends
// channel-1 requests, the network processor model plays the world's access
// points, and the IP stack's data path brings the interface "WL" up and
// down. Scans, joins, lost and returning access
// points, the module-state table's log lines, the link reports, and records
// that no conforming host sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "nwp_sim.h"
#include "omek_record.h"
#include "rtos_sim.h"
#include "wifi.h"
#include "lwip/netif.h"
#include "network.h"
#include "wifi_i.h"
#include "wifi_net.h"

using velkor::host::Channel;

namespace {

// The data path as the firmware built it: the interface "WL", its MAC, and
// whether it is administratively and link up.
struct DataPath {
  // False means the firmware had no WifiNet instance when the snapshot was taken; the other fields
  // then keep their zero and false defaults.
  bool initialised = false;
  uint8_t mac[6] = {};
  bool up = false;
};

// Reads the firmware's own network interface directly rather than through a channel-1 answer, so a
// test can compare what the host was told with what the device did. With no instance it returns
// the defaults, which lets a test call it after a failed start. The result is a copy and does not
// follow later changes, so take a new one after each run_for.
DataPath data_path_now() {
  DataPath d;
  WifiNet* net = wifi_net_get_instance();
  if (!net) return d;
  d.initialised = true;
  memcpy(d.mac, net->netif.hwaddr, 6);
  // Both flags have to be set: an interface that is administratively up but has no link counts as
  // down.
  d.up = netif_is_up(&net->netif) && netif_is_link_up(&net->netif);
  return d;
}

}  // namespace

namespace {

// Passing it through connect() also registers it as a secret, so TearDown fails the test if it
// shows up in the log.
constexpr const char* kHomePassphrase = "velkor-home-passphrase";
// A join, the interface up and the wait for the link-local address (at most
// 5000 ms), with room to spare.
constexpr uint64_t kJoinMs = 7000;

// One channel-1 record with the virtual time at which the host got it; the timing tests subtract
// at_ms values of two records or the time a request was sent.
struct Response {
  uint64_t at_ms;
  WifiResponse record;
};

// Fixture in which a test boots the service, sends requests through the peer and moves virtual
// time on with run_for; nothing is answered until time runs. Answers pile up in peer->frames for
// the whole test, so tests either count them before a step or pick them by type. State changes are
// seen separately through published_, and calls into the network processor through its journal.
class WifiTest : public velkor::testing::LinkTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/velkor-wifi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The vector is static and outlives each fixture object, so states published in the previous
    // test have to be dropped here.
    published_.clear();
    sim::nwp::Config config;
    config.state_dir = dir_;
    config.air = false;
    config.random_seed = 1;
    LinkTest::SetUp();
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
  }

  // The passphrase search covers what connect() was given plus what a test added to secrets_
  // itself. It runs after the base teardown, so log_ must still hold its text at that point.
  void TearDown() override {
    LinkTest::TearDown();
    for (const std::string& secret : secrets_) {
      EXPECT_EQ(log_.find(secret), std::string::npos) << "a passphrase reached the log";
    }
    (void)system(("rm -rf " + dir_).c_str());
  }

  // Boots the link and the Wi-Fi service (with the IP stack's record in
  // place) and lets the NWP start.
  void boot_wifi() {
    // These lambdas capture nothing, which is why what they write, published_ and
    // wifi_record_at_ms, is static. The subscription is made during boot, before any request is
    // sent, so the first state change of a test is recorded too.
    boot([](Intercom*) {
      network_on_system_start();
      omek_thread_start(omek_thread_alloc_ex("WifiSrv", 4096, wifi_srv, nullptr));
      auto* pubsub = static_cast<OmekPubSub*>(omek_record_open(RECORD_WIFI));
      omek_pubsub_subscribe(pubsub, [](const void* message, void*) {
        // The first byte of the message is the new backend state; tests compare the collected
        // bytes with WifiBackendState values.
        published_.push_back(*static_cast<const uint8_t*>(message));
      }, nullptr);
      // Reached only once the record has been opened and subscribed to, so a non-zero time shows
      // that boot got past both.
      wifi_record_at_ms = sim::rtos::now_us() / 1000;
    });
    // One millisecond lets the boot code run before the channel is opened; the second, longer run
    // is the start-up time of the network processor.
    run_for(1);
    peer->open_channel(Channel::kWifiControl);
    run_for(1000);
  }

  // The assertion returns from this helper only: a refused send marks the test as failed but the
  // caller carries on.
  void send(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(peer->send(Channel::kWifiControl, bytes)); }
  // Sends a full-size record that is zero except for its type in the first byte. Values outside
  // the enum can be cast in, which the test of refused records relies on.
  void request(WifiRequestType type) {
    std::vector<uint8_t> r(sizeof(WifiRequest));
    r[0] = uint8_t(type);
    send(r);
  }
  void connect(const std::string& ssid, const std::string& passphrase, uint8_t mode) {
    // Registered for each call, including joins of open networks and joins that are meant to fail,
    // so none of these passphrases may be logged.
    secrets_.push_back(passphrase);
    WifiRequest r{};
    r.type = WifiRequestTypeConnect;
    // The record starts zeroed, so shorter strings end up zero-padded, while one that fills its
    // field has no terminator: a 64-byte passphrase occupies all 64 bytes. Anything longer is cut
    // to the field without an error.
    memcpy(r.connect.credentials.ssid, ssid.data(), std::min(ssid.size(), sizeof r.connect.credentials.ssid));
    memcpy(r.connect.credentials.passphrase, passphrase.data(),
           std::min(passphrase.size(), sizeof r.connect.credentials.passphrase));
    r.connect.credentials.security_mode = mode;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    send(std::vector<uint8_t>(p, p + sizeof r));
  }

  // Every channel-1 record the host received, in order.
  std::vector<Response> responses() const {
    // Rebuilt from all frames since the peer started, so indices stay stable and later answers are
    // appended at the end.
    std::vector<Response> out;
    for (const auto& f : peer->frames) {
      if (f.channel_id != IntercomChannelIdWifiControl) continue;
      EXPECT_EQ(f.payload.size(), sizeof(WifiResponse));
      // A record of another size has already failed the test above; skipping it keeps the copy
      // below from reading past its payload. An ASSERT cannot be used here because the function
      // returns a value.
      if (f.payload.size() != sizeof(WifiResponse)) continue;
      Response r{f.at_ms, {}};
      memcpy(&r.record, f.payload.data(), sizeof r.record);
      out.push_back(r);
    }
    return out;
  }
  // Link reports arrive without being asked for once the station has joined, so tests that connect
  // select by type instead of relying on positions in responses().
  std::vector<Response> responses_of(uint8_t type) const {
    std::vector<Response> out;
    for (const Response& r : responses())
      if (r.record.type == type) out.push_back(r);
    return out;
  }

  int calls(const std::string& name) const {
    // Counts since the journal was last cleared. A test that loops over cases calls
    // clear_journal() first to get the number for one case.
    int n = 0;
    for (const auto& e : sim::nwp::journal()) n += e.call == name;
    return n;
  }

  // Connects to velkor-home and waits for the answer.
  void connect_home() {
    // Usable once per test and after boot_wifi(): the check below expects exactly one connect
    // answer in the whole history, so an earlier connect would fail it.
    connect("velkor-home", kHomePassphrase, WifiSecurityModeWpa2);
    run_for(kJoinMs);
    auto connects = responses_of(WifiRequestTypeConnect);
    ASSERT_EQ(connects.size(), 1u);
    ASSERT_EQ(connects[0].record.status, WifiStatusOk);
  }

  static inline std::vector<uint8_t> published_;
  static inline uint64_t wifi_record_at_ms = 0;
  std::vector<std::string> secrets_;
  std::string dir_;
};

// Boot alone must leave the data path built and the record open, before the host has asked for
// anything.
TEST_F(WifiTest, StartsTheNwpThenCreatesTheRecordAndAnswersInitWithTheMac) {
  boot_wifi();
  EXPECT_TRUE(data_path_now().initialised);
  EXPECT_NE(wifi_record_at_ms, 0u);
  EXPECT_EQ(calls("sl_net_init"), 1);
  EXPECT_EQ(calls("sl_wifi_set_advanced_client_configuration"), 1);
  EXPECT_EQ(calls("sli_wifi_set_callback"), 2);
  EXPECT_FALSE(logged("Failed to initialise Wifi"));
  request(WifiRequestTypeInit);
  run_for(100);
  auto r = responses();
  // Exactly one record also shows that the service sends nothing unasked before a join.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].record.type, WifiRequestTypeInit);
  EXPECT_EQ(r[0].record.status, WifiStatusOk);
  DataPath d = data_path_now();
  EXPECT_EQ(memcmp(r[0].record.hw_address, d.mac, 6), 0);
  // Without this check the comparison above would also pass if both addresses were all zeros.
  EXPECT_NE(std::vector<uint8_t>(d.mac, d.mac + 6), std::vector<uint8_t>(6, 0));
  EXPECT_TRUE(logged("[D][Wifi] \x1b[0mInit"));
}

// The expected list is worked out from the simulated world itself, so changes to its access points
// need no edits here as long as more than 28 remain and the strongest 28 include an enterprise
// network.
TEST_F(WifiTest, ScanAnswersOnceWith28EntriesInTheNwpsOrder) {
  boot_wifi();
  request(WifiRequestTypeScan);
  run_for(100);
  EXPECT_TRUE(responses().empty()) << "the scan answers only when it completes";
  run_for(1000);
  auto r = responses();
  ASSERT_EQ(r.size(), 1u);
  const WifiResponse& scan = r[0].record;
  EXPECT_EQ(scan.type, WifiRequestTypeScan);
  EXPECT_EQ(scan.status, WifiStatusOk);
  ASSERT_EQ(scan.scan_results.count, 28u);
  // The world's access points, strongest first as the NWP stores them.
  auto aps = sim::nwp::access_points();
  // More access points than entries are needed, otherwise the cut at 28 would not be exercised.
  ASSERT_GT(aps.size(), 28u);
  // The sort is stable, so access points of equal strength keep the world's order, and the device
  // is expected to list ties in that order too.
  std::stable_sort(aps.begin(), aps.end(), [](const auto& a, const auto& b) { return a.rssi > b.rssi; });
  int unsupported = 0;
  for (size_t i = 0; i < 28; i++) {
    SCOPED_TRACE(aps[i].ssid);
    const WifiScanResult& e = scan.scan_results.data[i];
    // Has to come before the string is built from e.ssid, which would otherwise read beyond the
    // field if the terminator were missing.
    ASSERT_EQ(memchr(e.ssid, 0, sizeof e.ssid) != nullptr, true) << "terminated";
    EXPECT_EQ(std::string(e.ssid), aps[i].ssid);
    // Scan entries carry the strength as a positive magnitude: -51 dBm is sent as 51. The link
    // report differs and carries the signed value.
    EXPECT_EQ(e.rssi, uint8_t(-aps[i].rssi));
    using sim::world::Security;
    bool enterprise = aps[i].security == Security::kWpa2Enterprise || aps[i].security == Security::kWpaEnterprise;
    if (enterprise) {
      EXPECT_EQ(e.security_mode, WifiSecurityModeUnsupported);
      unsupported++;
    }
    if (aps[i].security == Security::kWpa2) EXPECT_EQ(e.security_mode, WifiSecurityModeWpa2);
    if (aps[i].security == Security::kOpen) EXPECT_EQ(e.security_mode, WifiSecurityModeOpen);
  }
  EXPECT_GT(unsupported, 0) << "the world has enterprise networks among the strongest 28";
  // Slots past the count must be blank, so nothing from memory or an older scan reaches the host.
  for (size_t i = 28; i < WIFI_SCAN_RESULTS_MAX; i++) EXPECT_EQ(scan.scan_results.data[i].ssid[0], 0);
  EXPECT_EQ(calls("sli_wifi_flush_scan_results_database"), 1);
}

TEST_F(WifiTest, ScanFailuresAnswerWithTheirStatusAndNoEntries) {
  boot_wifi();
  // The stored results cannot be read: zero entries, never a stale count.
  sim::nwp::script_status("sl_wifi_get_stored_scan_results", SL_STATUS_FAIL);
  request(WifiRequestTypeScan);
  run_for(1000);
  // The scan itself fails on the air.
  sim::nwp::Faults f = sim::nwp::faults();
  // Changes one field of the faults currently in force and leaves the others as they are.
  f.scan_failure = SL_STATUS_SI91X_SCAN_NOT_POSSIBLE;
  sim::nwp::set_faults(f);
  request(WifiRequestTypeScan);
  run_for(1000);
  auto r = responses_of(WifiRequestTypeScan);
  // Answers keep the order of the requests: index 0 is the scan whose results could not be read,
  // index 1 the one that failed on the air.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].record.status, WifiStatusError);
  EXPECT_EQ(r[0].record.scan_results.count, 0u);
  EXPECT_EQ(r[0].record.scan_results.data[0].ssid[0], 0);
  EXPECT_EQ(r[1].record.status, WifiStatusScanNotPossible);
  EXPECT_EQ(r[1].record.scan_results.count, 0u);
  EXPECT_TRUE(logged("Scan finished with error: 0x10002"));
}

// Covers the whole life of a good join: the state published once, the interface up, the periodic
// reports, and a second connect to the same network.
TEST_F(WifiTest, ConnectGivesConnectedAndALinkReportEvery15000Ms) {
  boot_wifi();
  connect_home();
  EXPECT_EQ(sim::nwp::station().ssid, "velkor-home");
  EXPECT_TRUE(data_path_now().up);
  ASSERT_EQ(published_, std::vector<uint8_t>{WifiBackendStateConnected});
  // Together with the 7000 ms of the join this makes 53000 ms. With association at time t within
  // the join, reports fall at t, t+15000, t+30000 and t+45000, at the latest 52000; a fifth at
  // t+60000 would be too late. Hence four.
  run_for(46000);
  auto reports = responses_of(WifiRequestTypeBackendInfo);
  // One at once on the association report, then one every 15000 ms.
  ASSERT_EQ(reports.size(), 4u);
  // The first follows the association report at once; the timer started
  // with it, so the next comes 15000 ms after the association.
  EXPECT_NEAR(double(reports[1].at_ms - reports[0].at_ms), 15000.0, 2.0);
  // Both ends of these gaps come from the same periodic timer, so they are exact; the first gap
  // starts at the association event and gets 2 ms of tolerance.
  for (size_t i = 2; i < reports.size(); i++) EXPECT_EQ(reports[i].at_ms - reports[i - 1].at_ms, 15000u);
  for (const Response& r : reports) {
    EXPECT_EQ(r.record.status, WifiStatusOk);
    EXPECT_EQ(r.record.backend_info.state, WifiBackendStateConnected);
    // Signed here, unlike the magnitude in a scan entry.
    EXPECT_EQ(r.record.backend_info.rssi, -51);
    EXPECT_EQ(r.record.backend_info.channel, 6u);
    const uint8_t bssid[6] = {0x02, 0x56, 0x4c, 0x00, 0x00, 0x02};
    EXPECT_EQ(memcmp(r.record.backend_info.bssid, bssid, 6), 0);
  }
  // Connecting again to the same network publishes nothing new.
  connect("velkor-home", kHomePassphrase, WifiSecurityModeWpa2);
  run_for(kJoinMs);
  EXPECT_EQ(published_, std::vector<uint8_t>{WifiBackendStateConnected});
}

// The two failures differ in the status they return and in how long an attempt takes, but share
// the retry pattern: three attempts, and nothing published.
TEST_F(WifiTest, FailedConnectsAnswerAfterThreeAttempts250MsApart) {
  struct Case {
    const char* label;
    const char* ssid;
    const char* passphrase;
    WifiStatus status;
  } cases[] = {
      {"wrong passphrase", "velkor-home", "not-the-passphrase", WifiStatusAuthenticationFailed},
      {"unknown network", "nowhere", "whatever-passphrase", WifiStatusAccessPointNotFound},
  };
  boot_wifi();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Makes the call counts below belong to this case alone.
    sim::nwp::clear_journal();
    size_t before = responses().size();
    uint64_t sent_ms = sim::rtos::now_us() / 1000;
    connect(c.ssid, c.passphrase, WifiSecurityModeWpa2);
    run_for(5000);
    auto r = responses();
    ASSERT_EQ(r.size(), before + 1);
    EXPECT_EQ(r.back().record.type, WifiRequestTypeConnect);
    EXPECT_EQ(r.back().record.status, c.status);
    EXPECT_EQ(calls("sl_net_up"), 3);
    // The credential is stored once and reused by all three attempts.
    EXPECT_EQ(calls("sl_net_set_credential"), 1);
    // Three joins of the air's modelled time, each followed by 250 ms.
    sim::world::World w = sim::world::default_world();
    // An unknown network costs only the scan time per attempt, while a wrong passphrase is noticed
    // after the full join time.
    uint32_t join_ms = c.status == WifiStatusAccessPointNotFound ? w.air.scan_ms : w.air.join_ms;
    // The pause follows the last attempt as well, so the pauses add up to 3 * 250 = 750 ms and not
    // 500. The answer may come up to 20 ms later than this sum.
    uint64_t expected = 3 * (join_ms + 250);
    EXPECT_GE(r.back().at_ms - sent_ms, expected);
    EXPECT_LE(r.back().at_ms - sent_ms, expected + 20);
  }
  EXPECT_TRUE(logged("Failed to bring Wifi interface UP: 10008"));
  EXPECT_TRUE(logged("Failed to bring Wifi interface UP: 10003"));
  // A join that never succeeded is reported by its answer alone; subscribers see no change of
  // state.
  EXPECT_TRUE(published_.empty());
  EXPECT_FALSE(data_path_now().up);
}

TEST_F(WifiTest, AnApThatDisappearsAndReturnsTakesTheInterfaceDownAndUp) {
  boot_wifi();
  connect_home();
  auto aps = sim::nwp::access_points();
  // Copied by value before the removal, so that the same access point, with its address and key,
  // can be put back later.
  auto home = *std::find_if(aps.begin(), aps.end(), [](const auto& a) { return a.ssid == "velkor-home"; });
  size_t reports_before = responses_of(WifiRequestTypeBackendInfo).size();
  ASSERT_TRUE(sim::nwp::remove_access_point("velkor-home"));
  // Long enough for the loss to be noticed but short of the first failed rejoin, which would end
  // in Disconnected instead of Reconnecting.
  run_for(4500);  // 40 missed beacons
  EXPECT_EQ(published_, (std::vector<uint8_t>{WifiBackendStateConnected, WifiBackendStateReconnecting}));
  EXPECT_FALSE(data_path_now().up);
  auto reports = responses_of(WifiRequestTypeBackendInfo);
  // The loss itself triggers one report straight away, outside the 15000 ms rhythm.
  ASSERT_EQ(reports.size(), reports_before + 1);
  EXPECT_EQ(reports.back().record.backend_info.state, WifiBackendStateReconnecting);
  EXPECT_TRUE(logged("No response from AP, current state: 2"));
  // No periodic report while reconnecting.
  sim::nwp::add_access_point(home);
  run_for(30000);
  EXPECT_EQ(published_, (std::vector<uint8_t>{WifiBackendStateConnected, WifiBackendStateReconnecting,
                                              WifiBackendStateConnected}));
  EXPECT_TRUE(data_path_now().up);
  reports = responses_of(WifiRequestTypeBackendInfo);
  // Counting from reports_before, the first new report tells of the loss, the second of the return
  // and the third is periodic. With one report before the loss these are indices 1, 2 and 3.
  ASSERT_GE(reports.size(), reports_before + 3);
  EXPECT_EQ(reports[reports_before + 1].record.backend_info.state, WifiBackendStateConnected);
  // The period starts afresh at the new association; it does not continue from the one before the
  // loss.
  EXPECT_NEAR(double(reports[reports_before + 2].at_ms - reports[reports_before + 1].at_ms), 15000.0, 2.0);
}

TEST_F(WifiTest, DisconnectTakesTheInterfaceDownAndLeaves) {
  boot_wifi();
  connect_home();
  request(WifiRequestTypeDisconnect);
  run_for(1000);
  auto r = responses_of(WifiRequestTypeDisconnect);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].record.status, WifiStatusOk);
  EXPECT_FALSE(sim::nwp::station().associated);
  EXPECT_FALSE(data_path_now().up);
  EXPECT_EQ(published_, (std::vector<uint8_t>{WifiBackendStateConnected, WifiBackendStateDisconnected}));
  // The reason-6 report arrives after the state went Disconnected: no log.
  EXPECT_FALSE(logged("Deassociation by user request while disconnected"));
  // Counted after the disconnect has settled. The 31000 ms that follow would hold two periods of
  // 15000 ms, so a timer left running would show.
  size_t reports = responses_of(WifiRequestTypeBackendInfo).size();
  run_for(31000);
  EXPECT_EQ(responses_of(WifiRequestTypeBackendInfo).size(), reports) << "no periodic reports once disconnected";
}

// Module-state reports while connected, by reason, and what they leave.
TEST_F(WifiTest, ModuleStateReportsFollowTheTable) {
  // Each row gives the reason byte fed to the simulator, a piece of the expected log line and the
  // state afterwards. The number in "current state" is the state after handling: 2 goes with
  // Reconnecting, 1 with still Connected. The last row has the top bit set: 0x81 & 0x7f is 1, so
  // it must act like reason 1.
  struct Case {
    const char* label;
    uint8_t reason;
    const char* log;
    WifiBackendState state;
  } cases[] = {
      {"no response (1)", 1, "[D][Wifi] \x1b[0mNo response from AP, current state: 2", WifiBackendStateReconnecting},
      {"no response (16)", 16, "No response from AP, current state: 2", WifiBackendStateReconnecting},
      {"authentication (2) while connected", 2, "[T][Wifi] \x1b[0mAuthentication error", WifiBackendStateConnected},
      {"authentication (8) while connected", 8, "Authentication error", WifiBackendStateConnected},
      {"not found (3) while connected", 3, "[D][Wifi] \x1b[0mAP not found, current state: 1", WifiBackendStateConnected},
      {"deassociation (6) while connected", 6, "[W][Wifi] \x1b[0mDeassociation by user request while disconnected",
       WifiBackendStateConnected},
      {"unknown reason", 0x45, "[E][Wifi] \x1b[0mBUG: Unhandled reason code 0x45, please report",
       WifiBackendStateConnected},
      {"reason masked to 7 bits", 0x81, "No response from AP, current state: 2", WifiBackendStateReconnecting},
  };
  // One expected line is logged at trace level, so the level is raised before any of the cases
  // run.
  omek_log_set_level(OmekLogLevelTrace);
  boot_wifi();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    connect("velkor-home", kHomePassphrase, WifiSecurityModeWpa2);
    run_for(kJoinMs);
    ASSERT_EQ(published_.back(), WifiBackendStateConnected);
    // The search starts here because several rows expect the same text; a line left by an earlier
    // case must not satisfy a later one.
    size_t log_at = log_.size();
    ASSERT_TRUE(sim::nwp::deassociate(c.reason));
    run_for(100);
    EXPECT_NE(log_.find(c.log, log_at), std::string::npos) << log_.substr(log_at);
    // Where the state does not change, the last entry is still the Connected from this case's
    // join.
    EXPECT_EQ(published_.back(), c.state);
    // Reasons that are only logged leave the interface up; it goes down when the state turns to
    // Reconnecting.
    EXPECT_EQ(data_path_now().up, c.state == WifiBackendStateConnected);
    // Leave, so that the next case starts from a fresh join.
    request(WifiRequestTypeDisconnect);
    run_for(500);
  }
}

TEST_F(WifiTest, CredentialsChangedWhileReconnectingDisconnects) {
  omek_log_set_level(OmekLogLevelTrace);
  boot_wifi();
  connect_home();
  // A new key: the access point drops its stations, and the NWP's rejoin
  // with the old one fails.
  ASSERT_TRUE(sim::nwp::set_access_point_passphrase("velkor-home", "a-new-passphrase"));
  // This key reaches the simulator without passing through connect(), so it has to be added by
  // hand for the log search in TearDown.
  secrets_.push_back("a-new-passphrase");
  run_for(6000);
  // The loss of the station comes first and leads to Reconnecting; the rejected rejoin then ends
  // the attempt instead of retrying with a key that no longer fits.
  EXPECT_EQ(published_, (std::vector<uint8_t>{WifiBackendStateConnected, WifiBackendStateReconnecting,
                                              WifiBackendStateDisconnected}));
  EXPECT_TRUE(logged("[W][Wifi] \x1b[0mAP credentials were changed, disconnecting"));
}

TEST_F(WifiTest, AnApGoneForGoodDisconnectsAtTheFirstFailedRejoin) {
  boot_wifi();
  connect_home();
  ASSERT_TRUE(sim::nwp::remove_access_point("velkor-home"));
  // Unlike the test in which the access point returns, it stays away past the first rejoin, and
  // that single failure is enough to give up.
  run_for(11000);
  EXPECT_EQ(published_, (std::vector<uint8_t>{WifiBackendStateConnected, WifiBackendStateReconnecting,
                                              WifiBackendStateDisconnected}));
  EXPECT_TRUE(logged("AP not found, current state: 0"));
}

// Two kinds of refusal are told apart: a record of the wrong size is dropped with a log line and
// no answer, while a full-size record with an unusable type or security mode is answered with an
// error that echoes its type.
TEST_F(WifiTest, RecordsNoConformingHostSendsGetAnErrorOrALoggedDrop) {
  boot_wifi();
  // One byte short of the 100-byte request, followed by one far too long.
  send(std::vector<uint8_t>(99, 0));
  send(std::vector<uint8_t>(1019, 0));
  run_for(100);
  EXPECT_TRUE(logged("Request dropped: 99 bytes, expected 100"));
  EXPECT_TRUE(logged("Request dropped: 1019 bytes, expected 100"));
  EXPECT_TRUE(responses().empty());
  for (uint8_t type : {uint8_t(4), uint8_t(6), uint8_t(7), uint8_t(255)}) request(WifiRequestType(type));
  connect("velkor-home", kHomePassphrase, 8);
  run_for(500);
  auto r = responses();
  // Four odd types plus the connect with security mode 8; the two records of the wrong size add
  // nothing.
  ASSERT_EQ(r.size(), 5u);
  const uint8_t types[] = {4, 6, 7, 255, 2};
  for (size_t i = 0; i < r.size(); i++) {
    EXPECT_EQ(r[i].record.type, types[i]);
    EXPECT_EQ(r[i].record.status, WifiStatusError);
  }
  EXPECT_TRUE(logged("Request refused: security mode out of range (type 2)"));
  // The refused connect is stopped before any profile is handed to the network processor.
  EXPECT_EQ(calls("sl_net_set_profile"), 0);
  // Still serving.
  request(WifiRequestTypeInit);
  run_for(100);
  EXPECT_EQ(responses().back().record.status, WifiStatusOk);
}

// Both strings reach their full length, so code that looked for a terminator in the passphrase
// would run on into the bytes behind it and the join would fail.
TEST_F(WifiTest, FullLengthSsidAndUnterminatedPassphraseJoin) {
  const std::string ssid(32, 's');
  const std::string passphrase(64, 'k');  // fills the field: no terminator
  sim::world::AccessPoint ap;
  ap.ssid = ssid;
  ap.bssid[0] = 0x02;
  ap.bssid[5] = 0x77;
  ap.security = sim::world::Security::kWpa2;
  ap.passphrase = passphrase;
  ap.channel = 11;
  sim::nwp::add_access_point(ap);
  boot_wifi();
  connect(ssid, passphrase, WifiSecurityModeWpa2);
  run_for(kJoinMs);
  auto r = responses_of(WifiRequestTypeConnect);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].record.status, WifiStatusOk);
  EXPECT_EQ(sim::nwp::station().ssid, ssid);
}

// Open sets no credential; Unsupported joins as an open network but, like
// every mode other than Open, hands its passphrase over as a PSK.
TEST_F(WifiTest, OpenAndUnsupportedModesJoinOpenNetworks) {
  boot_wifi();
  // The second join starts while the station is still connected from the first, with no disconnect
  // in between.
  for (uint8_t mode : {uint8_t(WifiSecurityModeOpen), uint8_t(WifiSecurityModeUnsupported)}) {
    SCOPED_TRACE(int(mode));
    sim::nwp::clear_journal();
    connect("velkor-lab", "ignored-passphrase", mode);
    run_for(kJoinMs);
    // Answers of both rounds are in the history, so the newest one belongs to this round.
    EXPECT_EQ(responses_of(WifiRequestTypeConnect).back().record.status, WifiStatusOk);
    EXPECT_EQ(calls("sl_net_set_credential"), mode == WifiSecurityModeOpen ? 0 : 1);
    EXPECT_EQ(sim::nwp::station().ssid, "velkor-lab");
  }
}

// Adds nothing to the fixture; it gives the start-failure test a suite name of its own.
class WifiStartFailureTest : public WifiTest {};

TEST_F(WifiStartFailureTest, AnNwpThatFailsToStartLeavesTheRecordAndTheLinkServing) {
  // The fault must be set before boot_wifi(), because the network processor is started during
  // boot.
  sim::nwp::Faults f;
  f.start_failure = true;
  sim::nwp::set_faults(f);
  boot_wifi();
  EXPECT_TRUE(logged("[E][Wifi] \x1b[0mFailed to initialise Wifi: 7"));
  EXPECT_NE(wifi_record_at_ms, 0u) << "the record exists whether the NWP starts or not";
  EXPECT_FALSE(data_path_now().initialised);
  // Sent back to back with no time in between; each of the three still has to be answered with an
  // error, so the host is never left waiting.
  request(WifiRequestTypeScan);
  connect("velkor-home", kHomePassphrase, WifiSecurityModeWpa2);
  request(WifiRequestTypeDisconnect);
  run_for(3000);
  auto r = responses();
  ASSERT_EQ(r.size(), 3u);
  for (const Response& each : r) EXPECT_EQ(each.record.status, WifiStatusError);
  EXPECT_TRUE(logged("Failed to bring Wifi interface UP: 11"));
  EXPECT_TRUE(logged("Failed to bring Wifi interface DOWN: 11"));
  EXPECT_TRUE(logged("Failed to initiate scan: 11"));
  // The rest of the link goes on: heartbeats keep flowing and nothing failed.
  size_t frames = peer->frames.size();
  run_for(5000);
  EXPECT_GT(peer->frames.size(), frames);
  EXPECT_TRUE(peer->faults.empty());
}

}  // namespace
