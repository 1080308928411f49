/*
 * Drops pending signals for the calling task; for another task the call does nothing.
 */
#ifndef _KHOST_LINUX_SIGNAL_H
#define _KHOST_LINUX_SIGNAL_H
#include <linux/sched.h>
static inline void flush_signals(struct task_struct *t)
{
	if (t == current)
		khost_flush_signals();
}
#endif
