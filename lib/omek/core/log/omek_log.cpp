// The log: level, handler list and line format. The recursive log mutex is
// held for a whole line, so lines from different threads never interleave.
#include "omek_log.h"

#include <string.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_log_internal.h"
#include "omek_string.h"
#include "omek_sync.h"
#include "print.h"
#include "rtos.h"

namespace {

struct HandlerNode {
  OmekLogHandler handler;
  HandlerNode* next;
};

struct LevelInfo {
  const char* name;
  const char* letter;
  const char* colour;
};

// Indexed by the OmekLogLevel value, so the rows must stay in the enum's order: Warn is 3, and row
// 3 holds "W".
constexpr LevelInfo kLevels[] = {
    {"default", " ", "\x1b[0m"},    {"none", " ", "\x1b[0m"},       {"error", "E", "\x1b[0;31m"},
    {"warn", "W", "\x1b[0;33m"},    {"info", "I", "\x1b[0;32m"},    {"debug", "D", "\x1b[0;34m"},
    {"trace", "T", "\x1b[0;35m"},
};
constexpr size_t kLevelCount = sizeof kLevels / sizeof kLevels[0];

// Read without the mutex. Never Default, because omek_log_set_level stores Info in its place.
volatile OmekLogLevel log_level = OmekLogLevelInfo;
OmekMutex* log_mutex = nullptr;
HandlerNode* handlers = nullptr;  // newest first

bool same(const OmekLogHandler& a, const OmekLogHandler& b) {
  return a.callback == b.callback && a.context == b.context;
}

void call_handlers(const char* data, size_t size) {
  for (HandlerNode* n = handlers; n; n = n->next) n->handler.callback(data, size, n->handler.context);
}

void lock_for_thread() { omek_check(omek_mutex_acquire(log_mutex, OmekWaitForever) == OmekStatusOk); }
void unlock() { omek_mutex_release(log_mutex); }

}  // namespace

void omek_log_init(void) {
  log_level = OmekLogLevelInfo;
  log_mutex = omek_mutex_alloc(OmekMutexTypeRecursive);
  handlers = nullptr;
}

void omek_log_set_level(OmekLogLevel level) {
  omek_check(level <= OmekLogLevelTrace);
  log_level = level == OmekLogLevelDefault ? OmekLogLevelInfo : level;
}

OmekLogLevel omek_log_get_level(void) { return log_level; }

bool omek_log_level_to_string(OmekLogLevel level, const char** text) {
  // The unsigned cast lets one comparison turn away negative values as well as those past Trace;
  // *text is then left as it was.
  if (unsigned(level) >= kLevelCount) return false;
  *text = kLevels[level].name;
  return true;
}

bool omek_log_level_from_string(const char* text, OmekLogLevel* level) {
  for (size_t i = 0; i < kLevelCount; ++i)
    if (strcmp(text, kLevels[i].name) == 0) {
      *level = OmekLogLevel(i);
      return true;
    }
  return false;
}

bool omek_log_add_handler(OmekLogHandler handler) {
  omek_check(handler.callback != nullptr);
  lock_for_thread();
  bool added = true;
  for (HandlerNode* n = handlers; n; n = n->next)
    if (same(n->handler, handler)) added = false;
  if (added) {
    // omek_malloc stops the device rather than return NULL, so the result needs no check. That
    // crash report walks this same list, which is why the node is linked in only once it is
    // complete.
    auto* node = static_cast<HandlerNode*>(omek_malloc(sizeof(HandlerNode)));
    node->handler = handler;
    node->next = handlers;
    handlers = node;
  }
  unlock();
  return added;
}

bool omek_log_remove_handler(OmekLogHandler handler) {
  lock_for_thread();
  bool removed = false;
  // p points at the link that leads to a node, so the head needs no case of its own. After a
  // removal p stays put, because *p already names the next node.
  for (HandlerNode** p = &handlers; *p;) {
    if (same((*p)->handler, handler)) {
      HandlerNode* gone = *p;
      *p = gone->next;
      omek_free(gone);
      removed = true;
    } else {
      p = &(*p)->next;
    }
  }
  unlock();
  return removed;
}

void omek_log_tx(const char* data, size_t size) {
  if (!omek_kernel_is_irq_or_masked()) {
    lock_for_thread();
    call_handlers(data, size);
    unlock();
    return;
  }
  // An interrupt cannot wait for the mutex. While it is free, no thread is in the middle of a line
  // or of changing the list; while it is held, the bytes are dropped. The null test covers calls
  // before omek_log_init.
  if (log_mutex != nullptr && omek_mutex_get_owner(log_mutex) != nullptr) return;
  call_handlers(data, size);
}

void omek_log_puts(const char* text) {
  omek_check(text != nullptr);
  omek_log_tx(text, strlen(text));
}

void omek_log_putu32(uint32_t value) {
  char digits[11];
  size_t n;
  // 4294967295 takes ten characters. log_digits adds no NUL, so the length has to travel with the
  // text.
  const char* text = log_digits(value, 10, digits, &n);
  omek_log_tx(text, n);
}

void omek_log_puthex32(uint32_t value) {
  char digits[11];
  size_t n;
  const char* text = log_digits(value, 16, digits, &n);
  omek_log_tx(text, n);
}

void omek_log_print_format(OmekLogLevel level, const char* tag, const char* format, ...) {
  // Tested before any locking or formatting, so a filtered line costs one comparison. With None
  // (1) stored, Error (2) is already too high.
  if (level > log_level) return;
  if (log_mutex == nullptr) return;
  // Before the scheduler runs, no other thread could release the mutex, so waiting would gain
  // nothing.
  OmekWait wait = omek_kernel_is_running() ? OmekWaitForever : 0;
  if (omek_mutex_acquire(log_mutex, wait) != OmekStatusOk) return;  // always so in an interrupt
  const LevelInfo& info = kLevels[unsigned(level) < kLevelCount ? level : OmekLogLevelDefault];
  OmekString* text = omek_string_alloc();
  omek_string_printf(text, "%lu %s[%s][%s] \x1b[0m", (unsigned long)omek_get_tick(), info.colour, info.letter, tag);
  // omek_log_tx takes the mutex again here, which is why it is recursive; the outer hold keeps
  // prefix, message and line end together.
  omek_log_puts(omek_string_get_cstr(text));
  va_list args;
  va_start(args, format);
  omek_string_vprintf(text, format, args);
  va_end(args);
  omek_log_puts(omek_string_get_cstr(text));
  omek_string_free(text);
  omek_log_puts("\r\n");
  unlock();
}

// ---------------------------------------------------------------------------
// The fatal stop's output path.

bool omek_log_crash_may_write(void) {
  if (log_mutex == nullptr) return true;
  // With another thread as owner, the crash code leaves out the register and heap report.
  void* owner = omek_mutex_get_owner(log_mutex);
  // The crashing thread may itself be in the middle of a line: its report
  // matters more than the line it was writing.
  return owner == nullptr || owner == xTaskGetCurrentTaskHandle();
}

bool omek_log_has_handlers(void) { return handlers != nullptr; }

void omek_log_crash_tx(const char* data, size_t size) { call_handlers(data, size); }
