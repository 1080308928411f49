/*
 * Circular doubly linked lists whose links are embedded in the entries. A head points at itself
 * when empty, so adding and removing need no null checks, but a head must be initialised before
 * its first use. The entry macros get from a link back to the structure around it. No locking is
 * done here, so callers must serialise access themselves.
 */
#ifndef _KHOST_LINUX_LIST_H
#define _KHOST_LINUX_LIST_H
#include <linux/types.h>
#include <linux/stddef.h>
#include <linux/kernel.h>

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *l)
{
	l->next = l;
	l->prev = l;
}
static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}
/* Adding after the head gives last in, first out; list_add_tail adds before it and gives first in,
   first out. */
static inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }
static inline void list_del(struct list_head *e)
{
	e->next->prev = e->prev;
	e->prev->next = e->next;
	/* Poisoned as the kernel does, so a use after removal faults. */
	e->next = (struct list_head *)0x100;
	e->prev = (struct list_head *)0x200;
}
static inline void list_del_init(struct list_head *e)
{
	e->next->prev = e->prev;
	e->prev->next = e->next;
	/* Leaves e linked to itself, so list_empty(e) is true and deleting it again does no harm. */
	INIT_LIST_HEAD(e);
}
static inline int list_empty(const struct list_head *h) { return h->next == h; }
/* Moves every entry of list to the tail of head; list is left empty. */
static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	struct list_head *first = list->next, *last = list->prev, *at = head->prev;

	/* Needed because an empty list's first and last are the list head itself, which would
	   otherwise be linked into head. */
	if (list_empty(list))
		return;
	first->prev = at;
	at->next = first;
	last->next = head;
	head->prev = last;
	INIT_LIST_HEAD(list);
}
#define list_entry(ptr, type, member) container_of(ptr, type, member)
/* The list must not be empty, or the result is computed from the head and is no real entry. */
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
/* n is read before the body runs, so the body may remove pos, but not n. */
#define list_for_each_safe(pos, n, head) for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
/* When the loop runs to its end, pos is derived from the head and must not be used as an entry. */
#define list_for_each_entry(pos, head, member)                                          \
	for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                                  \
	for (pos = list_entry((head)->next, __typeof__(*pos), member),                    \
	    n = list_entry(pos->member.next, __typeof__(*pos), member);                   \
	     &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))
#endif
