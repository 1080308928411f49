/*
 * Provides offsetof through the compiler's builtin, so no C library header is needed.
 */
#ifndef _KHOST_LINUX_STDDEF_H
#define _KHOST_LINUX_STDDEF_H
#include <linux/types.h>
#define offsetof(t, m) __builtin_offsetof(t, m)
#endif
