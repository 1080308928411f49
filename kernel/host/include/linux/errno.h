/*
 * Linux error numbers as positive values, which kernel functions return negated. EWOULDBLOCK
 * equals EAGAIN, so one switch cannot list both, and ERESTARTSYS is a kernel-internal code that
 * user space should not see.
 */
#ifndef _KHOST_LINUX_ERRNO_H
#define _KHOST_LINUX_ERRNO_H
#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define EBADF 9
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENOSPC 28
#define EPIPE 32
#define ERANGE 34
#define ENOTSOCK 88
#define EMSGSIZE 90
#define EADDRINUSE 98
#define ENETUNREACH 101
#define ECONNABORTED 103
#define ECONNRESET 104
#define ENOTCONN 107
#define ESHUTDOWN 108
#define ETIMEDOUT 110
#define ECONNREFUSED 111
#define EINPROGRESS 115
#define ERESTARTSYS 512
#define EWOULDBLOCK EAGAIN
#endif
