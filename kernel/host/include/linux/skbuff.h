#ifndef _KHOST_LINUX_SKBUFF_H
#define _KHOST_LINUX_SKBUFF_H
#include <linux/types.h>
#include <linux/gfp.h>
struct sock;
struct sk_buff {
	struct sock *sk;
	unsigned int len;
	unsigned int tail;
	unsigned int end;
	unsigned char *head;
	unsigned char *data;
	char cb[48] __attribute__((aligned(8)));
	/* The host's own: capabilities of whoever opened the socket a
	 * received netlink message came from. */
	unsigned long long khost_sender_caps;
};
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
void kfree_skb(struct sk_buff *skb);
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->head + skb->tail; }
static inline int skb_tailroom(const struct sk_buff *skb) { return (int)(skb->end - skb->tail); }
unsigned char *skb_put(struct sk_buff *skb, unsigned int len);
#endif
