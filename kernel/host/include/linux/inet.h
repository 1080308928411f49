#ifndef _KHOST_LINUX_INET_H
#define _KHOST_LINUX_INET_H
#include <linux/types.h>
__be32 in_aton(const char *str);
/* Parses srclen characters (-1: up to the NUL) of dotted IPv4 text into four
 * bytes at dst; 1 on success, 0 otherwise. delim -1: end at the NUL. */
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
#endif
