// The six built-in services entered into the NWP model as the registry
// lays them out, then discovered by the simulated phone: six primary
// services with their UUIDs, property bytes and handles, CCCDs only on
// characteristics that notify or indicate.
#include "ble_service_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "nwp_ble_sim.h"
#include "nwp_sim.h"

namespace {

// Checks the byte shuffle with a 128-bit UUID, then reuses the same output for a 16-bit one to
// show that size and value are replaced.
TEST(BleServiceConfig, TheNordicUartUuidReachesTheNwpInItsOwnForm) {
  uuid_t u;
  ble_service_registry_prepare_uuid(&ble_service_config[BleServiceIndexNordicUart].uuid, 16, &u);
  EXPECT_EQ(u.size, 16);
  EXPECT_EQ(u.val.val128.data1, 0x6E400001u);
  EXPECT_EQ(u.val.val128.data2, 0xB5A3);
  EXPECT_EQ(u.val.val128.data3, 0xF393);
  const uint8_t want[8] = {0xA9, 0xE0, 0x0E, 0xE5, 0x9E, 0xCA, 0xDC, 0x24};
  EXPECT_EQ(std::vector<uint8_t>(u.val.val128.data4, u.val.val128.data4 + 8), std::vector<uint8_t>(want, want + 8));
  ble_service_registry_prepare_uuid(&ble_service_config[BleServiceIndexBattery].uuid, 2, &u);
  EXPECT_EQ(u.size, 2);
  EXPECT_EQ(u.val.val16, 0x180F);
}

// Registers the services in index order on a fresh NWP model. Handles run on from one service to
// the next, so the order of the loop is part of what the expected numbers check.
TEST(BleServiceConfig, SixServicesAreDiscoveredWithTheirHandlesAndProperties) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/ble-config-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  sim::nwp::ble::set_manual_delivery(true);
  sim::nwp::Config config;
  config.state_dir = tmpl;
  config.air = false;
  std::string error;
  ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;

  // Longer than the 240 bytes an attribute holds, so Nordic UART goes through the cut while the
  // other services register one byte.
  std::vector<uint8_t> long_value(300, 0x41);
  std::vector<BleServiceHandles> handles(BleServiceIndexCount);
  for (int s = 0; s < BleServiceIndexCount; ++s) {
    const BleServiceDescriptor& d = ble_service_config[s];
    EXPECT_EQ(d.index, s);
    std::vector<const uint8_t*> values(d.char_count, long_value.data());
    std::vector<size_t> sizes(d.char_count, s == BleServiceIndexNordicUart ? 300 : 1);
    // A nonzero start shows that the routine resets the counter itself.
    uint32_t failures = 99;
    ASSERT_TRUE(ble_service_layout_register(&d, values.data(), sizes.data(), &handles[s], &failures)) << d.name;
    EXPECT_EQ(failures, 0u) << d.name;
  }
  // The four services before it take handles 1 to 23, so Nordic UART starts at 24. The write
  // handler in ble_worker.cpp compares against 29 and 31 as plain numbers, so a change in the
  // layout that moves these two affects it as well.
  EXPECT_EQ(handles[BleServiceIndexNordicUart].cccd_handle[1], 29) << "Uart Tx CCCD";
  EXPECT_EQ(handles[BleServiceIndexNordicUart].value_handle[2], 31) << "Uart Cnt value";
  EXPECT_EQ(handles[BleServiceIndexHm10Uart].cccd_handle[1], 37) << "HM10 Tx CCCD";

  // A service takes one handle, plus two per characteristic and one per CCCD. Battery takes 1 + 4
  // + 2 = 7, which gives 17..23.
  std::vector<std::string> want = {
      "service 1..5 1800",
      "  char 2 value 3 props 0x02 2A00",
      "  char 4 value 5 props 0x02 2A01",
      "service 6..9 1801",
      "  char 7 value 8 props 0x20 2A05",
      "    cccd 9",
      "service 10..16 180A",
      "  char 11 value 12 props 0x02 2A25",
      "  char 13 value 14 props 0x02 2A27",
      "  char 15 value 16 props 0x02 2A26",
      "service 17..23 180F",
      "  char 18 value 19 props 0x12 2A19",
      "    cccd 20",
      "  char 21 value 22 props 0x12 2BED",
      "    cccd 23",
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
  EXPECT_EQ(sim::nwp::ble::central_discover(), want);
  (void)system((std::string("rm -rf ") + tmpl).c_str());
}

// Covers both kinds of refusal: a refused service ends the registration, a refused attribute does
// not.
TEST(BleServiceConfig, AServiceTheNwpRefusesEntersNothing) {
  char tmpl[] = "/tmp/ble-config-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  sim::nwp::Config config;
  config.state_dir = tmpl;
  config.air = false;
  std::string error;
  ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
  // The scripted status is used up by one call: the second registration below gets its service.
  sim::nwp::script_status("rsi_ble_add_service", uint32_t(RSI_BLE_ERROR_TABLE_FULL));
  BleServiceHandles h;
  uint32_t failures;
  // Null values are allowed here because their sizes are 0.
  const uint8_t* values[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  EXPECT_FALSE(ble_service_layout_register(&ble_service_config[0], values, sizes, &h, &failures));
  EXPECT_TRUE(sim::nwp::ble::central_discover().empty());
  // A refused attribute is counted and its handles stay used.
  sim::nwp::script_status("rsi_ble_add_attribute", uint32_t(RSI_BLE_ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(ble_service_layout_register(&ble_service_config[0], values, sizes, &h, &failures));
  // Generic Access enters four attributes, two per characteristic, and just one of them meets the
  // scripted error.
  EXPECT_EQ(failures, 1u);
  // The refused service used no handles, so this one starts at 1 and its second value is at 1 + 2
  // + 2 = 5.
  EXPECT_EQ(h.value_handle[1], 5);
  (void)system((std::string("rm -rf ") + tmpl).c_str());
}

}  // namespace
