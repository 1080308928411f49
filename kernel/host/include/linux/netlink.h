/*
 * Gives the netlink message layout, the macros that walk a buffer of messages, and the kernel-side
 * socket calls, in the shape that the selected kernel version has. A received buffer is walked by
 * testing NLMSG_OK, using NLMSG_DATA and stepping with NLMSG_NEXT; the sender's details travel in
 * the buffer's cb area.
 */
#ifndef _KHOST_LINUX_NETLINK_H
#define _KHOST_LINUX_NETLINK_H
#include <linux/types.h>
#include <linux/version.h>
#include <linux/socket.h>
#include <linux/skbuff.h>

#define NETLINK_ROUTE 0
#define NETLINK_USERSOCK 2

struct sockaddr_nl {
	sa_family_t nl_family;
	unsigned short nl_pad;
	u32 nl_pid;
	u32 nl_groups;
};

struct nlmsghdr {
	u32 nlmsg_len;
	u16 nlmsg_type;
	u16 nlmsg_flags;
	u32 nlmsg_seq;
	u32 nlmsg_pid;
};

#define NLMSG_ALIGNTO 4U
/* Rounds up to a multiple of 4, so 21 becomes 24 and 24 stays 24. */
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
/* NLMSG_LENGTH is the value for nlmsg_len and leaves out the padding, while NLMSG_SPACE includes
   it: a 5-byte payload gives 21 and 24. */
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void *)(((char *)(nlh)) + NLMSG_LENGTH(0)))
/* Changes len as well as returning the next header, so len must be a variable. Both arguments are
   evaluated more than once. */
#define NLMSG_NEXT(nlh, len)                                                          \
	((len) -= NLMSG_ALIGN((nlh)->nlmsg_len),                                      \
	 (struct nlmsghdr *)(((char *)(nlh)) + NLMSG_ALIGN((nlh)->nlmsg_len)))
/* The signed comparison comes first because NLMSG_NEXT can take len below zero when the last
   message has no padding: 21 - 24 = -3. The later cast to unsigned would make that look huge. */
#define NLMSG_OK(nlh, len)                                                            \
	((len) >= (int)sizeof(struct nlmsghdr) && (nlh)->nlmsg_len >= sizeof(struct nlmsghdr) && \
	 (nlh)->nlmsg_len <= (unsigned int)(len))
#define NLMSG_PAYLOAD(nlh, len) ((nlh)->nlmsg_len - NLMSG_SPACE((len)))

struct ucred {
	u32 pid;
	u32 uid;
	u32 gid;
};

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
struct scm_creds {
	u32 pid;
	uid_t uid;
	gid_t gid;
};
struct netlink_skb_parms {
	struct scm_creds creds;
	u32 portid;
	u32 dst_group;
	u32 flags;
	struct sock *sk;
};
#else
typedef struct {
	u32 cap[2];
} kernel_cap_t;
struct netlink_skb_parms {
	struct ucred creds;
	u32 pid;
	u32 dst_group;
	kernel_cap_t eff_cap;
	u32 flags;
	struct sock *sk;
};
#endif
/* Overlays the parameters on the skb's 48-byte cb array, so either version of the struct must fit
   in it. */
#define NETLINK_CB(skb) (*(struct netlink_skb_parms *)&((skb)->cb))

static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb)
{
	return (struct nlmsghdr *)skb->data;
}

struct net;
struct mutex;
struct module;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 6, 0)
struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
	struct mutex *cb_mutex;
	void (*bind)(int group);
};
struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg);
#else
struct sock *netlink_kernel_create(struct net *net, int unit, unsigned int groups,
				   void (*input)(struct sk_buff *skb), struct mutex *cb_mutex,
				   struct module *module);
#endif
void netlink_kernel_release(struct sock *sk);
/* The message's sender, as its socket records it, holds the capability (and
 * so does the task running the receive). */
bool netlink_capable(const struct sk_buff *skb, int cap);
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
#endif
