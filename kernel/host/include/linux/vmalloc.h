/*
 * Declares the vmalloc family; vzalloc returns zeroed memory, and vfree releases either kind.
 */
#ifndef _KHOST_LINUX_VMALLOC_H
#define _KHOST_LINUX_VMALLOC_H
#include <linux/types.h>
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *p);
#endif
