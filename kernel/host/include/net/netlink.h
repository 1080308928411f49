/*
 * Builds and reads netlink messages in socket buffers: the size helpers add the header and
 * padding, and nlmsg_put reserves room at the tail and fills in the header.
 */
#ifndef _KHOST_NET_NETLINK_H
#define _KHOST_NET_NETLINK_H
#include <linux/netlink.h>
#include <linux/string.h>
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload,
					 int flags)
{
	struct nlmsghdr *nlh;
	int size = nlmsg_msg_size(payload);
	/* The room needed includes padding: a 5-byte payload has size 21 but needs 24 bytes. On a
	   shortage the skb is left untouched and null is returned. */
	if (skb_tailroom(skb) < nlmsg_total_size(payload))
		return (struct nlmsghdr *)0;
	nlh = (struct nlmsghdr *)skb_put(skb, NLMSG_ALIGN(size));
	nlh->nlmsg_type = (u16)type;
	nlh->nlmsg_len = (u32)size;
	nlh->nlmsg_flags = (u16)flags;
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	/* Clears the padding so that stale buffer bytes are not sent along; nlmsg_len does not cover
	   them. */
	if (NLMSG_ALIGN(size) - size)
		memset((unsigned char *)nlh + size, 0, NLMSG_ALIGN(size) - size);
	return nlh;
}
#endif
