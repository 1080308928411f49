/*
 * Implements wait queues and the wait_event family on top of the host's task sleep. A waiter
 * queues itself, tests its condition, sleeps and repeats, while a waker makes the condition true
 * and then calls one of the wake macros. The interruptible flag in the queue entry lets a waker
 * choose which sleepers to wake.
 */
#ifndef _KHOST_LINUX_WAIT_H
#define _KHOST_LINUX_WAIT_H
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/errno.h>
#include <khost/boundary.h>

struct task_struct;
typedef struct __wait_queue {
	struct task_struct *task;
	struct list_head task_list;
	int interruptible; /* the sleeper is TASK_INTERRUPTIBLE */
} wait_queue_t;

typedef struct __wait_queue_head {
	spinlock_t lock;
	struct list_head task_list;
} wait_queue_head_t;

/* An empty list head points to itself, so the initializer needs the variable's own name. */
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED(name.lock), { &(name).task_list, &(name).task_list } }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void init_waitqueue_head(wait_queue_head_t *q);
void __wake_up(wait_queue_head_t *q);
/* Wakes only the interruptible sleepers, as the kernel does. */
void khost_wake_up_interruptible(wait_queue_head_t *q);
/* wake_up and wake_up_all are the same call, so a waiter must not count on being the single one
   woken and has to test its condition again. */
#define wake_up(q) __wake_up(q)
#define wake_up_all(q) __wake_up(q)
#define wake_up_interruptible(q) khost_wake_up_interruptible(q)
#define wake_up_interruptible_all(q) khost_wake_up_interruptible(q)
int waitqueue_active(wait_queue_head_t *q);

/* Queues the calling task on q and readies it to sleep (a wake from here on
 * is not lost); counted as one round of waiting. */
void khost_wq_prepare(wait_queue_head_t *q, wait_queue_t *w);
/* Must follow khost_wq_prepare before the entry goes out of scope, since the entry lives on the
   waiter's stack. */
void khost_wq_finish(wait_queue_head_t *q, wait_queue_t *w);

/* The largest signed long, taken to mean no timeout. */
#define MAX_SCHEDULE_TIMEOUT (~0UL >> 1)

/* Yields the time left if the condition came true, 0 on timeout, or -ERESTARTSYS on a signal.
   Queuing comes before the test, so a wake between the test and the sleep is not lost. The
   condition is tested before the signal and the timeout, so success wins over both: if a sleep
   returns 0 but the condition now holds, the result is 1, not 0. The condition is evaluated
   repeatedly and must tolerate that. */
#define ___khost_wait_event(wq, condition, timeout, intr)                              \
	({                                                                              \
		long __ret = (timeout);                                                 \
		wait_queue_t __w = { 0, { 0, 0 }, (intr) };                                     \
		khost_might_sleep(__FILE__, __LINE__);                                  \
		if (!(condition)) {                                                     \
			for (;;) {                                                      \
				khost_wq_prepare(&(wq), &__w);                          \
				if (condition) {                                        \
					if (!__ret)                                     \
						__ret = 1;                              \
					break;                                          \
				}                                                       \
				if ((intr) && khost_signal_pending()) {                 \
					__ret = -ERESTARTSYS;                           \
					break;                                          \
				}                                                       \
				if (!__ret)                                             \
					break;                                          \
				__ret = khost_task_sleep(__ret, (intr));                \
			}                                                               \
			khost_wq_finish(&(wq), &__w);                                   \
		} else if (!__ret) {                                                    \
			__ret = 1;                                                      \
		}                                                                       \
		__ret;                                                                  \
	})

#define wait_event(wq, condition) (void)___khost_wait_event(wq, condition, MAX_SCHEDULE_TIMEOUT, 0)
#define wait_event_timeout(wq, condition, timeout) ___khost_wait_event(wq, condition, (long)(timeout), 0)
/* Reduces the result to 0 or the negative error, as the time left has no meaning without a
   timeout. */
#define wait_event_interruptible(wq, condition)                                        \
	({                                                                              \
		long __r = ___khost_wait_event(wq, condition, MAX_SCHEDULE_TIMEOUT, 1); \
		(int)(__r < 0 ? __r : 0);                                               \
	})
/* Has three outcomes to tell apart: positive for success, 0 for timeout and negative for a signal. */
#define wait_event_interruptible_timeout(wq, condition, timeout) ___khost_wait_event(wq, condition, (long)(timeout), 1)
#endif
