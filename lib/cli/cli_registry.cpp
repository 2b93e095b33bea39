/*
 * Stores named commands in a chained hash table behind one recursive mutex, and provides the small
 * helpers that a running command uses to read its arguments and notice an abort. Adding, deleting
 * and looking up take the mutex themselves; walking the table by index does not, so the walker
 * brackets it with cli_registry_lock and cli_registry_unlock. A lookup hands out a copy of the
 * command, so the mutex need not be held while the command runs. The argument readers work from
 * the front of a string, and the integer and word readers cut off what they consumed, so
 * consecutive calls read consecutive arguments.
 */
#include "cli.h"
#include "cli_ansi.h"

#include <string.h>

#include "hex.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_stdio.h"
#include "strint.h"

namespace {

constexpr size_t kBuckets = 16;  // a handful of commands per registry
constexpr const char* kTrimmed = " \n\r\t";

// One link of a bucket's chain. It owns its name and, for an exclusive command, the run semaphore;
// both go in entry_free.
struct Entry {
  Entry* next;
  OmekString* name;
  CliRegistryCommand command;
};

}  // namespace

// Chained hash table; iteration walks the buckets in order, so the order is
// the hash's, not the registration's.
struct CliCommandDict {
  Entry* buckets[kBuckets];
  size_t count;
};

struct CliRegistry {
  CliCommandDict commands;
  OmekMutex* mutex;
};

namespace {

// Returns the address of the link that points at the match, or of the null link that ends the
// chain. Callers can therefore append or unlink by writing through it, with no special case for
// the head of a bucket. The caller holds the mutex.
Entry** find_slot(CliCommandDict* dict, const OmekString* name) {
  Entry** slot = &dict->buckets[omek_string_hash(name) % kBuckets];
  while (*slot && !omek_string_equal((*slot)->name, name)) slot = &(*slot)->next;
  return slot;
}

// Does not unlink: the caller must already have taken the entry out of its chain or be tearing the
// chain down.
void entry_free(Entry* entry) {
  if (entry->command.run_semaphore) omek_semaphore_free(entry->command.run_semaphore);
  omek_string_free(entry->name);
  omek_free(entry);
}

void lock(CliRegistry* registry) {
  omek_check(omek_mutex_acquire(registry->mutex, OmekWaitForever) == OmekStatusOk);
}
void unlock(CliRegistry* registry) { omek_check(omek_mutex_release(registry->mutex) == OmekStatusOk); }

}  // namespace

// The buckets and the count are not set here, so an empty table depends on omek_malloc returning
// zeroed memory. The mutex is recursive so that a thread holding cli_registry_lock can still call
// the functions that lock for themselves.
CliRegistry* cli_registry_alloc(void) {
  auto* registry = static_cast<CliRegistry*>(omek_malloc(sizeof(CliRegistry)));
  registry->mutex = omek_mutex_alloc(OmekMutexTypeRecursive);
  return registry;
}

void cli_registry_free(CliRegistry* registry) {
  omek_check(registry != nullptr);
  // Taking the mutex proves nobody iterates any more; it is given back
  // before it is deleted, because the kernel keeps a deleted mutex on its
  // holder's list of held mutexes.
  lock(registry);
  unlock(registry);
  omek_mutex_free(registry->mutex);
  for (Entry*& head : registry->commands.buckets) {
    while (head) {
      // Read before entry_free, which releases the memory the link lives in.
      Entry* next = head->next;
      entry_free(head);
      head = next;
    }
  }
  omek_free(registry);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
  cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_REGISTRY_DEFAULT_STACK);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size) {
  omek_check(registry != nullptr && name != nullptr && callback != nullptr);
  // A command on the shell thread uses the streams that thread already has, so asking for it to
  // run detached from them is a contradiction.
  omek_check(!((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));
  // The shell cuts the command name at the first space, so a name containing one could never be
  // matched.
  omek_check(strchr(name, ' ') == nullptr);
  CliRegistryCommand command{context, callback, flags, stack_size, nullptr};
  // One permit, available from the start: the first run takes it and a second finds none until the
  // first gives it back.
  if (flags & CliCommandFlagExclusive) command.run_semaphore = omek_semaphore_alloc(1, 1);
  OmekString* key = omek_string_alloc_set_str(name);
  lock(registry);
  Entry** slot = find_slot(&registry->commands, key);
  if (*slot) {
    // Replaced: the old value's semaphore goes with it.
    if ((*slot)->command.run_semaphore) omek_semaphore_free((*slot)->command.run_semaphore);
    (*slot)->command = command;
    omek_string_free(key);
  } else {
    auto* entry = static_cast<Entry*>(omek_malloc(sizeof(Entry)));
    // The entry takes over the key here; in the replacing branch the existing entry keeps its own
    // name and the new key is freed.
    entry->name = key;
    entry->command = command;
    *slot = entry;
    registry->commands.count++;
  }
  unlock(registry);
}

// Returns false when the name is not registered. The result compares the pointer with null after
// the entry is freed, so it must not be dereferenced there.
bool cli_registry_delete_command(CliRegistry* registry, const char* name) {
  omek_check(registry != nullptr && name != nullptr);
  OmekString* key = omek_string_alloc_set_str(name);
  lock(registry);
  Entry** slot = find_slot(&registry->commands, key);
  Entry* found = *slot;
  if (found) {
    *slot = found->next;
    registry->commands.count--;
    entry_free(found);
  }
  unlock(registry);
  omek_string_free(key);
  return found != nullptr;
}

// Leaves `out` untouched when the name is missing. The copy shares its semaphore pointer with the
// entry, which goes on owning it.
bool cli_registry_get_command(CliRegistry* registry, const OmekString* name, CliRegistryCommand* out) {
  omek_check(registry != nullptr && name != nullptr && out != nullptr);
  lock(registry);
  Entry* found = *find_slot(&registry->commands, name);
  if (found) *out = found->command;
  unlock(registry);
  return found != nullptr;
}

void cli_registry_lock(CliRegistry* registry) {
  omek_check(registry != nullptr);
  lock(registry);
}

void cli_registry_unlock(CliRegistry* registry) {
  omek_check(registry != nullptr);
  unlock(registry);
}

// Takes no lock: hold cli_registry_lock for as long as the dictionary or a name from it is in use,
// since another thread's delete frees the entries.
CliCommandDict* cli_registry_get_commands(CliRegistry* registry) {
  omek_check(registry != nullptr);
  return &registry->commands;
}

size_t cli_command_dict_size(const CliCommandDict* dict) {
  omek_check(dict != nullptr);
  return dict->count;
}

// Counts `index` down across the chains from bucket 0 on. With two entries in bucket 0 and one in
// bucket 3, index 2 skips the first two and returns the third. The walk restarts on every call,
// and running off the end means `count` disagrees with the chains, which is fatal.
const OmekString* cli_command_dict_name_at(const CliCommandDict* dict, size_t index) {
  omek_check(dict != nullptr && index < dict->count);
  for (const Entry* head : dict->buckets) {
    for (const Entry* e = head; e; e = e->next) {
      if (index == 0) return e->name;
      index--;
    }
  }
  omek_crash("dictionary count out of step");
}

CliAnsiParser* cli_ansi_parser_alloc(void) {
  auto* parser = static_cast<CliAnsiParser*>(omek_malloc(sizeof(CliAnsiParser)));
  cli_ansi_parser_init(parser);
  return parser;
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
  omek_check(parser != nullptr);
  omek_free(parser);
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
  omek_check(cmd != nullptr && usage != nullptr);
  if (arg)
    omek_printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
  else
    omek_printf("usage: %s %s", cmd, usage);
}

// Consumes input: bytes ahead of the Ctrl+C (code 3) are discarded, those behind it stay in the
// pipe. Availability is asked of `pipe` but the reading goes through standard input, so the pipe
// must be the calling thread's stdin.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
  if (pipe_state(pipe) == PipeStateBroken) return true;
  // Everything typed since the last look, so keys pressed meanwhile do not
  // hold a Ctrl+C back by one call each.
  bool etx = false;
  while (!etx && pipe_bytes_available(pipe) > 0) etx = omek_getchar() == 3;
  return etx;
}

// Only a space ends a word. "12 34" gives 2, a string without spaces its full size, and a leading
// space 0, which the integer and word readers treat as no argument.
size_t args_get_first_word_length(const OmekString* args) {
  size_t space = omek_string_search_char(args, ' ', 0);
  return space == OMEK_STRING_FAILURE ? omek_string_size(args) : space;
}

size_t args_length(const OmekString* args) { return omek_string_size(args); }

// On failure both `args` and `value` keep their contents, so the caller can try another reader on
// the same text.
bool args_read_int_and_trim(OmekString* args, int32_t* value) {
  size_t length = args_get_first_word_length(args);
  if (length == 0) return false;
  OmekString* word = omek_string_alloc();
  omek_string_set_n(word, args, 0, length);
  char* end = nullptr;
  int32_t parsed = 0;
  const char* text = omek_string_get_cstr(word);
  // Base 0 lets the prefix choose the base, so "0x10" reads as 16. The end pointer must reach the
  // end of the word, which rejects "12ab"; it points into `word`, so the comparison comes before
  // the free.
  bool ok = strint_to_int32(text, &end, &parsed, 0) == StrintParseNoError && end == text + length;
  omek_string_free(word);
  if (!ok) return false;
  *value = parsed;
  omek_string_right(args, length);
  omek_string_trim(args, kTrimmed);
  return true;
}

bool args_read_string_and_trim(OmekString* args, OmekString* value) {
  size_t length = args_get_first_word_length(args);
  if (length == 0) return false;
  omek_string_set_n(value, args, 0, length);
  omek_string_right(args, length);
  omek_string_trim(args, kTrimmed);
  return true;
}

// Leaves `args` as it was, even on success. The word must have exactly two digits per byte: for
// two bytes "abcd" fits, while "abc" and "abcdef" are refused before anything is converted.
bool args_read_hex_bytes(OmekString* args, uint8_t* bytes, size_t bytes_count) {
  size_t length = args_get_first_word_length(args);
  // Zero bytes wanted and no word there is a success; a word that is present then fails the length
  // test below.
  if (bytes_count == 0 && length == 0) return true;
  if (length != bytes_count * 2) return false;
  OmekString* word = omek_string_alloc();
  omek_string_set_n(word, args, 0, length);
  size_t written = 0;
  bool ok = hex_string_to_bytes(omek_string_get_cstr(word), bytes, bytes_count, &written) && written == bytes_count;
  omek_string_free(word);
  return ok;
}
