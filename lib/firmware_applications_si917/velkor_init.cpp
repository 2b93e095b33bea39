// Start-up in the Init thread: version block, boot mode, services, hooks.
#include "omek_check.h"
#include "omek_hal_nvm.h"
#include "omek_log.h"
#include "velkor_applications.h"

namespace {

constexpr const char* kTag = "Velkor";
constexpr const char* kStartupTag = "SvcStartup";

void run_service(const VelkorInternalApplication& row) {
  OMEK_LOG_D(kStartupTag, "Starting service %s", row.name);
  OmekThread* thread = omek_thread_alloc_service(row.name, row.stack_size, row.app, nullptr);
  omek_thread_set_appid(thread, row.appid);
  omek_thread_start(thread);
}

void run_all_services() {
  OMEK_LOG_I(kStartupTag, "Starting %d services", int(VELKOR_SERVICES_COUNT));
  for (size_t i = 0; i < VELKOR_SERVICES_COUNT; ++i) run_service(VELKOR_SERVICES[i]);
}

int32_t startup_hook_thread_callback(void* context) {
  static_cast<const VelkorInternalOnStartHook*>(context)->callback();
  return 0;
}

// Nobody joins a hook thread, so it is freed from its own state change; states other than stopped
// pass through untouched.
void startup_hook_thread_state_callback(OmekThread* thread, OmekThreadState state, void*) {
  omek_assert(thread != nullptr);
  if (state == OmekThreadStateStopped) omek_thread_free(thread);
}

void run_startup_hook(const VelkorInternalOnStartHook& row) {
  // The row's address is the thread's context, so the table has to outlive the hook; the thread
  // callback casts it back to const and does not write to it.
  OmekThread* thread = omek_thread_alloc_ex("Hook thread", row.stack_size, startup_hook_thread_callback,
                                            const_cast<VelkorInternalOnStartHook*>(&row));
  // Set before the start, or a short hook could stop with no callback in place and its thread
  // would not be freed.
  omek_thread_set_state_callback(thread, startup_hook_thread_state_callback);
  omek_thread_start(thread);
}

}  // namespace

void velkor_run_startup_hooks(const VelkorInternalOnStartHook* hooks, size_t count) {
  OMEK_LOG_I(kStartupTag, "Running %d startup hooks", int(count));
  for (size_t i = 0; i < count; ++i) run_startup_hook(hooks[i]);
}

// Service threads are started before the hooks, yet neither is waited for, so a hook cannot assume
// that a service has finished its set-up.
void velkor_init_services(void) {
  run_all_services();
  velkor_run_startup_hooks(VELKOR_ON_SYSTEM_START, VELKOR_ON_SYSTEM_START_COUNT);
}

void velkor_print_version(const char* target, const Version* version) {
  // With no record the getters are skipped and only the target is named.
  if (version == nullptr) {
    OMEK_LOG_I(kTag, "No build info for %s", target);
    return;
  }
  OMEK_LOG_I(kTag, "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
             target, version_get_version(version), version_get_builddate(version), version_get_githash(version),
             version_get_gitbranchnum(version), version_get_dirty_flag(version) ? " (dirty)" : "",
             version_get_gitbranch(version));
}

void velkor_init(void) {
  velkor_print_version("Firmware", version_get());
  OMEK_LOG_I(kTag, "Boot mode %d", int(omek_hal_nvm_get_boot_mode()));
  velkor_init_services();
  // Logged once the threads have been started; hooks may still be running.
  OMEK_LOG_I(kTag, "Startup complete");
}
