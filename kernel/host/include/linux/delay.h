/*
 * Sleeps given in milliseconds; ssleep multiplies its seconds by 1000.
 */
#ifndef _KHOST_LINUX_DELAY_H
#define _KHOST_LINUX_DELAY_H
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
static inline void ssleep(unsigned int seconds) { msleep(seconds * 1000); }
#endif
