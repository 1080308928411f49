/*
 * Opens block devices as each kernel does: by path in one call from 2.6.38 on, by lookup_bdev and
 * then blkdev_get before.
 */
#ifndef _KHOST_LINUX_FS_H
#define _KHOST_LINUX_FS_H
#include <linux/types.h>
#include <linux/version.h>
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_EXCL ((fmode_t)0x80)
struct block_device;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 38)
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
#else
struct block_device *lookup_bdev(const char *path);
int blkdev_get(struct block_device *bdev, fmode_t mode);
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 0, 0)
void blkdev_put(struct block_device *bdev, fmode_t mode);
#else
/* Gives a result only before 3.0, so code built for both cannot use it. */
int blkdev_put(struct block_device *bdev, fmode_t mode);
#endif
#endif
