/*
 * With HZ at 1000 a jiffy is a millisecond, so the conversions keep the number.
 */
#ifndef _KHOST_LINUX_JIFFIES_H
#define _KHOST_LINUX_JIFFIES_H
#include <linux/types.h>
#include <khost/boundary.h>
#define HZ 1000
#define jiffies (khost_jiffies())
/* The signed difference survives a wrap: a = 5 and b = ULONG_MAX - 4 give -10, so a is later. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
static inline unsigned long msecs_to_jiffies(unsigned int m) { return m; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
#endif
