// The world file: the built-in default, and refusals that name the line and
// the field at fault.
#include "world.h"

#include <gtest/gtest.h>

#include <string>

using sim::world::Security;
using sim::world::World;

// Parses the built-in world and finds two access points by SSID. The pointers aim into w's vector,
// so w must stay alive and unchanged until the last check.
TEST(World, DefaultHasMoreAccessPointsThanAScanReportsWithTheLabAndHome) {
  World w = sim::world::default_world();
  EXPECT_GE(w.access_points.size(), 30u);
  const sim::world::AccessPoint* lab = nullptr;
  const sim::world::AccessPoint* home = nullptr;
  for (const auto& ap : w.access_points) {
    if (ap.ssid == "velkor-lab") lab = &ap;
    if (ap.ssid == "velkor-home") home = &ap;
  }
  ASSERT_NE(lab, nullptr);
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(lab->security, Security::kOpen);
  EXPECT_EQ(home->security, Security::kWpa2);
  // The home passphrase is not spelled out here: the value the parser produced must appear word
  // for word in the JSON text. The match is textual, so reformatting that line of the JSON (one
  // space after the colon) breaks this test.
  EXPECT_NE(std::string(sim::world::default_world_json()).find("\"passphrase\": \"" + home->passphrase + "\""),
            std::string::npos);
}

TEST(World, AFileAtFaultIsRefusedWithItsLineAndField) {
  struct Row {
    const char* label;
    const char* text;
    const char* error;
  } rows[] = {
      {"syntax", "{\n \"access_points\": [\n  {\"ssid\": \"a\",,}\n ]\n}", "line 3: expected a field name"},
      {"unterminated string", "{\n\"access_points\": [{\"ssid\": \"ab\n\"}]}", "line 2: control character in a string"},
      {"rssi out of range",
       "{\"access_points\": [\n{\"ssid\": \"x\", \"bssid\": \"02:00:00:00:00:01\",\n \"rssi\": -5}]}",
       "line 3: access_points[0].rssi: must be an integer from -100 to -10 (dBm)"},
      {"bad bssid", "{\"access_points\": [\n{\"ssid\": \"x\",\n\"bssid\": \"02:00:00:00:00\"}]}",
       "line 3: access_points[0].bssid: must be six hexadecimal bytes like \"02:00:00:00:00:01\""},
      {"secured without passphrase",
       "{\"access_points\": [{\"ssid\": \"x\", \"bssid\": \"02:00:00:00:00:01\",\n\"security\": \"wpa2\"}]}",
       "line 1: access_points[0].passphrase: a secured network needs a passphrase of 1 to 64 characters"},
      {"short WPA passphrase",
       "{\"access_points\": [{\"ssid\": \"x\", \"bssid\": \"02:00:00:00:00:01\", \"security\": \"wpa2\",\n"
       "\"passphrase\": \"short\"}]}",
       "line 2: access_points[0].passphrase: a WPA passphrase has 8 to 64 characters"},
      {"long ssid", "{\"access_points\": [{\"ssid\": \"123456789012345678901234567890123\", \"bssid\": \"02:00:00:00:00:01\"}]}",
       "line 1: access_points[0].ssid: must be 1 to 32 bytes"},
      {"unknown field", "{\"access_points\": [],\n\"weather\": 1}", "line 2: weather: unknown field"},
      {"duplicate ssid",
       "{\"access_points\": [{\"ssid\": \"x\", \"bssid\": \"02:00:00:00:00:01\"},\n"
       "{\"ssid\": \"x\", \"bssid\": \"02:00:00:00:00:02\"}]}",
       "line 2: access_points[1].ssid: given twice"},
      {"missing list", "{\"air\": {\"scan_ms\": 10}}", "line 1: access_points: missing"},
      {"air timing", "{\"access_points\": [], \"air\": {\n\"join_ms\": 0}}",
       "line 2: air.join_ms: must be milliseconds from 1 to 60000"},
      {"duplicate key", "{\"access_points\": [],\n\"access_points\": []}",
       "line 2: field \"access_points\" given twice"},
      {"trailing text", "{\"access_points\": []}\nx", "line 2: unexpected text after the document"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
  // the failing row. World and error are fresh per row, so no result leaks into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    World w;
    std::string error;
    EXPECT_FALSE(sim::world::parse_world(row.text, &w, &error));
    EXPECT_EQ(error, row.error);
  }
}

TEST(World, AGoodFileIsReadWhole) {
  World w;
  std::string error;
  // Has to be fatal, because the checks below index the first access point.
  ASSERT_TRUE(sim::world::parse_world(
      "{\"access_points\": [{\"ssid\": \"caf\\u00e9\", \"bssid\": \"02:AB:cd:00:00:09\", \"rssi\": -70,"
      " \"security\": \"wpa3\", \"passphrase\": \"12345678\", \"channel\": 13}], \"air\": {\"scan_ms\": 5}}",
      &w, &error))
      << error;
  ASSERT_EQ(w.access_points.size(), 1u);
  const auto& ap = w.access_points[0];
  // U+00E9 becomes the two UTF-8 bytes C3 A9, so this SSID is 5 bytes long, not 4.
  EXPECT_EQ(ap.ssid, "caf\xc3\xa9");
  EXPECT_EQ(sim::world::format_bssid(ap.bssid), "02:ab:cd:00:00:09");
  EXPECT_EQ(ap.rssi, -70);
  EXPECT_EQ(ap.security, Security::kWpa3);
  EXPECT_EQ(ap.channel, 13);
  EXPECT_EQ(w.air.scan_ms, 5u);
  // join_ms is absent from the document, so it keeps the default from Air.
  EXPECT_EQ(w.air.join_ms, 120u);
}
