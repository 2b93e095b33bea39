// The build's version record, filled by the build system. Read-only; any
// context. The host link's handshake uses its commit hash.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint16_t magic;  // 0xBE40
  uint8_t major;   // layout version of this record
  uint8_t minor;
  const char* git_hash;  // 8 hexadecimal characters
  const char* git_branch;
  const char* build_date;  // YYYY-MM-DD
  const char* version;     // release name, "r" + revision
  uint8_t target;
  bool build_is_dirty;
  const char* firmware_origin;
  const char* git_origin;
} Version;

const Version* version_get(void);

// Each getter reads the given record, or the build's own for NULL.
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);
uint8_t version_get_target(const Version* v);
// false for NULL.
bool version_get_dirty_flag(const Version* v);
// Always "0": the record has no branch number.
const char* version_get_gitbranchnum(const Version* v);

#ifdef __cplusplus
}
#endif
