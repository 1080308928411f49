/*
 * Declares the in-kernel socket calls and the small struct socket they work on, which pairs the
 * kernel-side sock with the host's descriptor khost_fd. A socket is obtained through
 * sock_create_kern's res argument and is given back with sock_release.
 */
#ifndef _KHOST_LINUX_NET_H
#define _KHOST_LINUX_NET_H
#include <linux/types.h>
#include <linux/socket.h>
#include <linux/uio.h>

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3

enum sock_shutdown_cmd {
	SHUT_RD = 0,
	SHUT_WR = 1,
	SHUT_RDWR = 2,
};

struct sock;
struct socket {
	short type;
	struct sock *sk;
	int khost_fd;
};

int sock_create_kern(int family, int type, int proto, struct socket **res);
void sock_release(struct socket *sock);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
/* The data is described by vec, an array of num entries, and len is the total number of bytes
   across them. */
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len,
		   int flags);
int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int kernel_sock_shutdown(struct socket *sock, enum sock_shutdown_cmd how);
#endif
