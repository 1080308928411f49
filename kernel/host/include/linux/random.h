/*
 * Declares the random sources, with the 32-bit generator under the name the selected kernel
 * version uses.
 */
#ifndef _KHOST_LINUX_RANDOM_H
#define _KHOST_LINUX_RANDOM_H
#include <linux/types.h>
#include <linux/version.h>
void get_random_bytes(void *buf, int nbytes);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 8, 0)
u32 prandom_u32(void);
#else
u32 random32(void);
#endif
#endif
