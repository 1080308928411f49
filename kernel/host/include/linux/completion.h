/*
 * A completion pairs a done count with the queue its waiters sleep on; the timed wait takes its
 * limit in jiffies.
 */
#ifndef _KHOST_LINUX_COMPLETION_H
#define _KHOST_LINUX_COMPLETION_H
#include <linux/wait.h>
struct completion {
	unsigned int done;
	wait_queue_head_t wait;
};
void init_completion(struct completion *x);
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
#endif
