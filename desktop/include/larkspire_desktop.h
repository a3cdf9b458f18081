/* The desktop engine's two callbacks, handed to lk_start as lk_desktop_request_fn and
 * lk_desktop_free_fn: one JSON request in, one reply block out, freed through the second.
 *
 * desktopRequestCallback returns NULL only for a NULL reply_len, a NULL request with a
 * non-zero length, or a failed allocation. Every other reply is a block of at least one
 * byte; *reply_len is its length, 0 for an empty reply ("nothing ready"). */
#ifndef LARKSPIRE_DESKTOP_H
#define LARKSPIRE_DESKTOP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint8_t *desktopRequestCallback(const uint8_t *request, size_t request_len, size_t *reply_len);
void desktopReplyFree(uint8_t *reply, size_t reply_len);

#ifdef __cplusplus
}
#endif

#endif
