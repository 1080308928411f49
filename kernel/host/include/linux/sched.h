#ifndef _KHOST_LINUX_SCHED_H
#define _KHOST_LINUX_SCHED_H
#include <linux/version.h>
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/wait.h>
#include <linux/jiffies.h>
#include <khost/boundary.h>

#define TASK_COMM_LEN 16
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2

struct bio_list;
/* The kernel host's task: the fields kernel code reads; the scheduling state
 * lives in the host beside it. */
struct task_struct {
	volatile long state;
	unsigned int flags;
	pid_t pid;
	char comm[TASK_COMM_LEN];
	struct bio_list *bio_list;
	/* Mutexes held that some request function also takes (see mutex.h). */
	int khost_io_locks;
	void *khost_private;
};
khost_static_assert(sizeof(struct task_struct) <= KHOST_TASK_STORAGE, "task storage");

#define current ((struct task_struct *)khost_current_task())

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 9, 0)
/* The task's allocations start no I/O, whatever their flags say. */
#define PF_MEMALLOC_NOIO 0x00080000
static inline unsigned int memalloc_noio_save(void)
{
	unsigned int flags = current->flags & PF_MEMALLOC_NOIO;

	current->flags |= PF_MEMALLOC_NOIO;
	return flags;
}
static inline void memalloc_noio_restore(unsigned int flags)
{
	current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | flags;
}
#endif
#define set_current_state(s) (current->state = (s))
#define __set_current_state(s) (current->state = (s))

long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void schedule(void);
int wake_up_process(struct task_struct *t);
static inline int signal_pending(struct task_struct *t)
{
	return t == current && khost_signal_pending();
}
static inline void get_task_struct(struct task_struct *t) { (void)t; }
static inline void put_task_struct(struct task_struct *t) { (void)t; }
#endif
