// The NVM service over nvm3's default instance.
#include "nvm.h"

#include "nvm3.h"
#include "omek_check.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_sync.h"

// Presence and data calls check their instance pointer but then work on nvm3_defaultHandle, so
// this struct carries nothing except the lock shared with the nvm3 hooks.
struct Nvm {
  OmekMutex* lock;  // normal mutex, held across each nvm3 operation
};

namespace {

constexpr const char* kTag = "Nvm";
// Static storage starts the lock as null, and the checks in the hooks use that to detect an nvm3
// operation made before nvm_on_system_start.
Nvm nvm;

}  // namespace

// nvm3 brackets every operation with these hooks.
void nvm3_lockBegin(void) {
  omek_check(nvm.lock != nullptr);
  omek_check(omek_mutex_acquire(nvm.lock, OmekWaitForever) == OmekStatusOk);
}

void nvm3_lockEnd(void) {
  omek_check(nvm.lock != nullptr);
  omek_check(omek_mutex_release(nvm.lock) == OmekStatusOk);
}

// Queries the object's type and size without reading its data. `len` is written only when the
// result is NvmPresencePresent, otherwise it keeps the caller's value.
NvmPresence nvm_presence(Nvm* instance, uint32_t key, size_t* len) {
  omek_check(instance != nullptr);
  uint32_t type = 0;
  size_t size = 0;
  Ecode_t status = nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &size);
  if (status == ECODE_NVM3_ERR_KEY_NOT_FOUND) return NvmPresenceAbsent;
  if (status != ECODE_NVM3_OK) return NvmPresenceUnreadable;
  if (len) *len = size;
  return NvmPresencePresent;
}

// Absent and unreadable both come out as false, so a caller that acts on absence needs
// nvm_presence instead.
bool nvm_exists(Nvm* instance, uint32_t key, size_t* len) {
  return nvm_presence(instance, key, len) == NvmPresencePresent;
}

bool nvm_read(Nvm* instance, uint32_t key, void* data, size_t len) {
  omek_check(instance != nullptr && data != nullptr);
  return nvm3_readData(nvm3_defaultHandle, key, data, len) == ECODE_NVM3_OK;
}

bool nvm_read_partial(Nvm* instance, uint32_t key, void* data, size_t offset, size_t len) {
  omek_check(instance != nullptr && data != nullptr);
  return nvm3_readPartialData(nvm3_defaultHandle, key, data, offset, len) == ECODE_NVM3_OK;
}

bool nvm_write(Nvm* instance, uint32_t key, const void* data, size_t len) {
  omek_check(instance != nullptr && data != nullptr);
  return nvm3_writeData(nvm3_defaultHandle, key, data, len) == ECODE_NVM3_OK;
}

bool nvm_read_counter(Nvm* instance, uint32_t key, uint32_t* value) {
  omek_check(instance != nullptr && value != nullptr);
  return nvm3_readCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_write_counter(Nvm* instance, uint32_t key, uint32_t value) {
  omek_check(instance != nullptr);
  return nvm3_writeCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_delete(Nvm* instance, uint32_t key) {
  omek_check(instance != nullptr);
  return nvm3_deleteObject(nvm3_defaultHandle, key) == ECODE_NVM3_OK;
}

void nvm_on_system_start(void) {
  // The store lives beside the network processor's; users rely on the
  // NWP being up once "nvm" exists. The record stays open.
  omek_record_open("wifi");
  // Trips if the hook runs a second time, before the first mutex is replaced.
  omek_check(nvm.lock == nullptr);
  // The mutex has to exist before nvm3_initDefault, because nvm3 calls the lock hooks while
  // opening and they stop on a null lock.
  nvm.lock = omek_mutex_alloc(OmekMutexTypeNormal);
  omek_check(nvm3_initDefault() == ECODE_NVM3_OK);
  // Published after the open, so threads waiting for "nvm" wake to a usable store.
  omek_record_create("nvm", &nvm);
  OMEK_LOG_I(kTag, "Init OK");
}
