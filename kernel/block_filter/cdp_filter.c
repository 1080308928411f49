/*
 * quellmod: monitored devices. Only the command's checks and the opening of
 * the device stand so far; hooking a disk's request function arrives with
 * the block layer of the host.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/err.h>

#include "quellmod.h"

static const char cdp_holder[] = "I belong to quellmod";

int cdp_add_filter(struct monitor_start_msg *msg)
{
	struct block_device *bdev;
	char path[sizeof(msg->path)];

	/* A path cut to its field could name another device. */
	if (strnlen(msg->path, sizeof(msg->path)) >= sizeof(msg->path)) {
		CDP_WARN("device path is not terminated within %zu bytes\n", sizeof(msg->path));
		return CDP_ERROR_OPEN_DEV_FAILED;
	}
	strlcpy(path, msg->path, sizeof(path));

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 38)
	bdev = blkdev_get_by_path(path, FMODE_READ | FMODE_WRITE, (void *)cdp_holder);
#else
	(void)cdp_holder;
	bdev = lookup_bdev(path);
	if (!IS_ERR(bdev)) {
		int err = blkdev_get(bdev, FMODE_READ | FMODE_WRITE);

		if (err)
			bdev = ERR_PTR(err);
	}
#endif
	if (IS_ERR(bdev)) {
		CDP_WARN("open device[%s] failed: %ld\n", path, PTR_ERR(bdev));
		return CDP_ERROR_OPEN_DEV_FAILED;
	}
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	return CDP_ERROR_INIT_FILTER_FAILED;
}

void cdp_remove_all_filter(void)
{
}

int cdp_find_offline_device(char *path, size_t len)
{
	(void)path;
	(void)len;
	return 0;
}
