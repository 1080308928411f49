/*
 * Mapping a page is just taking its page_address, so the unmap calls have nothing to undo.
 */
#ifndef _KHOST_LINUX_HIGHMEM_H
#define _KHOST_LINUX_HIGHMEM_H
#include <linux/mm.h>
static inline void *kmap(struct page *p) { return page_address(p); }
static inline void kunmap(struct page *p) { (void)p; }
static inline void *kmap_atomic(struct page *p) { return page_address(p); }
static inline void kunmap_atomic(void *a) { (void)a; }
#endif
