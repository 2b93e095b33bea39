// The nvm3 stand-in: an in-memory map mirrored to one file that is replaced
// atomically on every change.
//
// File layout (little-endian): "VNV3", version 1, object count, then per
// object key, type, length and the data (4 bytes for a counter), then a
// CRC-32 of everything before it. A file that is short, long, fails its CRC
// or holds an impossible object is corrupt.
#include "nvm3.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "nvm3_sim.h"
#include "sim_file.h"

// Only the address of a handle matters: operations compare it with default_handle and never read
// its contents.
struct nvm3_Handle {
  int unused;
};

namespace {

constexpr uint32_t kMagic = 0x33564E56;  // "VNV3"
constexpr uint32_t kVersion = 1;

// A counter keeps its value as four bytes in `data`, so sizing, serialising and storing treat both
// types alike.
struct Object {
  uint32_t type = NVM3_OBJECTTYPE_DATA;
  std::vector<uint8_t> data;
};
using Objects = std::map<uint32_t, Object>;

// The one store of the process. `mutex` guards every field; `objects` mirrors the file while
// `open` is true.
struct Store {
  std::mutex mutex;
  sim::nvm3::Config config;
  bool open = false;
  Objects objects;
  unsigned fail_writes = 0;
  bool cut_next = false;
  // Why the last nvm3_initDefault() rejected the file; empty if it found nothing wrong.
  std::string corruption;
  sim::nvm3::LockCounts locks;
};

Store& store() {
  static Store s;
  return s;
}

nvm3_Handle default_handle;

size_t capacity(const Store& s) { return s.config.capacity ? s.config.capacity : NVM3_DEFAULT_CAPACITY; }

// Data is charged in whole 4-byte words plus a fixed overhead: 5 bytes count as (5 + 3) & ~3 = 8,
// and 4 bytes stay 4.
size_t cost(const Object& o) { return NVM3_OBJECT_OVERHEAD + ((o.data.size() + 3) & ~size_t(3)); }

size_t used(const Objects& objects) {
  size_t total = 0;
  for (const auto& [key, o] : objects) total += cost(o);
  return total;
}

std::string path_of(const Store& s) { return s.config.directory + "/" NVM3_STORE_FILE; }

// The map iterates in key order, so equal contents give identical files. The CRC goes last because
// it covers all bytes before it.
std::vector<uint8_t> serialise(const Objects& objects) {
  std::vector<uint8_t> out;
  sim::file::put_u32(out, kMagic);
  sim::file::put_u32(out, kVersion);
  sim::file::put_u32(out, uint32_t(objects.size()));
  for (const auto& [key, o] : objects) {
    sim::file::put_u32(out, key);
    sim::file::put_u32(out, o.type);
    sim::file::put_u32(out, uint32_t(o.data.size()));
    out.insert(out.end(), o.data.begin(), o.data.end());
  }
  sim::file::put_u32(out, sim::file::crc32(out.data(), out.size()));
  return out;
}

// Parses a store file; on failure returns why.
std::string parse(const std::vector<uint8_t>& file, size_t cap, Objects* out) {
  // The smallest valid file is an empty store: 12 bytes of header and 4 of CRC.
  if (file.size() < 16) return "file too short";
  size_t body = file.size() - 4;
  if (sim::file::crc32(file.data(), body) != sim::file::get_u32(file.data() + body)) return "checksum mismatch";
  if (sim::file::get_u32(file.data()) != kMagic) return "not an nvm3 store";
  if (sim::file::get_u32(file.data() + 4) != kVersion) return "unknown version";
  uint32_t count = sim::file::get_u32(file.data() + 8);
  if (count > NVM3_DEFAULT_CACHE_SIZE) return "too many objects";
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never exceeds `body`, so the subtraction cannot wrap; the same holds for the data check
    // below, where adding `len` to `at` instead could overflow a 32-bit size_t.
    if (body - at < 12) return "object header past the end";
    uint32_t key = sim::file::get_u32(file.data() + at);
    uint32_t type = sim::file::get_u32(file.data() + at + 4);
    uint32_t len = sim::file::get_u32(file.data() + at + 8);
    at += 12;
    if (key > NVM3_KEY_MAX) return "invalid key";
    // A counter must hold exactly 4 bytes and data 1 to NVM3_MAX_OBJECT_SIZE, the same limits the
    // write functions keep.
    if (type == NVM3_OBJECTTYPE_COUNTER ? len != 4 : (type != NVM3_OBJECTTYPE_DATA || len == 0 || len > NVM3_MAX_OBJECT_SIZE))
      return "invalid object type or length";
    if (body - at < len) return "object data past the end";
    if (out->count(key)) return "duplicate key";
    Object& o = (*out)[key];
    o.type = type;
    o.data.assign(file.begin() + long(at), file.begin() + long(at + len));
    at += len;
  }
  if (at != body) return "trailing bytes";
  // The limit is the configured capacity, so a file written under a larger one can be rejected
  // here as corrupt.
  if (used(*out) > cap) return "more data than the capacity";
  return "";
}

// Writes `next` as the new store, honouring the fault knobs. Called with
// the store's mutex held.
Ecode_t commit(Store& s, Objects next) {
  // An injected failure returns before the file or memory is touched, and leaves a pending cut
  // armed for a later commit.
  if (s.fail_writes > 0) {
    --s.fail_writes;
    return ECODE_NVM3_ERR_WRITE_FAILED;
  }
  std::vector<uint8_t> file = serialise(next);
  std::optional<size_t> cut;
  if (s.cut_next) {
    s.cut_next = false;
    cut = file.size() / 2;
  }
  std::string error;
  if (!sim::file::write_atomic(path_of(s), file, 0600, &error, cut)) {
    // After a failed cut write the store is closed, as if power had gone: operations report not
    // opened until nvm3_initDefault() reads the file again. An ordinary failure keeps the store
    // open with its old objects.
    if (cut) {
      s.open = false;
      s.objects.clear();
    } else {
      fprintf(stderr, "nvm3: %s\n", error.c_str());
    }
    return ECODE_NVM3_ERR_WRITE_FAILED;
  }
  // Memory changes only once the file is written, so readers never see a value that failed to
  // reach the file.
  s.objects = std::move(next);
  return ECODE_NVM3_OK;
}

// Runs `op` under the firmware's lock hooks and the model's own mutex,
// after the checks every operation shares.
template <class Op>
Ecode_t with_store(nvm3_Handle_t* h, nvm3_ObjectKey_t key, Op op) {
  // The firmware's hooks run outside the model's mutex, which the inner block releases before
  // nvm3_lockEnd(). `op` runs with that mutex held and must not call a public nvm3 function, since
  // std::mutex is not recursive.
  nvm3_lockBegin();
  Ecode_t result;
  {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    ++s.locks.begins;
    if (h != &default_handle) result = ECODE_NVM3_ERR_PARAMETER;
    else if (!s.open) result = ECODE_NVM3_ERR_NOT_OPENED;
    else if (key > NVM3_KEY_MAX) result = ECODE_NVM3_ERR_KEY_INVALID;
    else result = op(s);
    ++s.locks.ends;
  }
  nvm3_lockEnd();
  return result;
}

// The pointer is good only while the mutex is held and until commit() replaces the map.
const Object* find(const Store& s, uint32_t key) {
  auto it = s.objects.find(key);
  return it == s.objects.end() ? nullptr : &it->second;
}

// Creates or overwrites an object. Changes are made on a copy of the map, so any refusal leaves
// the store as it was. An object cannot change type; it has to be deleted first.
Ecode_t put(Store& s, uint32_t key, uint32_t type, const uint8_t* data, size_t len) {
  const Object* old = find(s, key);
  if (old && old->type != type)
    return type == NVM3_OBJECTTYPE_DATA ? ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA : ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER;
  Objects next = s.objects;
  if (!old && next.size() >= NVM3_DEFAULT_CACHE_SIZE) return ECODE_NVM3_ERR_STORAGE_FULL;
  Object& o = next[key];
  o.type = type;
  o.data.assign(data, data + len);
  // Measured after the replacement, so overwriting an object counts only its new size, not old and
  // new together.
  if (used(next) > capacity(s)) return ECODE_NVM3_ERR_STORAGE_FULL;
  return commit(s, std::move(next));
}

}  // namespace

nvm3_Handle_t* const nvm3_defaultHandle = &default_handle;

// Weak defaults that do nothing; firmware that defines functions of these names replaces them at
// link time.
extern "C" __attribute__((weak)) void nvm3_lockBegin(void) {}
extern "C" __attribute__((weak)) void nvm3_lockEnd(void) {}

// Loads the store from its file, and can be called again to reload it. The store stays closed on
// every failure path. The lock hooks are not called here.
Ecode_t nvm3_initDefault(void) {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.open = false;
  s.objects.clear();
  s.corruption.clear();
  if (s.config.directory.empty()) return ECODE_NVM3_ERR_NOT_OPENED;
  std::string path = path_of(s);
  unlink((path + ".tmp").c_str());  // what a cut write left behind
  auto file = sim::file::read_all(path);
  Objects loaded;
  if (file) s.corruption = parse(*file, capacity(s), &loaded);
  if (!s.corruption.empty()) {
    fprintf(stderr, "nvm3: store %s is corrupt (%s): kept as %s.corrupt, formatted anew\n", path.c_str(),
            s.corruption.c_str(), path.c_str());
    // Moving the bad file aside keeps it from being overwritten by the fresh store written below.
    rename(path.c_str(), (path + ".corrupt").c_str());
    // parse() may have added objects before it met the error.
    loaded.clear();
  }
  // A new or reformatted store is written out at once, so a directory that cannot be written shows
  // up here rather than at the first change. The fault knobs do not apply to this write.
  if (!file || !s.corruption.empty()) {
    std::string error;
    if (!sim::file::write_atomic(path, serialise(loaded), 0600, &error)) {
      fprintf(stderr, "nvm3: %s\n", error.c_str());
      return ECODE_NVM3_ERR_NOT_OPENED;
    }
  }
  s.objects = std::move(loaded);
  s.open = true;
  return ECODE_NVM3_OK;
}

Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len) {
  // Null pointers are refused before with_store(), so such calls run no lock hooks and are not
  // counted.
  if (!type || !len) return ECODE_NVM3_ERR_PARAMETER;
  return with_store(h, key, [&](Store& s) {
    const Object* o = find(s, key);
    if (!o) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    *type = o->type;
    *len = o->data.size();
    return ECODE_NVM3_OK;
  });
}

Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t max_len) {
  if (!value) return ECODE_NVM3_ERR_PARAMETER;
  return with_store(h, key, [&](Store& s) {
    const Object* o = find(s, key);
    if (!o) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    if (o->type != NVM3_OBJECTTYPE_DATA) return ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA;
    // An object larger than the buffer is refused whole, never truncated. A smaller one succeeds
    // without its length being reported; nvm3_getObjectInfo() gives that.
    if (o->data.size() > max_len) return ECODE_NVM3_ERR_READ_DATA_SIZE;
    memcpy(value, o->data.data(), o->data.size());
    return ECODE_NVM3_OK;
  });
}

Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t offset, size_t len) {
  if (!value) return ECODE_NVM3_ERR_PARAMETER;
  return with_store(h, key, [&](Store& s) {
    const Object* o = find(s, key);
    if (!o) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    if (o->type != NVM3_OBJECTTYPE_DATA) return ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA;
    // Checking `offset` first keeps the subtraction from wrapping. For a 10-byte object, offset 8
    // with length 3 fails because only 2 bytes remain.
    if (offset > o->data.size() || len > o->data.size() - offset) return ECODE_NVM3_ERR_READ_DATA_SIZE;
    memcpy(value, o->data.data() + offset, len);
    return ECODE_NVM3_OK;
  });
}

Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value, size_t len) {
  if (!value) return ECODE_NVM3_ERR_PARAMETER;
  return with_store(h, key, [&](Store& s) {
    // Checked inside the operation, so a wrong handle, a closed store or an invalid key is
    // reported ahead of a bad length.
    if (len == 0 || len > NVM3_MAX_OBJECT_SIZE) return ECODE_NVM3_ERR_WRITE_DATA_SIZE;
    return put(s, key, NVM3_OBJECTTYPE_DATA, static_cast<const uint8_t*>(value), len);
  });
}

Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value) {
  if (!value) return ECODE_NVM3_ERR_PARAMETER;
  return with_store(h, key, [&](Store& s) {
    const Object* o = find(s, key);
    if (!o) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    if (o->type != NVM3_OBJECTTYPE_COUNTER) return ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER;
    *value = sim::file::get_u32(o->data.data());
    return ECODE_NVM3_OK;
  });
}

Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value) {
  return with_store(h, key, [&](Store& s) {
    std::vector<uint8_t> bytes;
    sim::file::put_u32(bytes, value);
    return put(s, key, NVM3_OBJECTTYPE_COUNTER, bytes.data(), bytes.size());
  });
}

Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key) {
  return with_store(h, key, [&](Store& s) {
    if (!find(s, key)) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    Objects next = s.objects;
    next.erase(key);
    // Deleting rewrites the file like any other change, so it can fail, and the object then
    // remains.
    return commit(s, std::move(next));
  });
}

// A wrong handle or a closed store gives 0, which the caller cannot tell from an empty store.
size_t nvm3_countObjects(nvm3_Handle_t* h) {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  return h == &default_handle && s.open ? s.objects.size() : 0;
}

namespace sim::nvm3 {

// Closes the store and resets knobs and counts without touching any file; nvm3_initDefault() must
// follow before operations work.
void configure(const Config& config) {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.config = config;
  s.open = false;
  s.objects.clear();
  s.fail_writes = 0;
  s.cut_next = false;
  s.corruption.clear();
  s.locks = {};
}

// Sets the number of coming commits to fail, replacing any remainder; 0 cancels them.
void fail_writes(unsigned count) {
  std::lock_guard<std::mutex> guard(store().mutex);
  store().fail_writes = count;
}

void cut_next_write() {
  std::lock_guard<std::mutex> guard(store().mutex);
  store().cut_next = true;
}

std::string store_path() {
  std::lock_guard<std::mutex> guard(store().mutex);
  return store().config.directory.empty() ? std::string() : path_of(store());
}

std::string last_corruption() {
  std::lock_guard<std::mutex> guard(store().mutex);
  return store().corruption;
}

// Returns a copy taken under the mutex. Both counts are raised within one hold of it, so a
// snapshot does not catch an operation halfway.
LockCounts lock_counts() {
  std::lock_guard<std::mutex> guard(store().mutex);
  return store().locks;
}

}  // namespace sim::nvm3
