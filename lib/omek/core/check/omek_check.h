// Fatal checks: how the firmware answers its own programming errors. A failed
// check does not return; it ends in the fatal-stop routine, which writes the
// crash report to the log outputs and halts the device. Any thread or
// interrupt may use them. This header only names the entry points and the
// reserved message codes; the fatal-stop routine and its report are built
// with the crash handling, not here.

#ifndef VELKOR_LIB_OMEK_CORE_CHECK_OMEK_CHECK_H
#define VELKOR_LIB_OMEK_CORE_CHECK_OMEK_CHECK_H

#ifdef __cplusplus
#define OMEK_NORETURN [[noreturn]]
extern "C" {
#else
#define OMEK_NORETURN _Noreturn
#endif

// Reserved message values. Any other value is the address of a text.
#define OMEK_CRASH_MESSAGE_FATAL_ERROR ((const char*)0)  // shown as "Fatal Error"
#define OMEK_CRASH_MESSAGE_ASSERT ((const char*)1)       // shown as "omek_assert failed"
#define OMEK_CRASH_MESSAGE_CHECK ((const char*)2)        // shown as "omek_check failed"

// The fatal stop. `message` is a reserved value above or a NUL-terminated
// text that stays valid for ever (the report is read after the halt, possibly
// by a debugger). Never returns.
OMEK_NORETURN void __omek_crash_implementation(const char* message);

// Fatal stop with a text, or with no text (NULL, reported as "Fatal Error").
#define omek_crash(message) __omek_crash_implementation(message)

// Fatal stop when `condition` is false. Always compiled in.
#define omek_check(condition)                                          \
  do {                                                                 \
    if (__builtin_expect(!(condition), 0))                             \
      __omek_crash_implementation(OMEK_CRASH_MESSAGE_CHECK);           \
  } while (0)

// Fatal stop when `condition` is false. Compiled in: the firmware is built
// with assertions enabled.
#define omek_assert(condition)                                         \
  do {                                                                 \
    if (__builtin_expect(!(condition), 0))                             \
      __omek_crash_implementation(OMEK_CRASH_MESSAGE_ASSERT);          \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif  // VELKOR_LIB_OMEK_CORE_CHECK_OMEK_CHECK_H
