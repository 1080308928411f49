/*
 * quellmod: the differences between the kernels the module is built for
 * (RHEL 7's 3.10 and RHEL 6's 2.6.32) and between their compilers (gcc 4.8
 * and gcc 4.4), in one place. The rest of the module uses only what both
 * kernels declare, and the names below.
 *
 * Each choice is made by what the kernel's own headers declare where that
 * can be tested, else by the release: RHEL backports newer interfaces into
 * its kernels, so the upstream version number alone can pick the wrong form.
 */
#ifndef QUELLMOD_COMPAT_H
#define QUELLMOD_COMPAT_H

#include <linux/version.h>
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/compiler.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 37)
#include <linux/atomic.h>
#else
#include <asm/atomic.h>
#endif
#include <linux/blk_types.h>
#include <linux/bio.h>
#include <linux/dm-io.h>

#ifndef RHEL_RELEASE_VERSION
#define RHEL_RELEASE_VERSION(a, b) (((a) << 8) + (b))
#endif

/*
 * Ordered access to one word shared without a lock. 3.10 has
 * smp_load_acquire/smp_store_release (macros); 2.6.32 has neither, and gcc
 * 4.4 has no __atomic builtins: there a READ_ONCE/WRITE_ONCE (which RHEL 6.8
 * backported) with a full barrier on the side that needs it orders the same.
 */
#ifdef smp_load_acquire
#define cdp_load_acquire(p) smp_load_acquire(p)
#define cdp_store_release(p, v) smp_store_release(p, v)
#else
#define cdp_load_acquire(p)                               \
	({                                                \
		__typeof__(*(p)) ___cdp_v = READ_ONCE(*(p)); \
		smp_mb();                                 \
		___cdp_v;                                 \
	})
#define cdp_store_release(p, v)          \
	do {                             \
		smp_mb();                \
		WRITE_ONCE(*(p), (v));   \
	} while (0)
#endif

/*
 * dm_io_client_create: upstream took a page count until 2.6.39 and nothing
 * since; RHEL 6.8 already has the newer form (backported), so the release
 * decides there. Earlier RHEL 6 minors are not built for.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 39) || \
	(defined(RHEL_RELEASE_CODE) && RHEL_RELEASE_CODE >= RHEL_RELEASE_VERSION(6, 8))
#define cdp_dm_io_client_create() dm_io_client_create()
#else
#define cdp_dm_io_client_create() dm_io_client_create(1)
#endif

/*
 * The kind of a bio. From 2.6.36 on a bio's bi_rw carries the request flags
 * (REQ_WRITE, REQ_DISCARD, and REQ_WRITE_SAME from 3.7). 2.6.32's bio has
 * flag bits of its own (enum bio_rw_flags): a write has BIO_RW (what
 * bio_data_dir reads), a discard BIO_RW_DISCARD and BIO_RW. RHEL 6 defines
 * REQ_DISCARD too, but as a request's flag: on a bio its bit is
 * BIO_RW_AHEAD, read-ahead.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
#ifdef REQ_WRITE_SAME
#define CDP_REQ_WHOLE_RANGE (REQ_DISCARD | REQ_WRITE_SAME)
#else
#define CDP_REQ_WHOLE_RANGE REQ_DISCARD
#endif
#define cdp_bio_is_write(bio) (((bio)->bi_rw & (REQ_WRITE | CDP_REQ_WHOLE_RANGE)) != 0)
/* The range of a discard or a write-same is read back, never copied. */
#define cdp_bio_whole_range(bio) (((bio)->bi_rw & CDP_REQ_WHOLE_RANGE) != 0)
#else
#define cdp_bio_is_write(bio) (bio_data_dir(bio) == WRITE)
#define cdp_bio_whole_range(bio) (((bio)->bi_rw & (1UL << BIO_RW_DISCARD)) != 0)
#endif

/*
 * A scope in which every allocation of the task behaves as GFP_NOIO, even
 * where the allocator picks its own flags (vmalloc's page tables):
 * memalloc_noio_save/restore, in linux/sched.h from 3.9 on (RHEL 7.9 has
 * them). 2.6.32 has no such scope: there nothing that allocates with flags
 * of its own may run where I/O must not start.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 9, 0)
#include <linux/sched.h>
#define cdp_memalloc_noio_save() memalloc_noio_save()
#define cdp_memalloc_noio_restore(flags) memalloc_noio_restore(flags)
#else
#define cdp_memalloc_noio_save() 0U
#define cdp_memalloc_noio_restore(flags) ((void)(flags))
#endif

/*
 * Netlink: whether a message's sender holds a capability, judged by the
 * credentials the message carries (netlink_capable, which RHEL 6 has from
 * 6.6 on; before that the sender's effective capabilities ride in the
 * message), and the sender's port (portid from 3.7, pid before).
 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 0, 0) && \
	(!defined(RHEL_RELEASE_CODE) || RHEL_RELEASE_CODE < RHEL_RELEASE_VERSION(6, 6))
#define cdp_netlink_capable(skb, cap) (cap_raised(NETLINK_CB(skb).eff_cap, (cap)) != 0)
#else
#define cdp_netlink_capable(skb, cap) netlink_capable((skb), (cap))
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
#define cdp_netlink_portid(skb) (NETLINK_CB(skb).portid)
#else
#define cdp_netlink_portid(skb) (NETLINK_CB(skb).pid)
#endif

#endif
