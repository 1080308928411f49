/*
 * Defines the two buffer descriptors, iovec for user memory and kvec for kernel memory, with
 * matching layouts.
 */
#ifndef _KHOST_LINUX_UIO_H
#define _KHOST_LINUX_UIO_H
#include <linux/types.h>
struct iovec {
	void __user *iov_base;
	size_t iov_len;
};
struct kvec {
	void *iov_base;
	size_t iov_len;
};
#endif
