// The record registry: one normal mutex and a singly linked list of entries,
// each with its own event flag whose Ready bit openers wait on. The list is
// searched linearly: the firmware has about a dozen names.
//
// Lifetime of an entry: it is added by the first create or open of its name
// and removed only by omek_record_destroy, which refuses while any holder is
// counted. An opener is counted before it waits and uncounted only under the
// mutex, so an entry (and the flag a thread waits on) is never freed under a
// waiting or returning opener.
#include <stdint.h>
#include <string.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_record.h"
#include "omek_sync.h"

namespace {

// The data of one name.
struct OmekRecordData {
  OmekEventFlag* flags;
  void* data;              // the published pointer, null until created
  uint16_t holders_count;  // opens not yet closed, waiters included
  // Holders still to be released while a record is withdrawn. Withdrawing
  // with waiting is not built (omek_record_destroy refuses a held record
  // instead), so this stays 0.
  uint16_t pending_count;
};

struct RecordEntry {
  RecordEntry* next;
  const char* name;  // the caller's string, static lifetime
  bool created;      // Ready: tracked apart from `data`, which may be null
  OmekRecordData record;
};

struct OmekRecord {
  OmekMutex* mutex;
  RecordEntry* records;
};

constexpr uint16_t kMaxHolders = UINT16_MAX;

OmekRecord* registry = nullptr;

void registry_lock(void) {
  omek_check(registry);
  // Forever: every holder of the registry mutex only walks the short list.
  // Refused in an interrupt, which is then a fatal stop.
  omek_check(omek_mutex_acquire(registry->mutex, OmekWaitForever) == OmekStatusOk);
}

void registry_unlock(void) { omek_check(omek_mutex_release(registry->mutex) == OmekStatusOk); }

// With the registry mutex held.
RecordEntry* find(const char* name) {
  for (RecordEntry* entry = registry->records; entry; entry = entry->next)
    if (strcmp(entry->name, name) == 0) return entry;
  return nullptr;
}

// With the registry mutex held.
RecordEntry* find_or_add(const char* name) {
  RecordEntry* entry = find(name);
  if (entry) return entry;
  entry = static_cast<RecordEntry*>(omek_malloc(sizeof(RecordEntry)));
  entry->name = name;
  entry->record.flags = omek_event_flag_alloc();
  entry->next = registry->records;
  registry->records = entry;
  return entry;
}

// With the registry mutex held: one holder fewer.
void release_holder(RecordEntry* entry) {
  if (entry->record.holders_count == 0) omek_crash("Closed more times than opened");
  --entry->record.holders_count;
}

void check_name(const char* name) {
  omek_check(registry);
  omek_check(name);
}

}  // namespace

void omek_record_init(void) {
  registry = static_cast<OmekRecord*>(omek_malloc(sizeof(OmekRecord)));
  registry->mutex = omek_mutex_alloc(OmekMutexTypeNormal);
}

void omek_record_create(const char* name, void* data) {
  check_name(name);
  registry_lock();
  RecordEntry* entry = find_or_add(name);
  // A name is created once. `data` alone cannot tell: "network" is created
  // with null data.
  omek_check(!entry->created && entry->record.data == nullptr);
  omek_check(entry->record.pending_count == 0);
  entry->record.data = data;
  entry->created = true;
  // Openers wait without clearing the bit, so one set releases all of them,
  // and later opens pass straight through.
  omek_event_flag_set(entry->record.flags, OmekRecordFlagReady);
  registry_unlock();
}

void* omek_record_open(const char* name) { return omek_record_open_ex(name, OmekWaitForever); }

void* omek_record_open_ex(const char* name, OmekWait timeout) {
  check_name(name);
  registry_lock();
  RecordEntry* entry = find_or_add(name);
  omek_check(entry->record.holders_count < kMaxHolders);
  ++entry->record.holders_count;
  OmekEventFlag* flags = entry->record.flags;
  registry_unlock();

  // Without the registry mutex: creators and users of other names go on
  // while this thread waits. The entry stays: this thread is counted.
  uint32_t bits = omek_event_flag_wait(flags, OmekRecordFlagReady, OmekFlagWaitAny | OmekFlagNoClear, timeout);

  registry_lock();
  void* data = nullptr;
  if (bits & OmekFlagError) release_holder(entry);
  else data = entry->record.data;
  registry_unlock();
  return data;
}

void omek_record_close(const char* name) {
  check_name(name);
  registry_lock();
  RecordEntry* entry = find(name);
  omek_check(entry);
  release_holder(entry);
  registry_unlock();
}

bool omek_record_exists(const char* name) {
  check_name(name);
  registry_lock();
  RecordEntry* entry = find(name);
  bool exists = entry && entry->created;
  registry_unlock();
  return exists;
}

bool omek_record_destroy(const char* name) {
  check_name(name);
  registry_lock();
  RecordEntry** link = &registry->records;
  while (*link && strcmp((*link)->name, name) != 0) link = &(*link)->next;
  RecordEntry* entry = *link;
  omek_check(entry && entry->created);
  if (entry->record.holders_count > 0) {
    registry_unlock();
    return false;
  }
  *link = entry->next;
  registry_unlock();
  // Nobody counted means nobody waits on the flag or is about to read the
  // entry: both can go outside the mutex.
  omek_event_flag_free(entry->record.flags);
  omek_free(entry);
  return true;
}
