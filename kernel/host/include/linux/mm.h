#ifndef _KHOST_LINUX_MM_H
#define _KHOST_LINUX_MM_H
#include <linux/types.h>
#include <khost/boundary.h>
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
/* In the host a page is named by its own page-aligned address, so that the
 * page of any buffer (kmalloc, vmalloc or a caller's) is found the same way. */
struct page;
static inline void *page_address(const struct page *p) { return (void *)p; }
static inline struct page *virt_to_page(const void *addr)
{
	return (struct page *)((unsigned long)addr & PAGE_MASK);
}
static inline struct page *vmalloc_to_page(const void *addr) { return virt_to_page(addr); }
/* Memory from vmalloc, vzalloc or __vmalloc. */
static inline int is_vmalloc_addr(const void *x) { return khost_alloc_kind(x) == 1; }
static inline unsigned long offset_in_page(const void *addr) { return (unsigned long)addr & ~PAGE_MASK; }
#endif
