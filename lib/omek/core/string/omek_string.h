// OmekString: the firmware's growable text, a heap object holding a byte
// string of known length that is always followed by a NUL. Log lines, thread
// standard output, command-line arguments and edited lines are built in it.
// Contents of up to 6 bytes live inside the object (no second allocation);
// longer contents live in a heap buffer owned by the object. It is not
// synchronised: one thread at a time owns a string, and interrupts may not
// call it (it allocates). Every function takes non-null arguments; a null
// argument or an index out of range is a fatal stop naming the failed test.

#ifndef VELKOR_LIB_OMEK_CORE_STRING_OMEK_STRING_H
#define VELKOR_LIB_OMEK_CORE_STRING_OMEK_STRING_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque; created by an omek_string_alloc* function, released by
// omek_string_free.
typedef struct OmekString OmekString;

// The result of a search that finds nothing.
#define OMEK_STRING_FAILURE ((size_t)-1)

// ---------------------------------------------------------------------------
// Life cycle. The caller owns every string it allocates.

// A new empty string.
OmekString* omek_string_alloc(void);

// A new string holding a copy of `source`'s contents.
OmekString* omek_string_alloc_set(const OmekString* source);

// A new string holding a copy of the NUL-terminated `cstr`.
OmekString* omek_string_alloc_set_str(const char* cstr);

// A new string holding `format` formatted with `args` (as omek_string_vprintf;
// empty after a formatting error). `args` is not advanced.
OmekString* omek_string_alloc_vprintf(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// Releases the contents' buffer and the object itself.
void omek_string_free(OmekString* s);

// Releases the contents' heap buffer, if any; `s` becomes empty and small.
void omek_string_reset(OmekString* s);

// `target` takes over `source`'s contents (its own are released) and the
// object `source` is freed. Fatal assertion: they are different objects.
void omek_string_move(OmekString* target, OmekString* source);

// ---------------------------------------------------------------------------
// Replacing the contents. A heap buffer, once allocated, is kept for reuse
// when the contents shrink; only omek_string_reset and omek_string_free
// release it. A source may be part of the string being changed.

// Contents become a copy of `source`'s.
void omek_string_set(OmekString* s, const OmekString* source);

// Contents become a copy of the NUL-terminated `cstr`.
void omek_string_set_str(OmekString* s, const char* cstr);

// `v` becomes the at most `length` bytes of `ref` starting at `offset`
// (fewer when `ref` ends first). Fatal assertion: `offset` <= size of `ref`.
void omek_string_set_n(OmekString* v, const OmekString* ref, size_t offset, size_t length);

// ---------------------------------------------------------------------------
// Reading.

// Length of the contents in bytes, the NUL not counted.
size_t omek_string_size(const OmekString* s);

// True when the length is 0.
bool omek_string_empty(const OmekString* s);

// The byte at `index`. Fatal assertion: `index` < size.
char omek_string_get_char(const OmekString* s, size_t index);

// The NUL-terminated contents, valid until the next change or release of `s`.
const char* omek_string_get_cstr(const OmekString* s);

// Byte-wise comparison of the contents with the sign convention of strcmp
// (bytes compare as unsigned): negative, 0 or positive.
int omek_string_cmp(const OmekString* a, const OmekString* b);
int omek_string_cmp_str(const OmekString* a, const char* cstr);

// True when the lengths and the bytes are equal.
bool omek_string_equal(const OmekString* a, const OmekString* b);
bool omek_string_equal_str(const OmekString* a, const char* cstr);

// True when `v` begins with the contents of `prefix` (always for an empty
// `prefix`).
bool omek_string_start_with(const OmekString* v, const OmekString* prefix);

// Index of the first byte `c` at or after `start`, or OMEK_STRING_FAILURE
// (always for '\0', which the contents never hold). Fatal assertion:
// `start` <= size.
size_t omek_string_search_char(const OmekString* v, char c, size_t start);

// Index of the first occurrence of the text `needle` at or after `start`
// (`start` itself for an empty needle), or OMEK_STRING_FAILURE. Fatal
// assertion: `start` <= size.
size_t omek_string_search_str(const OmekString* v, const char* needle, size_t start);

// A hash of the contents for in-memory maps keyed by strings: equal contents
// give equal hashes. Not stable across builds of different word size.
size_t omek_string_hash(const OmekString* v);

// ---------------------------------------------------------------------------
// Appending. The buffer grows by at least half its size, so a string built
// byte by byte is reallocated a logarithmic number of times.

// Appends the byte `c`. Fatal assertion: `c` is not '\0'.
void omek_string_push_back(OmekString* v, char c);

// Appends `other`'s contents (`other` may be `v`).
void omek_string_cat(OmekString* v, const OmekString* other);

// Appends the NUL-terminated `cstr` (which may lie inside `v`).
void omek_string_cat_str(OmekString* v, const char* cstr);

// ---------------------------------------------------------------------------
// Formatting, with the firmware's formatter (lib/print). The text is first
// formatted into the current buffer; when it does not fit, the buffer is
// enlarged to exactly its length plus the NUL and the text is formatted
// again, which must then fit (fatal assertion). Arguments must not point
// into `v`'s own contents, which are overwritten while formatting. A
// formatted NUL byte ("%c" with 0) is a fatal assertion. `args` is not
// advanced, so a caller may pass its va_list again.

// Contents become the formatted text. Returns its length, or a negative value
// on a formatting error (the text would exceed INT_MAX bytes), and then `v`
// is empty.
int omek_string_printf(OmekString* v, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int omek_string_vprintf(OmekString* v, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Formats into a temporary string and appends it (so arguments may point into
// `v`). Returns the formatter's result: the appended length, or a negative
// value on a formatting error, and then `v` is unchanged.
int omek_string_cat_printf(OmekString* v, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int omek_string_cat_vprintf(OmekString* v, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// ---------------------------------------------------------------------------
// Editing in place.

// Replaces the `len` bytes at `pos` by the NUL-terminated `text` (which may
// lie inside `v`); the string grows or shrinks accordingly. Fatal assertion:
// `pos` + `len` <= size.
void omek_string_replace_at(OmekString* v, size_t pos, size_t len, const char* text);

// Keeps the first `index` bytes; no change when `index` >= size.
void omek_string_left(OmekString* v, size_t index);

// Drops the first `index` bytes; `v` becomes empty when `index` >= size.
void omek_string_right(OmekString* v, size_t index);

// omek_string_right(v, index) then omek_string_left(v, size).
void omek_string_mid(OmekString* v, size_t index, size_t size);

// Removes from both ends every byte that occurs in the text `chars`
// (" \n\r\t" for white space). An empty `chars` changes nothing.
void omek_string_trim(OmekString* v, const char* chars);

#ifdef __cplusplus
}
#endif

#endif  // VELKOR_LIB_OMEK_CORE_STRING_OMEK_STRING_H
