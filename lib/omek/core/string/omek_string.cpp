// OmekString on the firmware heap. The object is three words: the length,
// the capacity and a union of the heap buffer's address with a 7-byte local
// buffer (6 bytes and the NUL). The capacity tells which member is live: it
// equals the local size exactly when the contents are local, because a heap
// buffer is only ever allocated for a need larger than the local buffer.

#include "omek_string.h"

#include <stdint.h>
#include <string.h>

#include "memmgr.h"
#include "omek_check.h"
#include "print.h"

// A failed precondition stops with the text of the failed test as the crash
// message, so the report names the argument that was wrong.
#define string_assert(condition)                                   \
  do {                                                             \
    if (__builtin_expect(!(condition), 0)) omek_crash(#condition); \
  } while (0)

namespace {

// Bytes of the local buffer: 6 bytes of contents and the NUL.
constexpr size_t kLocalCapacity = 7;

}  // namespace

struct OmekString {
  size_t size;      // bytes of contents, NUL not counted
  size_t capacity;  // bytes of the live buffer, room for the NUL included
  union {
    char* heap;
    char local[kLocalCapacity];
  } buffer;
};

namespace {

bool is_local(const OmekString* s) { return s->capacity == kLocalCapacity; }

char* data(OmekString* s) { return is_local(s) ? s->buffer.local : s->buffer.heap; }

const char* data(const OmekString* s) { return is_local(s) ? s->buffer.local : s->buffer.heap; }

// Ends the contents at `size` bytes.
void set_size(OmekString* s, size_t size) {
  s->size = size;
  data(s)[size] = '\0';
}

// Back to empty local contents; the heap buffer, if any, is freed.
void release(OmekString* s) {
  if (!is_local(s)) omek_free(s->buffer.heap);
  s->capacity = kLocalCapacity;
  memset(s->buffer.local, 0, kLocalCapacity);
  s->size = 0;
}

// Replaces the buffer with a heap buffer of `capacity` bytes holding the
// first `keep` bytes of the old contents and a NUL after them.
char* rebuffer(OmekString* s, size_t capacity, size_t keep) {
  char* buffer = static_cast<char*>(omek_malloc(capacity));  // zero-filled
  memcpy(buffer, data(s), keep);
  release(s);
  s->buffer.heap = buffer;
  s->capacity = capacity;
  s->size = keep;
  return buffer;
}

// `bytes` plus `more`, plus the NUL: a buffer size, checked for overflow
// before anything is allocated with it.
size_t buffer_size_for(size_t bytes, size_t more) {
  string_assert(more < SIZE_MAX - bytes);
  return bytes + more + 1;
}

// Room for `bytes` bytes of contents, which the contents are about to reach by
// appending; the buffer grows by at least half so that repeated appends copy
// a bounded number of times per byte.
char* reserve_for_append(OmekString* s, size_t bytes) {
  size_t needed = buffer_size_for(bytes, 0);
  if (needed <= s->capacity) return data(s);
  size_t grown = s->capacity <= SIZE_MAX / 3 ? s->capacity + s->capacity / 2 : needed;
  return rebuffer(s, needed > grown ? needed : grown, s->size);
}

// True when `p` points into `s`'s buffer (a source that the change of `s`
// could move or overwrite).
bool points_into(const OmekString* s, const char* p) {
  uintptr_t begin = reinterpret_cast<uintptr_t>(data(s));
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  return at >= begin && at - begin < s->capacity;
}

// Contents become the `length` bytes at `bytes`, which may lie in `s`. A
// larger buffer is exactly the size needed; a smaller need keeps the buffer.
void assign(OmekString* s, const char* bytes, size_t length) {
  size_t needed = buffer_size_for(length, 0);
  if (needed > s->capacity) {
    // `bytes` is not inside `s` here: anything inside is at most size bytes.
    char* buffer = static_cast<char*>(omek_malloc(needed));
    memcpy(buffer, bytes, length);
    release(s);
    s->buffer.heap = buffer;
    s->capacity = needed;
    s->size = length;
    return;
  }
  memmove(data(s), bytes, length);
  set_size(s, length);
}

// Appends the `length` bytes at `bytes`, which may lie in `v`.
void append(OmekString* v, const char* bytes, size_t length) {
  size_t offset = 0;
  bool inside = points_into(v, bytes);
  if (inside) offset = static_cast<size_t>(bytes - data(v));
  char* buffer = reserve_for_append(v, buffer_size_for(v->size, length) - 1);
  if (inside) bytes = buffer + offset;
  memmove(buffer + v->size, bytes, length);
  set_size(v, v->size + length);
}

bool contains(const char* chars, char c) { return c != '\0' && strchr(chars, c) != nullptr; }

int compare(const OmekString* a, const char* bytes, size_t length) {
  size_t common = a->size < length ? a->size : length;
  int order = memcmp(data(a), bytes, common);
  if (order != 0) return order < 0 ? -1 : 1;
  if (a->size == length) return 0;
  return a->size < length ? -1 : 1;
}

}  // namespace

OmekString* omek_string_alloc(void) {
  OmekString* s = static_cast<OmekString*>(omek_malloc(sizeof(OmekString)));
  s->capacity = kLocalCapacity;  // zero-filled: empty local contents
  return s;
}

OmekString* omek_string_alloc_set(const OmekString* source) {
  string_assert(source != nullptr);
  OmekString* s = omek_string_alloc();
  assign(s, data(source), source->size);
  return s;
}

OmekString* omek_string_alloc_set_str(const char* cstr) {
  string_assert(cstr != nullptr);
  OmekString* s = omek_string_alloc();
  assign(s, cstr, strlen(cstr));
  return s;
}

OmekString* omek_string_alloc_vprintf(const char* format, va_list args) {
  string_assert(format != nullptr);
  OmekString* s = omek_string_alloc();
  omek_string_vprintf(s, format, args);
  return s;
}

void omek_string_free(OmekString* s) {
  string_assert(s != nullptr);
  release(s);
  omek_free(s);
}

void omek_string_reset(OmekString* s) {
  string_assert(s != nullptr);
  release(s);
}

void omek_string_move(OmekString* target, OmekString* source) {
  string_assert(target != nullptr);
  string_assert(source != nullptr);
  string_assert(target != source);
  release(target);
  *target = *source;  // takes the heap buffer, or a copy of the local bytes
  omek_free(source);
}

void omek_string_set(OmekString* s, const OmekString* source) {
  string_assert(s != nullptr);
  string_assert(source != nullptr);
  if (s == source) return;
  assign(s, data(source), source->size);
}

void omek_string_set_str(OmekString* s, const char* cstr) {
  string_assert(s != nullptr);
  string_assert(cstr != nullptr);
  assign(s, cstr, strlen(cstr));
}

void omek_string_set_n(OmekString* v, const OmekString* ref, size_t offset, size_t length) {
  string_assert(v != nullptr);
  string_assert(ref != nullptr);
  string_assert(offset <= ref->size);
  size_t available = ref->size - offset;
  assign(v, data(ref) + offset, length < available ? length : available);
}

size_t omek_string_size(const OmekString* s) {
  string_assert(s != nullptr);
  return s->size;
}

bool omek_string_empty(const OmekString* s) {
  string_assert(s != nullptr);
  return s->size == 0;
}

char omek_string_get_char(const OmekString* s, size_t index) {
  string_assert(s != nullptr);
  string_assert(index < s->size);
  return data(s)[index];
}

const char* omek_string_get_cstr(const OmekString* s) {
  string_assert(s != nullptr);
  return data(s);
}

int omek_string_cmp(const OmekString* a, const OmekString* b) {
  string_assert(a != nullptr);
  string_assert(b != nullptr);
  return compare(a, data(b), b->size);
}

int omek_string_cmp_str(const OmekString* a, const char* cstr) {
  string_assert(a != nullptr);
  string_assert(cstr != nullptr);
  return compare(a, cstr, strlen(cstr));
}

bool omek_string_equal(const OmekString* a, const OmekString* b) {
  string_assert(a != nullptr);
  string_assert(b != nullptr);
  return a->size == b->size && memcmp(data(a), data(b), a->size) == 0;
}

bool omek_string_equal_str(const OmekString* a, const char* cstr) {
  string_assert(a != nullptr);
  string_assert(cstr != nullptr);
  return strcmp(data(a), cstr) == 0;  // the contents hold no NUL
}

bool omek_string_start_with(const OmekString* v, const OmekString* prefix) {
  string_assert(v != nullptr);
  string_assert(prefix != nullptr);
  return prefix->size <= v->size && memcmp(data(v), data(prefix), prefix->size) == 0;
}

size_t omek_string_search_char(const OmekString* v, char c, size_t start) {
  string_assert(v != nullptr);
  string_assert(start <= v->size);
  const char* base = data(v);
  const void* found = memchr(base + start, c, v->size - start);
  if (found == nullptr) return OMEK_STRING_FAILURE;
  return static_cast<size_t>(static_cast<const char*>(found) - base);
}

size_t omek_string_search_str(const OmekString* v, const char* needle, size_t start) {
  string_assert(v != nullptr);
  string_assert(needle != nullptr);
  string_assert(start <= v->size);
  const char* base = data(v);
  const char* found = strstr(base + start, needle);  // the NUL ends the contents
  if (found == nullptr) return OMEK_STRING_FAILURE;
  return static_cast<size_t>(found - base);
}

size_t omek_string_hash(const OmekString* v) {
  string_assert(v != nullptr);
  // FNV-1a in the width of size_t (offset basis and prime from the FNV
  // reference for 32 and 64 bits).
  constexpr bool kWide = sizeof(size_t) == 8;
  size_t hash =
      kWide ? static_cast<size_t>(14695981039346656037ull) : static_cast<size_t>(2166136261u);
  const size_t prime =
      kWide ? static_cast<size_t>(1099511628211ull) : static_cast<size_t>(16777619u);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data(v));
  for (size_t i = 0; i < v->size; ++i) {
    hash ^= bytes[i];
    hash *= prime;
  }
  return hash;
}

void omek_string_push_back(OmekString* v, char c) {
  string_assert(v != nullptr);
  string_assert(c != '\0');
  append(v, &c, 1);
}

void omek_string_cat(OmekString* v, const OmekString* other) {
  string_assert(v != nullptr);
  string_assert(other != nullptr);
  append(v, data(other), other->size);
}

void omek_string_cat_str(OmekString* v, const char* cstr) {
  string_assert(v != nullptr);
  string_assert(cstr != nullptr);
  append(v, cstr, strlen(cstr));
}

int omek_string_printf(OmekString* v, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = omek_string_vprintf(v, format, args);
  va_end(args);
  return length;
}

int omek_string_vprintf(OmekString* v, const char* format, va_list args) {
  string_assert(v != nullptr);
  string_assert(format != nullptr);
  va_list again;
  va_copy(again, args);
  int length = omek_vsnprintf(data(v), v->capacity, format, args);
  if (length >= 0 && static_cast<size_t>(length) >= v->capacity) {
    // Exactly the size needed: the old contents are already overwritten.
    char* buffer = rebuffer(v, static_cast<size_t>(length) + 1, 0);
    int second = omek_vsnprintf(buffer, v->capacity, format, again);
    string_assert(second >= 0 && static_cast<size_t>(second) < v->capacity);
    length = second;
  }
  va_end(again);
  if (length < 0) {
    set_size(v, 0);
    return length;
  }
  size_t size = static_cast<size_t>(length);
  string_assert(strlen(data(v)) == size);  // no NUL produced by "%c"
  v->size = size;
  return length;
}

int omek_string_cat_printf(OmekString* v, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = omek_string_cat_vprintf(v, format, args);
  va_end(args);
  return length;
}

int omek_string_cat_vprintf(OmekString* v, const char* format, va_list args) {
  string_assert(v != nullptr);
  string_assert(format != nullptr);
  OmekString* text = omek_string_alloc();
  int length = omek_string_vprintf(text, format, args);
  append(v, data(text), text->size);  // empty after an error
  omek_string_free(text);
  return length;
}

void omek_string_replace_at(OmekString* v, size_t pos, size_t len, const char* text) {
  string_assert(v != nullptr);
  string_assert(text != nullptr);
  string_assert(pos <= v->size && len <= v->size - pos);
  if (points_into(v, text)) {
    // Moving the tail would change the replacement under our feet.
    char* copy = omek_strdup(text);
    omek_string_replace_at(v, pos, len, copy);
    omek_free(copy);
    return;
  }
  size_t text_length = strlen(text);
  size_t tail = v->size - pos - len;
  size_t size = buffer_size_for(pos + tail, text_length) - 1;
  char* buffer = reserve_for_append(v, size);
  memmove(buffer + pos + text_length, buffer + pos + len, tail);
  memcpy(buffer + pos, text, text_length);
  set_size(v, size);
}

void omek_string_left(OmekString* v, size_t index) {
  string_assert(v != nullptr);
  if (index < v->size) set_size(v, index);
}

void omek_string_right(OmekString* v, size_t index) {
  string_assert(v != nullptr);
  if (index >= v->size) {
    set_size(v, 0);
    return;
  }
  char* buffer = data(v);
  memmove(buffer, buffer + index, v->size - index);
  set_size(v, v->size - index);
}

void omek_string_mid(OmekString* v, size_t index, size_t size) {
  omek_string_right(v, index);
  omek_string_left(v, size);
}

void omek_string_trim(OmekString* v, const char* chars) {
  string_assert(v != nullptr);
  string_assert(chars != nullptr);
  const char* buffer = data(v);
  size_t end = v->size;
  while (end > 0 && contains(chars, buffer[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && contains(chars, buffer[begin])) ++begin;
  omek_string_left(v, end);
  omek_string_right(v, begin);
}
