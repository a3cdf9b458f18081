/* The engine's callbacks seen from C, through the core's function-pointer types. */
#include <stdio.h>
#include <string.h>

#include "larkspire.h"
#include "larkspire_desktop.h"

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

int main(void) {
  lk_desktop_request_fn request = desktopRequestCallback;
  lk_desktop_free_fn release = desktopReplyFree;
  size_t n = 12345;

  /* No place for the length: NULL, and nothing is called. */
  CHECK(request((const uint8_t *)"{}", 2, NULL) == NULL);
  /* A NULL request with a length: NULL, and the length is left alone. */
  CHECK(request(NULL, 5, &n) == NULL);
  CHECK(n == 12345);

  /* An empty request is not JSON. */
  uint8_t *r = request(NULL, 0, &n);
  CHECK(r != NULL);
  const char *invalid = "{\"error\":\"桌面请求无效\"}";
  CHECK(n == strlen(invalid));
  if (r) {
    CHECK(memcmp(r, invalid, n) == 0);
    release(r, n);
  }

  /* Nothing captured yet: an empty reply in a real block. */
  const char *frame = "{\"type\":\"frame\"}";
  n = 99;
  r = request((const uint8_t *)frame, strlen(frame), &n);
  CHECK(r != NULL);
  CHECK(n == 0);
  release(r, n);

  if (failures) return 1;
  puts("ok");
  return 0;
}
