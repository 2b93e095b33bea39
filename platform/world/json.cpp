/*
 * Reads a JSON text into a tree of Values by recursive descent, in one pass and without a separate
 * token step. The parser keeps one position and one line counter: value looks at the next
 * character and hands over to the reader for that kind, and array and object call value again for
 * their contents. The first error writes its message and makes each caller return false, so
 * nothing is parsed after it.
 */
#include "json.h"

#include <cstdlib>
#include <set>

namespace sim::json {

namespace {

// Bounds the recursion and so the stack. The outermost value has depth 0: a value inside 32
// containers is read, one inside 33 is refused.
constexpr int kMaxDepth = 32;

class Parser {
 public:
  // Keeps a reference to the text and the error pointer, so both must outlive the parser.
  Parser(const std::string& text, std::string* error) : s_(text), error_(error) {}

  bool document(Value* out) {
    if (!value(out, 0)) return false;
    skip_blank();
    if (at_ < s_.size()) return fail("unexpected text after the document");
    return true;
  }

 private:
  // Returns false so that callers can report and leave in one statement. The line is where parsing
  // stopped, which may be below the start of the value.
  bool fail(const std::string& what) {
    *error_ = "line " + std::to_string(line_) + ": " + what;
    return false;
  }

  void skip_blank() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n')) {
      // Counting here is enough: strings refuse raw newlines and no other token can contain one.
      if (s_[at_] == '\n') ++line_;
      ++at_;
    }
  }

  bool literal(const char* word) {
    std::string w(word);
    // compare clamps at the end of the text, so a cut-off "tru" is a mismatch and not an
    // out-of-range read.
    if (s_.compare(at_, w.size(), w) != 0) return fail("unknown word");
    at_ += w.size();
    return true;
  }

  bool value(Value* out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    skip_blank();
    // Taken after the blanks, so it is the line of the value's first character.
    out->line = line_;
    if (at_ >= s_.size()) return fail("a value is missing");
    char c = s_[at_];
    switch (c) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': out->kind = Value::Kind::kString; return string(&out->text);
      case 't': out->kind = Value::Kind::kBool; out->boolean = true; return literal("true");
      // `boolean` keeps its default of false, since value is always given a fresh Value.
      case 'f': out->kind = Value::Kind::kBool; return literal("false");
      case 'n': out->kind = Value::Kind::kNull; return literal("null");
      default: return number(out);
    }
  }

  bool number(Value* out) {
    size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    // Requiring a digit keeps out forms strtod would accept, such as "inf", "nan" or ".5".
    if (at_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[at_]))) return fail("not a value");
    // Collects greedily and leaves the grammar to strtod: "1-2" is taken whole, strtod stops after
    // the 1, and the leftover makes it malformed.
    while (at_ < s_.size() && (isdigit(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.' || s_[at_] == 'e' ||
                               s_[at_] == 'E' || s_[at_] == '+' || s_[at_] == '-'))
      ++at_;
    std::string text = s_.substr(start, at_ - start);
    char* end = nullptr;
    out->number = strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return fail("malformed number");
    out->kind = Value::Kind::kNumber;
    return true;
  }

  bool string(std::string* out) {
    ++at_;  // the opening quote
    while (at_ < s_.size()) {
      char c = s_[at_++];
      if (c == '"') return true;
      // Bytes from 0x80 up pass through unchanged, so UTF-8 text is kept but not checked.
      if (c == '\n' || static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_ >= s_.size()) break;
      char e = s_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out->push_back(e); break;
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'u': {
          if (s_.size() - at_ < 4) return fail("short \\u escape");
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            char h = s_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9') code |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f') code |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') code |= unsigned(h - 'A' + 10);
            else return fail("bad \\u escape");
          }
          if (code >= 0xD800 && code <= 0xDFFF) return fail("surrogate \\u escapes are not supported");
          if (code < 0x80) {
            out->push_back(char(code));
          } else if (code < 0x800) {
            out->push_back(char(0xC0 | (code >> 6)));
            out->push_back(char(0x80 | (code & 0x3F)));
          } else {
            out->push_back(char(0xE0 | (code >> 12)));
            out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(char(0x80 | (code & 0x3F)));
          }
          break;
        }
        default: return fail("unknown escape in a string");
      }
    }
    return fail("unterminated string");
  }

  bool array(Value* out, int depth) {
    out->kind = Value::Kind::kArray;
    ++at_;
    skip_blank();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      // The element is added first and parsed in place. The pointer stays valid because nested
      // calls grow only their own vectors.
      out->items.emplace_back();
      if (!value(&out->items.back(), depth + 1)) return false;
      skip_blank();
      if (at_ >= s_.size()) return fail("unterminated array");
      char c = s_[at_++];
      if (c == ']') return true;
      if (c != ',') return fail("expected ',' or ']'");
    }
  }

  bool object(Value* out, int depth) {
    out->kind = Value::Kind::kObject;
    ++at_;
    skip_blank();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    // One set per object, so nested objects may reuse a name of the outer one.
    std::set<std::string> seen;
    for (;;) {
      skip_blank();
      if (at_ >= s_.size() || s_[at_] != '"') return fail("expected a field name");
      std::string key;
      if (!string(&key)) return false;
      if (!seen.insert(key).second) return fail("field \"" + key + "\" given twice");
      skip_blank();
      if (at_ >= s_.size() || s_[at_] != ':') return fail("expected ':' after \"" + key + "\"");
      ++at_;
      out->fields.emplace_back(key, Value{});
      if (!value(&out->fields.back().second, depth + 1)) return false;
      skip_blank();
      if (at_ >= s_.size()) return fail("unterminated object");
      char c = s_[at_++];
      if (c == '}') return true;
      if (c != ',') return fail("expected ',' or '}'");
    }
  }

  const std::string& s_;
  std::string* error_;
  size_t at_ = 0;
  int line_ = 1;
};

}  // namespace

// Clears `out` first, so a Value can be reused. After a failure it holds whatever was read up to
// the error.
bool parse(const std::string& text, Value* out, std::string* error) {
  *out = Value{};
  return Parser(text, error).document(out);
}

}  // namespace sim::json
