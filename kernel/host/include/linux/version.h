#ifndef _KHOST_LINUX_VERSION_H
#define _KHOST_LINUX_VERSION_H
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define RHEL_RELEASE_VERSION(a, b) (((a) << 8) + (b))
/* The releases the module is built for: RHEL 6.8 (2.6.32-642) and RHEL 7.9
 * (3.10.0-1160), whose headers the host follows. */
#if defined(KHOST_RHEL6)
#define LINUX_VERSION_CODE KERNEL_VERSION(2, 6, 32)
#define RHEL_MAJOR 6
#define RHEL_MINOR 8
#else
#define LINUX_VERSION_CODE KERNEL_VERSION(3, 10, 0)
#define RHEL_MAJOR 7
#define RHEL_MINOR 9
#endif
#define RHEL_RELEASE_CODE RHEL_RELEASE_VERSION(RHEL_MAJOR, RHEL_MINOR)
#endif
