#ifndef _KHOST_LINUX_MMZONE_H
#define _KHOST_LINUX_MMZONE_H
/* Allocations of more contiguous pages than this order are the ones the
 * page allocator may fail once memory is fragmented. */
#define PAGE_ALLOC_COSTLY_ORDER 3
#endif
