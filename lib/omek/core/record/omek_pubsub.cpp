// Publish/subscribe hub: a singly linked list of subscriptions, newest
// first, behind a normal mutex that is held while the callbacks run. The
// list changes only under the mutex and callbacks may not change it (they
// cannot take the mutex again), so publishing walks it without copying.
#include "memmgr.h"
#include "omek_check.h"
#include "omek_record.h"
#include "omek_sync.h"
#include "omek_thread.h"

struct OmekPubSubSubscription {
  OmekPubSubSubscription* next;
  OmekPubSubCallback callback;
  void* callback_context;
};

struct OmekPubSub {
  OmekPubSubSubscription* items;  // newest first
  OmekMutex* mutex;
};

namespace {

// A thread that holds the hub's mutex is inside one of its callbacks (or
// otherwise re-entering): taking the normal mutex again would wait for ever.
void hub_lock(OmekPubSub* hub) {
  OmekThreadId self = omek_thread_get_current_id();
  omek_check(self == nullptr || omek_mutex_get_owner(hub->mutex) != self);
  omek_check(omek_mutex_acquire(hub->mutex, OmekWaitForever) == OmekStatusOk);
}

void hub_unlock(OmekPubSub* hub) { omek_check(omek_mutex_release(hub->mutex) == OmekStatusOk); }

}  // namespace

OmekPubSub* omek_pubsub_alloc(void) {
  auto* hub = static_cast<OmekPubSub*>(omek_malloc(sizeof(OmekPubSub)));
  hub->mutex = omek_mutex_alloc(OmekMutexTypeNormal);
  return hub;
}

void omek_pubsub_free(OmekPubSub* hub) {
  omek_check(hub);
  hub_lock(hub);
  // A subscriber left would hold a handle into freed memory.
  omek_check(hub->items == nullptr);
  hub_unlock(hub);
  omek_mutex_free(hub->mutex);
  omek_free(hub);
}

OmekPubSubSubscription* omek_pubsub_subscribe(OmekPubSub* hub, OmekPubSubCallback callback, void* context) {
  omek_check(hub);
  omek_check(callback);
  auto* subscription = static_cast<OmekPubSubSubscription*>(omek_malloc(sizeof(OmekPubSubSubscription)));
  subscription->callback = callback;
  subscription->callback_context = context;
  hub_lock(hub);
  subscription->next = hub->items;
  hub->items = subscription;
  hub_unlock(hub);
  return subscription;
}

void omek_pubsub_unsubscribe(OmekPubSub* hub, OmekPubSubSubscription* subscription) {
  omek_assert(hub);
  omek_assert(subscription);
  hub_lock(hub);
  // Compared by address only: a stale handle is never read.
  OmekPubSubSubscription** link = &hub->items;
  while (*link && *link != subscription) link = &(*link)->next;
  omek_check(*link);
  *link = subscription->next;
  hub_unlock(hub);
  omek_free(subscription);
}

void omek_pubsub_publish(OmekPubSub* hub, void* message) {
  omek_check(hub);
  hub_lock(hub);
  for (OmekPubSubSubscription* item = hub->items; item; item = item->next)
    item->callback(message, item->callback_context);
  hub_unlock(hub);
}
