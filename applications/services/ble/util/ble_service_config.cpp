/*
 * Holds the constant tables of the built-in GATT services and writes one of them at a time into
 * the NWP's attribute table. ble_service_layout_register takes a row of ble_service_config, asks
 * the NWP for a service and then walks the row's characteristic table, adding attributes one by
 * one. Only the service's start handle comes back from the NWP; the others are counted up from it,
 * so the order of the additions decides each handle. UUIDs are stored in text order and converted
 * on the way out, in one form for uuid_t fields and in another for the bytes inside a declaration.
 */
#include "ble_service_config.h"

#include <string.h>

namespace {

constexpr Char_UUID_t u16(uint16_t v) {
  Char_UUID_t u{};
  u.Char_UUID_16 = v;
  return u;
}

// 6E40xxxx-B5A3-F393-E0A9-E50E24DCCA9E, the Nordic UART family.
constexpr Char_UUID_t nordic(uint8_t low) {
  // The argument lands in the fourth byte, so nordic(0x02) reads
  // 6E400002-B5A3-F393-E0A9-E50E24DCCA9E.
  return Char_UUID_t{.Char_UUID_128 = {0x6E, 0x40, 0x00, low, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24,
                                       0xDC, 0xCA, 0x9E}};
}

// 0000xxxx-0000-1000-8000-00805F9B34FB, the Bluetooth base UUID.
constexpr Char_UUID_t base(uint8_t high, uint8_t low) {
  return Char_UUID_t{.Char_UUID_128 = {0x00, 0x00, high, low, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F,
                                       0x9B, 0x34, 0xFB}};
}

// In each of these tables the first field equals the row's position. Registration reads values[i]
// by position but stores handles under that field, so a caller can use one index for both only
// while the two agree. The field must also stay below 8, the length of the handle arrays.
const BleCharacteristicDescriptor generic_access[] = {
    {0, u16(0x2A00), 2, 0x02, 0, 0, "Device Name"},
    {1, u16(0x2A01), 2, 0x02, 0, 0, "Appearance"},
};
const BleCharacteristicDescriptor generic_attribute[] = {
    {0, u16(0x2A05), 2, 0x20, 4, 0, "Service Changed"},
};
const BleCharacteristicDescriptor device_info[] = {
    {0, u16(0x2A25), 2, 0x02, 0, 0, "Serial Number"},
    {1, u16(0x2A27), 2, 0x02, 0, 0, "Hardware Revision"},
    {2, u16(0x2A26), 2, 0x02, 0, 0, "Software Revision"},
};
const BleCharacteristicDescriptor battery[] = {
    {0, u16(0x2A19), 2, 0x12, 1, 0, "Battery Level"},
    {1, u16(0x2BED), 2, 0x12, 3, 0, "Battery Status"},
};
// Uart Tx (0x22) has the indicate bit and so gets a CCCD. Rx (0x08) and Cnt (0x0A) have neither
// notify nor indicate and take two handles each.
const BleCharacteristicDescriptor nordic_uart[] = {
    {0, nordic(0x02), 16, 0x08, 237, 0, "Uart Rx"},
    {1, nordic(0x03), 16, 0x22, 237, 0, "Uart Tx"},
    {2, nordic(0x04), 16, 0x0A, 4, 0, "Uart Cnt"},
};
const BleCharacteristicDescriptor hm10_uart[] = {
    {0, base(0xFF, 0xE2), 16, 0x0A, 237, 0, "HM10 Rx"},
    {1, base(0xFF, 0xE1), 16, 0x12, 237, 0, "HM10 Tx"},
};

// Any size other than 2 is taken as 128-bit, so `out` then needs room for 16 bytes. For
// nordic(0x02), out[0] is 0x9E and the 0x02 ends up in out[12].
void put_uuid_le(uint8_t* out, const Char_UUID_t* uuid, uint8_t size) {
  if (size == 2) {
    rsi_uint16_to_2bytes(out, uuid->Char_UUID_16);
    return;
  }
  // On the air a 128-bit UUID travels little-endian: the text reversed.
  for (int i = 0; i < 16; ++i) out[i] = uuid->Char_UUID_128[15 - i];
}

// Big-endian read of at most 4 bytes, since the result has 32 bits: 6E 40 00 01 gives 0x6E400001.
uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// A refusal only raises the counter. Registration ignores the result, so a refused attribute
// leaves a gap and doesn't shift the handles after it.
bool add(rsi_ble_req_add_att_t* record, uint32_t* failures) {
  if (rsi_ble_add_attribute(record) == 0) return true;
  ++*failures;
  return false;
}

}  // namespace

// Rows are looked up by BleServiceIndex, so their order must follow the enum. Each char_count must
// equal the length of the table it goes with, because the registration loop relies on it, and
// uuid_size tells which member of the UUID union is valid.
const BleServiceDescriptor ble_service_config[BleServiceIndexCount] = {
    {u16(0x1800), 2, BleServiceIndexGenericAccess, 2, BleServiceInitMethodRemote, generic_access, "Generic Access"},
    {u16(0x1801), 2, BleServiceIndexGenericAttribute, 1, BleServiceInitMethodRemote, generic_attribute,
     "Generic Attribute"},
    {u16(0x180A), 2, BleServiceIndexDeviceInfo, 3, BleServiceInitMethodRemote, device_info, "Device Information"},
    {u16(0x180F), 2, BleServiceIndexBattery, 2, BleServiceInitMethodLocal, battery, "Battery Service"},
    {nordic(0x01), 16, BleServiceIndexNordicUart, 3, BleServiceInitMethodRemote, nordic_uart, "Nordic UART"},
    {base(0xFF, 0xE0), 16, BleServiceIndexHm10Uart, 2, BleServiceInitMethodRemote, hm10_uart, "HM10 UART"},
};

void ble_service_registry_prepare_uuid(const Char_UUID_t* uuid, uint8_t uuid_size, uuid_t* out) {
  memset(out, 0, sizeof *out);
  out->size = uuid_size;
  if (uuid_size == 2) {
    out->val.val16 = uuid->Char_UUID_16;
    return;
  }
  const uint8_t* b = uuid->Char_UUID_128;
  out->val.val128.data1 = be(b, 4);
  out->val.val128.data2 = uint16_t(be(b + 4, 2));
  out->val.val128.data3 = uint16_t(be(b + 6, 2));
  // The last eight bytes are swapped within the first two pairs and fully reversed in the final
  // four. E0 A9 E5 0E 24 DC CA 9E becomes A9 E0 0E E5 9E CA DC 24.
  const uint8_t order[8] = {9, 8, 11, 10, 15, 14, 13, 12};
  for (int i = 0; i < 8; ++i) out->val.val128.data4[i] = b[order[i]];
}

bool ble_service_layout_register(const BleServiceDescriptor* service, const uint8_t* const* values,
                                 const size_t* sizes, BleServiceHandles* handles, uint32_t* failures) {
  // Cleared before the NWP is asked, so a refused service leaves all handles at 0, and a
  // cccd_handle of 0 can mean that there is no CCCD.
  memset(handles, 0, sizeof *handles);
  *failures = 0;
  uuid_t uuid;
  ble_service_registry_prepare_uuid(&service->uuid, service->uuid_size, &uuid);
  rsi_ble_resp_add_serv_t resp{};
  if (rsi_ble_add_service(uuid, &resp) != 0) return false;
  handles->service_handler = resp.serv_handler;
  handles->handle = resp.start_handle;
  // `h` is the last handle used so far. For Nordic UART starting at 24: Rx takes 25 and 26, Tx 27
  // and 28 with its CCCD at 29, Cnt 30 and 31.
  uint16_t h = resp.start_handle;
  // The limit of 8 matches the slots in BleServiceHandles; further rows would not be entered.
  for (uint8_t i = 0; i < service->char_count && i < 8; ++i) {
    const BleCharacteristicDescriptor* c = &service->char_descriptors[i];
    rsi_ble_req_add_att_t record{};
    record.serv_handler = resp.serv_handler;
    record.handle = uint16_t(h + 1);
    record.att_uuid.size = 2;
    // 0x2803 is the standard type of a characteristic declaration, and its data names the value
    // handle that follows it.
    record.att_uuid.val.val16 = 0x2803;
    record.property = BLE_CHAR_PROP_READ;
    record.data[0] = c->char_properties;
    rsi_uint16_to_2bytes(&record.data[1], uint16_t(h + 2));
    put_uuid_le(&record.data[3], &c->uuid, c->uuid_size);
    record.data_len = c->uuid_size == 2 ? 6 : 20;
    add(&record, failures);

    // Starts from a zeroed record so that no byte of the declaration is carried into the value
    // attribute.
    record = rsi_ble_req_add_att_t{};
    record.serv_handler = resp.serv_handler;
    record.handle = uint16_t(h + 2);
    ble_service_registry_prepare_uuid(&c->uuid, c->uuid_size, &record.att_uuid);
    record.property = c->char_properties;
    record.config_bitmap = 0x11;
    // With a size of 0 nothing is copied and values[i] is not read, so it may be null.
    size_t n = sizes[i] < RSI_BLE_MAX_ATT_VALUE ? sizes[i] : RSI_BLE_MAX_ATT_VALUE;
    if (n) memcpy(record.data, values[i], n);
    record.data_len = uint16_t(n);
    add(&record, failures);
    // Stored even if the NWP refused the attribute, which keeps the numbering the same either way.
    handles->value_handle[c->intercom_index] = uint16_t(h + 2);
    h = uint16_t(h + 2);

    // 0x12 and 0x22 pass this test, while 0x02, 0x08 and 0x0A do not.
    if (c->char_properties & (BLE_CHAR_PROP_NOTIFY | BLE_CHAR_PROP_INDICATE)) {
      record = rsi_ble_req_add_att_t{};
      record.serv_handler = resp.serv_handler;
      record.handle = uint16_t(h + 1);
      record.att_uuid.size = 2;
      record.att_uuid.val.val16 = 0x2902;
      record.property = BLE_CHAR_PROP_READ | BLE_CHAR_PROP_WRITE;
      record.config_bitmap = 0x11;
      // The record was zeroed, so the CCCD starts as two zero bytes: neither notifications nor
      // indications are on until the client writes it.
      record.data_len = 2;
      add(&record, failures);
      handles->cccd_handle[c->intercom_index] = uint16_t(h + 1);
      h = uint16_t(h + 1);
    }
  }
  return true;
}
