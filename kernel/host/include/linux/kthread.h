/*
 * Creates, starts and stops kernel threads. A created thread does not run its function until
 * woken, which kthread_run does unless creation failed; it then hands back the error pointer, to
 * be tested with IS_ERR.
 */
#ifndef _KHOST_LINUX_KTHREAD_H
#define _KHOST_LINUX_KTHREAD_H
#include <linux/sched.h>
#include <linux/err.h>

struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
	__attribute__((format(printf, 3, 4)));
#define kthread_run(fn, data, namefmt, ...)                                          \
	({                                                                            \
		struct task_struct *__k = kthread_create(fn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                     \
			wake_up_process(__k);                                         \
		__k;                                                                  \
	})
/* Waits for the thread to exit, so threadfn has to poll kthread_should_stop. */
int kthread_stop(struct task_struct *k);
int kthread_should_stop(void);
#endif
