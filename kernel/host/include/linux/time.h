/*
 * Declares the wall-clock calls with their microsecond and nanosecond structs, and the unit
 * constants as signed longs.
 */
#ifndef _KHOST_LINUX_TIME_H
#define _KHOST_LINUX_TIME_H
#include <linux/types.h>
struct timeval {
	long tv_sec;
	long tv_usec;
};
struct timespec {
	long tv_sec;
	long tv_nsec;
};
void do_gettimeofday(struct timeval *tv);
unsigned long get_seconds(void);
void getnstimeofday(struct timespec *ts);
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L
#endif
