// Device and firmware information from the network processor model: the 27
// properties in order with their keys for both kinds of separator, the NWP's
// values and the master boot record's bits, and "unknown" with one error
// line when the NWP does not answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "core_fixture.h"
#include "nwp_sim.h"
#include "omek_hal_info.h"
#include "omek_record.h"
#include "sim_file.h"
#include "sl_rps.h"

using velkor::testing::CoreTest;

namespace {

// Holds copies of the text, so the entries stay valid after the listing has freed its buffers.
struct Property {
  std::string key, value;
  bool last;
};
// Shared with the plain callback function, which has no fixture to store into. Listings append, so
// two in one test give 54 entries.
std::vector<Property> props;

void collect(const char* key, const char* value, bool last, void*) { props.push_back({key, value, last}); }

// Returns the first match. The "(missing)" text makes an absent key show up as a readable mismatch
// in the comparison.
std::string value_of(const std::string& key) {
  for (const auto& p : props)
    if (p.key == key) return p.value;
  return "(missing)";
}

// Gives each test its own state directory for the simulated network processor. The directory is
// made before the base fixture starts and removed only after the base has been torn down.
class InfoTest : public CoreTest {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/hal-info-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The list is global, so entries from an earlier test would otherwise be counted here.
    props.clear();
    CoreTest::SetUp();
  }
  void TearDown() override {
    CoreTest::TearDown();
    (void)system(("rm -rf " + dir_).c_str());
  }
  // Writes the optional description file before configuring the model, so it is in the directory
  // by then. A failing ASSERT leaves only this helper, and the test body carries on.
  void power_on(const std::string& info_json = "") {
    if (!info_json.empty()) {
      std::string error;
      ASSERT_TRUE(sim::file::write_atomic(dir_ + "/nwp-info.json",
                                          std::vector<uint8_t>(info_json.begin(), info_json.end()), 0644, &error));
    }
    sim::nwp::Config config;
    config.state_dir = dir_;
    config.air = false;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
  }
  std::string dir_;
};

// Only its address matters, as the data of the "wifi" record; static storage keeps it valid after
// the thread body ends.
int wifi_record;

}  // namespace

TEST_F(InfoTest, NwpVersionFormatsChipRomThenTheFields) {
  run_in_thread("Info", [] {
    OmekString* s = omek_string_alloc();
    // Initialised as major, minor, patch, build, security, ROM, chip, customer. Chip 1 and ROM 0xB
    // are joined into "1b", and the rest print in decimal in another order.
    SlRpsNwpVersion v{2, 14, 5, 6, 0, 0xB, 1, 0};
    sl_rps_format_nwp_version(s, &v);
    EXPECT_STREQ(omek_string_get_cstr(s), "1b.2.14.0.5.0.6");
    SlRpsNwpVersion w{255, 0, 1, 2, 3, 0xCD, 0xAB, 9};
    // Uses the same string again, which also shows that formatting replaces the old text and does
    // not append to it.
    sl_rps_format_nwp_version(s, &w);
    EXPECT_STREQ(omek_string_get_cstr(s), "abcd.255.0.3.1.9.2");
    omek_string_free(s);
    // Starting from 7 proves that the call really writes the zeros.
    int major = 7, minor = 7;
    omek_hal_info_get_api_version(&major, &minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
    // Value 3 is the largest a two-bit field can hold, and 4 lies beyond it; both must fall to the
    // default.
    const char* modes[] = {"none", "ctr", "xts", "unknown", "unknown"};
    for (uint32_t m = 0; m < 5; ++m) EXPECT_STREQ(omek_hal_info_get_encryption_mode(m), modes[m]);
  });
}

TEST_F(InfoTest, PropertiesComeInOrderWithTheNwpValuesAndTheBootRecordBits) {
  // The JSON values are decimal: ROM 11 prints as "b" and 171 as "ab". Byte 0x152 holds 5, which
  // sets bits 0 and 2 and leaves bit 1 clear, so neighbouring flags get different answers.
  power_on(
      "{\"wifi_mac\": \"11:22:33:44:55:66\", \"ble_address\": \"66:55:44:33:22:11\",\n"
      " \"firmware_version\": {\"chip_id\": 1, \"rom_id\": 11, \"major\": 2, \"minor\": 14, \"security\": 0,"
      " \"patch\": 5, \"customer_id\": 0, \"build\": 6},\n"
      " \"mbr\": {\"0x151\": 128, \"0x152\": 5, \"0x157\": 4, \"0x159\": 16, \"0x15f\": 16, \"0x162\": 4,"
      " \"0x165\": 16, \"0x194\": 171}}");
  run_in_thread("Info", [] {
    // Created first because the listing opens this record and waits for it.
    omek_record_create("wifi", &wifi_record);
    omek_hal_info_get(collect, '.', nullptr);
  });
  const std::vector<std::string> keys = {
      "sl.firmware.commit.hash", "sl.firmware.commit.dirty", "sl.firmware.branch.name", "sl.firmware.version",
      "sl.firmware.builddate", "sl.firmware.target", "sl.firmware.api.major", "sl.firmware.api.minor",
      "sl.firmware.origin.fork", "sl.firmware.origin.git", "sl.wifi.mac", "sl.ble.mac", "sl.nwp.firmware",
      "sl.nwp.antirollback", "sl.nwp.signature", "sl.nwp.encrypt", "sl.nwp.secureboot", "sl.m4.antirollback",
      "sl.m4.signature", "sl.m4.encrypt", "sl.m4.secureboot", "sl.m4.encryptionmode", "sl.m4.accessfromtass",
      "sl.m4.debug", "sl.enclave.valid", "sl.nwp.debug", "sl.mbr.variant"};
  // An ASSERT, so that the indexed loop below cannot run past a short list.
  ASSERT_EQ(props.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(props[i].key, keys[i]);
    EXPECT_EQ(props[i].last, i + 1 == keys.size()) << "only the last one is last";
  }
  // Looked up by key, since the order has been checked above.
  std::pair<const char*, const char*> rows[] = {
      {"sl.wifi.mac", "11:22:33:44:55:66"},   // in order
      {"sl.ble.mac", "66:55:44:33:22:11"},    // held 11 22 33 44 55 66, printed reversed
      {"sl.nwp.firmware", "1b.2.14.0.5.0.6"},
      {"sl.firmware.api.major", "0"},
      {"sl.nwp.antirollback", "true"},        // 0x151 bit 7
      {"sl.nwp.secureboot", "false"},         // 0x151 bit 6
      {"sl.nwp.signature", "true"},           // 0x152 bit 0
      {"sl.m4.antirollback", "false"},        // 0x152 bit 1
      {"sl.m4.signature", "true"},            // 0x152 bit 2
      {"sl.nwp.encrypt", "xts"},              // (0x157 >> 1) & 3 = 2
      {"sl.m4.encrypt", "false"},             // 0x159 bit 5
      {"sl.m4.secureboot", "true"},           // 0x159 bit 4
      {"sl.m4.encryptionmode", "ctr"},        // (0x165 >> 4) & 3 = 1
      {"sl.m4.accessfromtass", "true"},       // 0x162 bit 4 clear
      {"sl.m4.debug", "false"},               // 0x162 bit 2 set
      {"sl.nwp.debug", "false"},              // 0x15f bit 4 set
      {"sl.enclave.valid", "false"},
      {"sl.mbr.variant", "ab"},
  };
  for (const auto& [key, value] : rows) EXPECT_EQ(value_of(key), value) << key;
}

TEST_F(InfoTest, AnotherSeparatorShortensTheCommitAndBranchKeys) {
  // No description file is written, so the model reports its default values.
  power_on();
  run_in_thread("Info", [] {
    omek_record_create("wifi", &wifi_record);
    omek_hal_info_get(collect, '_', nullptr);
  });
  ASSERT_EQ(props.size(), 27u);
  // Only the commit and branch keys lose their last part; the "dirty" key next to them keeps all
  // four.
  EXPECT_EQ(props[0].key, "sl_firmware_commit");
  EXPECT_EQ(props[1].key, "sl_firmware_commit_dirty");
  EXPECT_EQ(props[2].key, "sl_firmware_branch");
  EXPECT_EQ(props[26].key, "sl_mbr_variant");
  EXPECT_EQ(value_of("sl_wifi_mac"), "02:56:4b:00:00:01") << "the default MAC";
}

TEST_F(InfoTest, WithTheNwpNotAnsweringTheNwpPropertiesAreUnknownAndOneErrorIsLogged) {
  power_on();
  // Filled inside the thread and checked afterwards, which relies on run_in_thread finishing the
  // body before it returns.
  std::vector<size_t> version_reads;
  run_in_thread("Info", [&] {
    omek_record_create("wifi", &wifi_record);
    // Once with the NWP not started, once with its information unavailable.
    for (bool start_failure : {true, false}) {
      // A fresh object each round, so the two faults are never set together.
      sim::nwp::Faults f;
      f.start_failure = start_failure;
      f.info_unavailable = !start_failure;
      sim::nwp::set_faults(f);
      // Cleared so that the count below covers this listing alone.
      sim::nwp::clear_journal();
      omek_hal_info_get(collect, '.', nullptr);
      size_t reads = 0;
      // The comparison adds 1 for a matching call and 0 for any other.
      for (const auto& e : sim::nwp::journal()) reads += e.call == "sl_wifi_get_firmware_version";
      version_reads.push_back(reads);
    }
  });
  // Two listings of 27 properties each.
  ASSERT_EQ(props.size(), 54u);
  for (const auto& p : props) {
    if (p.key == "sl.wifi.mac" || p.key == "sl.ble.mac" || p.key == "sl.nwp.firmware") {
      EXPECT_EQ(p.value, "unknown") << p.key;
    }
  }
  size_t errors = 0;
  // Stepping one character past each match lets the search move on; without it the same line would
  // be found forever.
  for (size_t at = 0; (at = log_.find("Failed to get NWP info", at)) != std::string::npos; ++at) ++errors;
  EXPECT_EQ(errors, 2u) << "once per listing";
  EXPECT_EQ(version_reads, (std::vector<size_t>{10, 10})) << "ten attempts, each stopping at its first failing read";
}
