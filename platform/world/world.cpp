/*
 * Turns a JSON description of the radio surroundings into a checked World, and converts security
 * names and BSSIDs to and from text. load_world_file and default_world both go through
 * parse_world, which parses the text, reads the access points and air timings field by field and
 * refuses unknown fields. Rules that span several fields are applied by check_access_point once an
 * access point is complete. Errors pass up as text naming the line and field, with the path put in
 * front for a file.
 */
#include "world.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <set>

#include "json.h"
#include "sim_file.h"

namespace sim::world {

namespace {

struct SecurityName {
  Security security;
  const char* name;
};
// Used in both directions, by parse_security and security_name. The refusal text in
// read_access_point spells the names out separately, so a new entry must be added there too.
constexpr SecurityName kSecurityNames[] = {
    {Security::kOpen, "open"},
    {Security::kWpa, "wpa"},
    {Security::kWpa2, "wpa2"},
    {Security::kWep, "wep"},
    {Security::kWpaEnterprise, "wpa-enterprise"},
    {Security::kWpa2Enterprise, "wpa2-enterprise"},
    {Security::kWpaWpa2Mixed, "wpa-wpa2"},
    {Security::kWpa3, "wpa3"},
    {Security::kWpa3Transition, "wpa3-transition"},
    {Security::kWpa3Enterprise, "wpa3-enterprise"},
    {Security::kWpa3TransitionEnterprise, "wpa3-transition-enterprise"},
};

using json::Value;

// A refusal naming the line and the field.
bool refuse(std::string* error, int line, const std::string& field, const std::string& what) {
  *error = "line " + std::to_string(line) + ": " + field + ": " + what;
  return false;
}

// Accepts a number with no fraction, however it is written: for 1 to 14, both 6 and 6.0 pass,
// while 6.5 and 15 fail. The range is checked before the cast, so the cast cannot overflow; on
// failure `out` is left alone.
bool integer_in(const Value& v, long lo, long hi, long* out) {
  if (v.kind != Value::Kind::kNumber || v.number != std::floor(v.number) || v.number < double(lo) ||
      v.number > double(hi))
    return false;
  *out = long(v.number);
  return true;
}

// Fields may come in any order, so a passphrase can precede the security it depends on. That is
// why this loop checks each field alone and leaves the combined rules until after it.
bool read_access_point(const Value& v, const std::string& where, AccessPoint* ap, std::string* error) {
  if (v.kind != Value::Kind::kObject) return refuse(error, v.line, where, "must be an object");
  bool has_ssid = false, has_bssid = false;
  for (const auto& [key, f] : v.fields) {
    std::string field = where + "." + key;
    long n = 0;
    if (key == "ssid") {
      if (f.kind != Value::Kind::kString) return refuse(error, f.line, field, "must be a string");
      ap->ssid = f.text;
      has_ssid = true;
    } else if (key == "bssid") {
      if (f.kind != Value::Kind::kString || !parse_bssid(f.text, ap->bssid))
        return refuse(error, f.line, field, "must be six hexadecimal bytes like \"02:00:00:00:00:01\"");
      has_bssid = true;
    } else if (key == "rssi") {
      if (!integer_in(f, -100, -10, &n)) return refuse(error, f.line, field, "must be an integer from -100 to -10 (dBm)");
      ap->rssi = int(n);
    } else if (key == "security") {
      if (f.kind != Value::Kind::kString || !parse_security(f.text, &ap->security))
        return refuse(error, f.line, field, "must be one of open, wpa, wpa2, wep, wpa-wpa2, wpa3, wpa3-transition, "
                                            "wpa-enterprise, wpa2-enterprise, wpa3-enterprise, wpa3-transition-enterprise");
    } else if (key == "passphrase") {
      if (f.kind != Value::Kind::kString) return refuse(error, f.line, field, "must be a string");
      ap->passphrase = f.text;
    } else if (key == "channel") {
      if (!integer_in(f, 1, 14, &n)) return refuse(error, f.line, field, "must be a channel from 1 to 14");
      ap->channel = uint8_t(n);
    } else {
      return refuse(error, f.line, field, "unknown field");
    }
  }
  // Only these two are required outright; other absent fields keep the defaults of AccessPoint.
  if (!has_ssid) return refuse(error, v.line, where + ".ssid", "missing");
  if (!has_bssid) return refuse(error, v.line, where + ".bssid", "missing");
  std::string field, what;
  if (!check_access_point(*ap, &field, &what)) {
    // Falls back to the object's line when the field at fault was never written, such as a missing
    // passphrase on a secured network.
    int line = v.line;
    for (const auto& [key, f] : v.fields)
      if (key == field) line = f.line;
    return refuse(error, line, where + "." + field, what);
  }
  return true;
}

// Both timings are optional, and an absent one keeps the value already in `air`.
bool read_air(const Value& v, Air* air, std::string* error) {
  if (v.kind != Value::Kind::kObject) return refuse(error, v.line, "air", "must be an object");
  for (const auto& [key, f] : v.fields) {
    long n = 0;
    if (key == "scan_ms" || key == "join_ms") {
      if (!integer_in(f, 1, 60000, &n)) return refuse(error, f.line, "air." + key, "must be milliseconds from 1 to 60000");
      (key == "scan_ms" ? air->scan_ms : air->join_ms) = uint32_t(n);
    } else {
      return refuse(error, f.line, "air." + key, "unknown field");
    }
  }
  return true;
}

}  // namespace

// The match is exact, including case, and `out` is unchanged when no name fits.
bool parse_security(const std::string& text, Security* out) {
  for (const auto& s : kSecurityNames)
    if (text == s.name) {
      *out = s.security;
      return true;
    }
  return false;
}

const char* security_name(Security security) {
  for (const auto& s : kSecurityNames)
    if (s.security == security) return s.name;
  // Only for values outside the table; parse_security does not accept this word back.
  return "unknown";
}

bool parse_bssid(const std::string& text, uint8_t out[6]) {
  // Six pairs of digits and five colons make 17 characters, so the indexing below stays inside the
  // text.
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    // Byte i has its digits at 3i and 3i + 1 and its colon just before: byte 2 uses positions 6
    // and 7, with the colon at 5.
    if (i > 0 && text[size_t(i * 3 - 1)] != ':') return false;
    unsigned byte = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[size_t(i * 3 + j)];
      byte <<= 4;
      if (c >= '0' && c <= '9') byte |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') byte |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') byte |= unsigned(c - 'A' + 10);
      else return false;
    }
    // Written as the text is read, so a fault in a later byte leaves the earlier ones already
    // changed.
    out[i] = uint8_t(byte);
  }
  return true;
}

// Writes lower-case digits whatever the input used. parse_world relies on this one spelling to
// find duplicates.
std::string format_bssid(const uint8_t b[6]) {
  // 17 characters and the terminator.
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

// Reports the first broken rule. `field` must be the JSON key itself, because read_access_point
// looks it up to find the line.
bool check_access_point(const AccessPoint& ap, std::string* field, std::string* error) {
  if (ap.ssid.empty() || ap.ssid.size() > 32 || ap.ssid.find('\0') != std::string::npos) {
    *field = "ssid";
    *error = "must be 1 to 32 bytes";
    return false;
  }
  // The lowest bit of the first byte marks a group address: 02:... passes, 01:... is refused.
  if (ap.bssid[0] & 1) {
    *field = "bssid";
    *error = "must be a unicast address";
    return false;
  }
  bool open = ap.security == Security::kOpen;
  if (open && !ap.passphrase.empty()) {
    *field = "passphrase";
    *error = "an open network has no passphrase";
    return false;
  }
  if (!open && (ap.passphrase.empty() || ap.passphrase.size() > 64)) {
    *field = "passphrase";
    *error = "a secured network needs a passphrase of 1 to 64 characters";
    return false;
  }
  // WEP and the enterprise kinds are left out, so for them the limit of 1 to 64 above is the only
  // one.
  bool wpa = ap.security == Security::kWpa || ap.security == Security::kWpa2 || ap.security == Security::kWpaWpa2Mixed ||
             ap.security == Security::kWpa3 || ap.security == Security::kWpa3Transition;
  if (wpa && ap.passphrase.size() < 8) {
    *field = "passphrase";
    *error = "a WPA passphrase has 8 to 64 characters";
    return false;
  }
  return true;
}

// Fills a local World and moves it to `out` at the end, so a refused text leaves the caller's
// world as it was.
bool parse_world(const std::string& text, World* out, std::string* error) {
  Value doc;
  if (!json::parse(text, &doc, error)) return false;
  if (doc.kind != Value::Kind::kObject) return refuse(error, doc.line, "(document)", "must be an object");
  World world;
  bool has_aps = false;
  for (const auto& [key, v] : doc.fields) {
    if (key == "access_points") {
      if (v.kind != Value::Kind::kArray) return refuse(error, v.line, "access_points", "must be an array");
      has_aps = true;
      // Names are compared byte by byte, so "Lab" and "lab" are two networks; BSSIDs are compared
      // in their formatted form, so the case of the digits does not matter.
      std::set<std::string> ssids, bssids;
      for (size_t i = 0; i < v.items.size(); ++i) {
        std::string where = "access_points[" + std::to_string(i) + "]";
        AccessPoint ap;
        if (!read_access_point(v.items[i], where, &ap, error)) return false;
        if (!ssids.insert(ap.ssid).second) return refuse(error, v.items[i].line, where + ".ssid", "given twice");
        if (!bssids.insert(format_bssid(ap.bssid)).second)
          return refuse(error, v.items[i].line, where + ".bssid", "given twice");
        world.access_points.push_back(ap);
      }
    } else if (key == "air") {
      if (!read_air(v, &world.air, error)) return false;
    } else {
      return refuse(error, v.line, key, "unknown field");
    }
  }
  // The key must be present, but an empty array is accepted and gives a world without access
  // points.
  if (!has_aps) return refuse(error, doc.line, "access_points", "missing");
  *out = std::move(world);
  return true;
}

// A syntax or content error reads "path: line N: ...", while an unreadable file has no line.
bool load_world_file(const std::string& path, World* out, std::string* error) {
  auto bytes = sim::file::read_all(path);
  if (!bytes) {
    *error = path + ": cannot be read";
    return false;
  }
  if (!parse_world(std::string(bytes->begin(), bytes->end()), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// The built-in text passes through the same checks as a file. A failure stops the program, so
// callers get a valid world and need no error path.
World default_world() {
  World world;
  std::string error;
  if (!parse_world(default_world_json(), &world, &error)) {
    fprintf(stderr, "velkor-sim: the built-in world is broken: %s\n", error.c_str());
    abort();
  }
  return world;
}

}  // namespace sim::world
