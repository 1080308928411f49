/*
 * Kernel half of the host: opening block devices by path. The host has no
 * disks yet, so every path is unknown.
 */
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/err.h>
#include <linux/errno.h>

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 38)
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
	(void)path;
	(void)mode;
	(void)holder;
	khost_might_sleep(__FILE__, __LINE__);
	return ERR_PTR(-ENODEV);
}
#else
struct block_device *lookup_bdev(const char *path)
{
	(void)path;
	khost_might_sleep(__FILE__, __LINE__);
	return ERR_PTR(-ENODEV);
}

int blkdev_get(struct block_device *bdev, fmode_t mode)
{
	(void)bdev;
	(void)mode;
	return -ENODEV;
}
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 0, 0)
void blkdev_put(struct block_device *bdev, fmode_t mode)
{
	(void)bdev;
	(void)mode;
}
#else
int blkdev_put(struct block_device *bdev, fmode_t mode)
{
	(void)bdev;
	(void)mode;
	return 0;
}
#endif
