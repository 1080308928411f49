/*
 * Defines the socket address, message header and constants shared by the socket and netlink
 * headers. The numbers are those of the Linux socket interface, so they must not be renumbered.
 */
#ifndef _KHOST_LINUX_SOCKET_H
#define _KHOST_LINUX_SOCKET_H
#include <linux/types.h>
#include <linux/uio.h>

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};

struct msghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;
	size_t msg_iovlen;
	void *msg_control;
	size_t msg_controllen;
	unsigned int msg_flags;
};

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_NETLINK 16
#define PF_INET AF_INET
#define PF_NETLINK AF_NETLINK

#define SOL_SOCKET 1
#define SO_RCVTIMEO 20
#define SO_SNDTIMEO 21

#define MSG_OOB 1
#define MSG_PEEK 2
#define MSG_DONTWAIT 0x40
#define MSG_WAITALL 0x100
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#endif
