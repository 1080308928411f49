/*
 * IPv4 addresses and byte order. The swaps are unconditional, which suits a little-endian host:
 * htons(80) turns 0x0050 into 0x5000.
 */
#ifndef _KHOST_LINUX_IN_H
#define _KHOST_LINUX_IN_H
#include <khost/builtins.h>
#include <linux/types.h>
#include <linux/socket.h>
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
struct in_addr {
	__be32 s_addr;
};
struct sockaddr_in {
	sa_family_t sin_family;
	__be16 sin_port;
	struct in_addr sin_addr;
	unsigned char __pad[8];
};
#define htons(x) ((__be16)khost_bswap16((u16)(x)))
#define ntohs(x) ((u16)khost_bswap16((u16)(x)))
#define htonl(x) ((__be32)__builtin_bswap32((u32)(x)))
#define ntohl(x) ((u32)__builtin_bswap32((u32)(x)))
#endif
