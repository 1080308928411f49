#ifndef _KHOST_LINUX_VMALLOC_H
#define _KHOST_LINUX_VMALLOC_H
#include <linux/types.h>
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
#include <linux/gfp.h>
typedef struct {
	unsigned long pgprot;
} pgprot_t;
#define PAGE_KERNEL ((pgprot_t){ 0 })
void *__vmalloc(unsigned long size, gfp_t gfp, pgprot_t prot);
void vfree(const void *p);
#endif
