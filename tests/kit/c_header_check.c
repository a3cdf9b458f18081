#include "larkspire.h"

/* The public header compiles as plain C11 with these exact signatures. */
char *(*check_start)(const char *, lk_desktop_request_fn, lk_desktop_free_fn) = lk_start;
char *(*check_status)(void) = lk_status;
void (*check_stop)(void) = lk_stop;
int32_t (*check_frp_supported)(void) = lk_frp_supported;
void (*check_string_free)(char *) = lk_string_free;
