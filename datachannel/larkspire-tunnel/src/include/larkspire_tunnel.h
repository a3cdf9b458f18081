/* The peer-to-peer tunnel's own C interface, for host programs that run the tunnel
 * without the core library. Strings are NUL-terminated UTF-8. */
#ifndef LARKSPIRE_TUNNEL_H
#define LARKSPIRE_TUNNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lk_tunnel lk_tunnel;

/* Starts a tunnel from a JSON object: "relay_url" (string) and "local_port" (0..65535)
 * required; "access_password", "device_name" and "log_level" (strings or null)
 * optional; other keys ignored. NULL when the text is not UTF-8 or not such an object
 * (then one line "[larkspire-tunnel] 配置解析失败: ..." goes to standard error).
 *
 * The first start changes glibc's allocator for the whole process: the mmap threshold is
 * fixed at 128 KiB and at most 4 malloc arenas are made, unless the environment sets
 * either (MALLOC_MMAP_THRESHOLD_, MALLOC_ARENA_MAX, or any glibc.malloc tunable in
 * GLIBC_TUNABLES); after a burst of requests the free memory of every arena is given
 * back (malloc_trim). Without this, the buffers of a burst of large responses stay
 * resident in the arenas of the tunnel's threads after the burst. */
lk_tunnel* lk_tunnel_start(const char* config_json);

/* A fixed text that does not follow the tunnel's state; free it with
 * lk_tunnel_free_string. */
char* lk_tunnel_status(void);

/* Stops the tunnel, waits for its thread and frees the handle; NULL does nothing. */
void lk_tunnel_stop(lk_tunnel* tunnel);

void lk_tunnel_free_string(char* text);

/* Always 0. */
int32_t lk_tunnel_heartbeat(void);

#ifdef __cplusplus
}
#endif

#endif
