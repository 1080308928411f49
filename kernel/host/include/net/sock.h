#ifndef _KHOST_NET_SOCK_H
#define _KHOST_NET_SOCK_H
#include <linux/types.h>
#include <linux/net.h>
#include <linux/skbuff.h>
#include <net/net_namespace.h>
/* The host's kernel-side socket: a netlink listener or the other end of a
 * kernel TCP socket. */
struct sock {
	int sk_protocol;
	void *khost_handle;
	void (*sk_data_ready_input)(struct sk_buff *skb);
	long sk_rcvtimeo;
	long sk_sndtimeo;
};
#endif
