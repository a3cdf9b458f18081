/* The relay bridge's C interface: one in-process frp client session at a time,
 * relayed connections as numbered streams, status as JSON text.
 *
 * Every function may be called from any thread, concurrently. Nothing but integers and
 * caller-owned buffers crosses this interface: no callbacks, and the bridge never hands
 * out memory to free. No call waits for more than about 100 ms.
 *
 * Result codes, wherever they appear:
 *   n > 0  success: a byte count, a stream identifier or a text length
 *   0      success where the function says so (release, renew); end of stream on read
 *   -2     nothing yet: call again
 *   -3     bad argument: unknown handle, missing or empty buffer, length outside 1 to
 *          65,536, status text larger than the buffer, refused renewal
 *   -4     error: the session is closed, the stream unknown or closed, the connection
 *          failed
 */
#ifndef QUORVEL_FRP_H
#define QUORVEL_FRP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUORVEL_FRP_ABI_VERSION 2
#define QUORVEL_FRP_MAX_IO 65536

/* Always QUORVEL_FRP_ABI_VERSION. */
int32_t quorvel_frp_abi_version(void);

/* Starts a session from its JSON configuration (1 to 65,536 bytes, read only during the
 * call); connecting happens in the background. The handle (from 1, never reused), or 0
 * when the configuration is refused or a session not yet released exists. */
uint64_t quorvel_frp_start(const uint8_t* config, int32_t length);

/* The next admitted stream within 100 ms: its identifier, -2, -3 or -4. */
int64_t quorvel_frp_accept(uint64_t handle);

/* One read or write with a 100 ms deadline: a byte count, 0 at end of stream (read),
 * -2, -3 or -4. A write may take fewer bytes than offered. */
int32_t quorvel_frp_read(uint64_t handle, uint64_t stream, uint8_t* buffer, int32_t length);
int32_t quorvel_frp_write(uint64_t handle, uint64_t stream, const uint8_t* bytes, int32_t length);

/* Closes both directions of a stream; unknown handles and streams are ignored. */
void quorvel_frp_stream_close(uint64_t handle, uint64_t stream);

/* The status as compact JSON without a terminating NUL: its length, or -3 (nothing
 * copied) when it does not fit the capacity. */
int32_t quorvel_frp_status(uint64_t handle, uint8_t* buffer, int32_t capacity);

/* A new lease expiry in Unix seconds: 0, or -3 when refused. */
int32_t quorvel_frp_renew(uint64_t handle, int64_t expires_at);

/* Ends the session (phase "closed", reason "application-stop"); repeatable. */
void quorvel_frp_stop(uint64_t handle);

/* Stops the session and waits up to 100 ms for it to end: 0 (the handle is gone and a
 * new session may start), -2 (still stopping: call again) or -3. */
int32_t quorvel_frp_release(uint64_t handle);

#ifdef __cplusplus
}
#endif

#endif
