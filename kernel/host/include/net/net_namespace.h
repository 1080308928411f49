/*
 * Supplies a network namespace object for calls that require one; it carries no real state.
 */
#ifndef _KHOST_NET_NET_NAMESPACE_H
#define _KHOST_NET_NET_NAMESPACE_H
struct net {
	int khost_unused;
};
extern struct net init_net;
#endif
