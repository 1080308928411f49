/*
 * Models the request queue that a block device reaches through its disk, with a make_request_fn
 * whose return type is void from 3.2 on and int before.
 */
#ifndef _KHOST_LINUX_BLKDEV_H
#define _KHOST_LINUX_BLKDEV_H
#include <khost/builtins.h>
#include <linux/types.h>
#include <linux/version.h>
#include <linux/blk_types.h>
#include <linux/bio.h>
#include <linux/genhd.h>
#include <linux/fs.h>

struct request_queue;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 2, 0)
typedef void(make_request_fn)(struct request_queue *q, struct bio *bio);
#else
typedef int(make_request_fn)(struct request_queue *q, struct bio *bio);
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 8, 0)
/* Only one of the two names exists per kernel version, though both are bit 5. */
#define QUEUE_FLAG_DYING 5
#else
#define QUEUE_FLAG_DEAD 5
#endif

struct request_queue {
	make_request_fn *make_request_fn;
	unsigned long queue_flags;
	void *queuedata;
};

static inline int test_bit(int nr, const volatile unsigned long *addr)
{
	/* Loads just the word at addr, so nr must be below the bit width of a long. */
	return (int)((khost_load(addr, __ATOMIC_ACQUIRE) >> nr) & 1UL);
}

static inline struct request_queue *bdev_get_queue(struct block_device *bdev)
{
	return bdev->bd_disk->queue;
}

void generic_make_request(struct bio *bio);
void submit_bio(int rw, struct bio *bio);
#endif
