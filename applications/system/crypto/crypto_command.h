// The `crypto` command of the command line: the provisioning and service
// tool for key storage (list, read, write, generate keys, a device key pair
// with its certificate request, dump and wipe the key area, the read-only
// mode). Every subcommand ends with "RET: 0" or "RET: 1" so a provisioning
// script can parse the console. Secret key bytes are never printed: an
// unwrapped secret key's data is left out of `read`, and `dump` masks the
// data of every unwrapped secret slot it meets.
//
// Runs in the command's own thread (the shell starts it); output goes to the
// command's standard output.
#pragma once

#include "omek_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

void crypto_command(PipeSide* pipe, OmekString* args, void* context);

#ifdef __cplusplus
}
#endif
