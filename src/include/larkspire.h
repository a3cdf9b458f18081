/* The core library's C interface: the application starts, polls and stops the host web
 * server through these five functions. Returned texts are NUL-terminated UTF-8, owned by
 * the caller until handed to lk_string_free. */
#ifndef LARKSPIRE_H
#define LARKSPIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The desktop engine's two callbacks: one request (JSON bytes) in, one reply out. */
typedef uint8_t *(*lk_desktop_request_fn)(const uint8_t *request, size_t request_len, size_t *reply_len);
typedef void (*lk_desktop_free_fn)(uint8_t *reply, size_t reply_len);

/* Starts the server from a JSON configuration. NULL on success, else an error text. */
char *lk_start(const char *config, lk_desktop_request_fn request, lk_desktop_free_fn release);
/* The status report as compact JSON; never NULL. */
char *lk_status(void);
/* Stops whatever runs; harmless when nothing does. */
void lk_stop(void);
/* 1 when internet mode (the relay transport) is available in this build. */
int32_t lk_frp_supported(void);
/* Releases a text returned by lk_start or lk_status; NULL is ignored. */
void lk_string_free(char *text);

#ifdef __cplusplus
}
#endif

#endif
