/* The status text from C: exact before any start, the server's keys in byte order after. */
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "larkspire.h"

static uint8_t *refuse(const uint8_t *req, size_t len, size_t *out) {
  static const char err[] = "{\"error\":\"x\"}";
  uint8_t *p;
  (void)req;
  (void)len;
  if (!out) return NULL;
  p = malloc(sizeof err - 1);
  if (!p) return NULL;
  memcpy(p, err, sizeof err - 1);
  *out = sizeof err - 1;
  return p;
}

static void release(uint8_t *p, size_t len) {
  (void)len;
  free(p);
}

int main(void) {
  char *s = lk_status();
  char *err;
  regex_t re;
  int ok;
  if (strcmp(s, "{\"connected\":false,\"running\":false}") != 0) {
    fprintf(stderr, "idle status: %s\n", s);
    return 1;
  }
  lk_string_free(s);
  lk_string_free(NULL);
  err = lk_start("{\"port\":0,\"lan\":false,\"password\":\"secret123\",\"fps\":30}", refuse, release);
  if (err) {
    fprintf(stderr, "start: %s\n", err);
    return 1;
  }
  s = lk_status();
  regcomp(&re,
          "^\\{\"authRequired\":true,\"connected\":false,\"debugConnected\":false,"
          "\"debugStreamPath\":\"/debug/stream\\.mp4\\?token=[0-9a-f]{64}\","
          "\"lan\":false,\"port\":[1-9][0-9]*,\"running\":true,\"tlsPort\":(8443|0)\\}$",
          REG_EXTENDED | REG_NOSUB);
  ok = regexec(&re, s, 0, NULL, 0) == 0;
  regfree(&re);
  if (!ok) fprintf(stderr, "running status: %s\n", s);
  lk_string_free(s);
  lk_stop();
  lk_stop();
  s = lk_status();
  ok = ok && strcmp(s, "{\"connected\":false,\"running\":false}") == 0;
  lk_string_free(s);
  printf(ok ? "status ok\n" : "status wrong\n");
  return ok ? 0 : 1;
}
