/* A scripted stand-in for the desktop engine, for the core's tests: the same two
 * callbacks (under their own names, so a program can link it beside the real engine),
 * answering from a JSON script and logging every request and reply as JSON lines.
 *
 * Script (a JSON object; unknown members are refused):
 *   {"replies": {"<type>": REPLY or [REPLY, ...], ...}, "default": REPLY, "invalid": REPLY}
 * A list is used in order and its last entry repeats. "default" answers unlisted types
 * (absent: {"error":"不支持的桌面请求"}); "invalid" answers a request that is not a JSON
 * object with a text "type" (absent: {"error":"桌面请求无效"}).
 * REPLY is an object with an optional "delay_ms" (sleep before answering; calls sleep
 * independently) and exactly one of:
 *   "json": any value       the reply is that value as compact JSON
 *   "error": "text"         {"error": text}
 *   "raw": "text"           those bytes exactly
 *   "file": "path"          the bytes of that file, read when the script is loaded
 *                           (recorded video packets, for one)
 *   "empty": true           a block of length 0
 *   "null": true            a NULL reply
 *   "size": N               N bytes of 'x' (oversized replies)
 *   "jpeg": {"width": W, "height": H, "rgb": [R, G, B]}
 *                           a solid JPEG whose timing comment holds the time of the call
 *
 * Log (one JSON object a line, appended):
 *   {"event":"request","ms":T,"request":<the request object, or its text>}
 *   {"event":"reply","ms":T,"type":"<type>","length":N}    ("length":null for NULL)
 * T is milliseconds since 1970. */
#ifndef LARKSPIRE_FAKE_DESKTOP_H
#define LARKSPIRE_FAKE_DESKTOP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint8_t *fakeDesktopRequest(const uint8_t *request, size_t request_len, size_t *reply_len);
void fakeDesktopFree(uint8_t *reply, size_t reply_len);

/* Loads the script and names the log file. A NULL argument takes the environment's
 * LK_FAKE_DESKTOP_SCRIPT / LK_FAKE_DESKTOP_LOG (no log when neither names one). Returns 0,
 * or -1 after writing the reason to stderr. Without a call, the first request configures
 * from the environment. */
int fakeDesktopConfigure(const char *script_path, const char *log_path);

/* How many replies were handed back through fakeDesktopFree. */
uint64_t fakeDesktopFreedCount(void);

#ifdef __cplusplus
}
#endif

#endif
