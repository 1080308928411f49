/*
 * Defines the kernel's basic types from the compiler's predefined ones, so the widths are right
 * without any C library header. The address-space and byte-order annotations expand to nothing.
 */
#ifndef _KHOST_LINUX_TYPES_H
#define _KHOST_LINUX_TYPES_H

typedef __UINT8_TYPE__ u8;
typedef __UINT16_TYPE__ u16;
typedef __UINT32_TYPE__ u32;
typedef __UINT64_TYPE__ u64;
typedef __INT8_TYPE__ s8;
typedef __INT16_TYPE__ s16;
typedef __INT32_TYPE__ s32;
typedef __INT64_TYPE__ s64;
typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s32 __s32;
typedef s64 __s64;
/* Big-endian values are plain integers here, so the compiler does not catch a missing byte swap. */
typedef u16 __be16;
typedef u32 __be32;
typedef u8 uint8_t;
typedef u16 uint16_t;
typedef u32 uint32_t;
typedef u64 uint64_t;
typedef s32 int32_t;
typedef s64 int64_t;
typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ssize_t;
typedef __UINTPTR_TYPE__ uintptr_t;
typedef long long loff_t;
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
/* 64 bits wide, so a sector number can be shifted left by 9 to a byte offset without being cut to
   32 bits. */
typedef u64 sector_t;
typedef unsigned short umode_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned short sa_family_t;
typedef _Bool bool;
#define true 1
#define false 0
#ifndef NULL
#define NULL ((void *)0)
#endif
#define __user
#define __iomem
#define __force
#define __bitwise

struct list_head {
	struct list_head *next, *prev;
};

/* The struct wrapper keeps plain arithmetic on the counter from compiling by accident. */
typedef struct {
	int counter;
} atomic_t;

typedef struct {
	long long counter;
} atomic64_t;

#endif
