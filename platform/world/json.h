// A small JSON reader for the simulator's own files (the world, the NWP's
// information record): every value remembers the line it started on, so a
// refusal can name the line and the field at fault. Host code only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim::json {

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  int line = 0;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;                          // array
  std::vector<std::pair<std::string, Value>> fields;  // object, in file order
};

// Parses `text`; on a syntax error returns false with `error` "line N: ...".
// Duplicate keys in one object are an error. Nesting deeper than 32 levels
// is refused.
bool parse(const std::string& text, Value* out, std::string* error);

}  // namespace sim::json
