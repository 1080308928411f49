/*
 * Capability numbers as Linux defines them, and the check taking one.
 */
#ifndef _KHOST_LINUX_CAPABILITY_H
#define _KHOST_LINUX_CAPABILITY_H
#include <linux/types.h>
#define CAP_NET_ADMIN 12
#define CAP_SYS_ADMIN 21
bool capable(int cap);
#endif
