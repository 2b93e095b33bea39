// The standard service skeleton, end to end in virtual time: a service that
// opens another component's record (waiting for it), subscribes to its
// observable state, reacts to a periodic loop timer, publishes its own
// record, starts a timer when another thread asks through a custom event,
// and gives everything back when told to stop.
#include <string>
#include <vector>

#include "core_fixture.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop.h"
#include "omek_event_loop_timer.h"
#include "omek_record.h"
#include "omek_sync.h"

using velkor::testing::CoreTest;

namespace {

// The supplier's record: what other components may use.
struct SupplierRecord {
  OmekState* level;  // uint32_t
};

// The service's own context, allocated by its entry function.
struct TinyService {
  OmekEventLoop* loop;
  OmekMessageQueue* queue;  // state changes, posted from the supplier's thread
  OmekEventLoopTimer* timer;
  OmekEventLoopTimer* kick;  // started on request of another thread
  SupplierRecord* supplier;
  OmekStateSub* subscription;
  uint32_t ticks;
};

std::vector<std::string> events;

void note(const std::string& what) { events.push_back(what + "@" + std::to_string(omek_get_tick())); }

// Runs in whichever thread released the state: copy and post, nothing more.
void on_level(const void* item, void* context) {
  auto* service = static_cast<TinyService*>(context);
  omek_check(omek_message_queue_put(service->queue, item, OmekWaitForever) == OmekStatusOk);
}

// The service's own thread from here on.
void on_queue(void* object, void* context) {
  (void)context;
  uint32_t level;
  omek_check(omek_message_queue_get(static_cast<OmekMessageQueue*>(object), &level, 0) == OmekStatusOk);
  note("level " + std::to_string(level));
}

void on_timer(void* context) {
  auto* service = static_cast<TinyService*>(context);
  if (++service->ticks == 10) omek_event_loop_stop(service->loop);
}

void on_kick(void*) { note("kick"); }

// Other threads cannot touch the loop's timers; they post a custom event and
// the loop starts the timer in its own thread.
void on_custom(uint32_t events, void* context) {
  if (events & 1u) omek_event_loop_timer_start(static_cast<TinyService*>(context)->kick, 3);
}

int32_t tiny_srv(void*) {
  auto* service = static_cast<TinyService*>(omek_malloc(sizeof(TinyService)));
  service->loop = omek_event_loop_alloc();
  service->queue = omek_message_queue_alloc(4, sizeof(uint32_t));
  omek_event_loop_subscribe_message_queue(service->loop, service->queue, OmekEventLoopEventIn, on_queue, service);
  service->timer = omek_event_loop_timer_alloc(service->loop, on_timer, OmekEventLoopTimerTypePeriodic, service);
  service->kick = omek_event_loop_timer_alloc(service->loop, on_kick, OmekEventLoopTimerTypeOnce, service);
  omek_event_loop_set_custom_event_callback(service->loop, on_custom, service);
  service->supplier = static_cast<SupplierRecord*>(omek_record_open("supplier"));  // waits for it
  note("opened");
  service->subscription = omek_state_subscribe(service->supplier->level, on_level, service);
  omek_record_create("tiny", service);
  omek_event_loop_timer_start(service->timer, 5);
  omek_event_loop_run(service->loop);
  note("stopped after " + std::to_string(service->ticks) + " ticks");
  // Give everything back in the reverse order.
  omek_record_destroy("tiny");
  omek_state_unsubscribe(service->subscription);
  omek_record_close("supplier");
  omek_event_loop_timer_free(service->timer);
  omek_event_loop_timer_free(service->kick);
  omek_event_loop_unsubscribe(service->loop, service->queue);
  omek_event_loop_free(service->loop);
  omek_message_queue_free(service->queue);
  omek_free(service);
  return 0;
}

int32_t supplier(void*) {
  SupplierRecord record{omek_state_alloc(sizeof(uint32_t))};
  omek_delay_tick(10);
  omek_record_create("supplier", &record);
  for (uint32_t level : {7u, 9u}) {
    omek_delay_tick(level == 7 ? 10 : 20);
    *static_cast<uint32_t*>(omek_state_acquire(record.level)) = level;
    omek_state_release(record.level);
  }
  omek_delay_tick(5);  // tick 45: ask the service for a kick in 3 ticks
  auto* service = static_cast<TinyService*>(omek_record_open("tiny"));
  omek_event_loop_set_custom_event(service->loop, 1);
  omek_record_close("tiny");
  // Wait until the service has let go, then withdraw the record.
  while (!omek_record_destroy("supplier")) omek_delay_tick(1);
  omek_state_free(record.level);
  return 0;
}

OmekThread* start(const char* name, OmekThreadCallback body) {
  OmekThread* t = omek_thread_alloc_ex(name, 2048, body, nullptr);
  omek_thread_start(t);
  return t;
}

}  // namespace

using StandardServiceTest = CoreTest;

TEST_F(StandardServiceTest, WaitsForItsRecordFollowsTheStateServesItsTimersAndGivesEverythingBack) {
  size_t before = 0, after = 0;
  run_in_thread("Main", [&] {
    before = memmgr_get_free_heap();
    OmekThread* service = start("TinySrv", tiny_srv);
    OmekThread* other = start("Supplier", supplier);
    omek_thread_join(service);
    omek_thread_join(other);
    omek_thread_free(service);
    omek_thread_free(other);
    after = memmgr_get_free_heap();
  });
  EXPECT_EQ(events, (std::vector<std::string>{"opened@10", "level 0@10", "level 7@20", "level 9@40", "kick@48",
                                               "stopped after 10 ticks@60"}));
  EXPECT_EQ(after, before);
}
