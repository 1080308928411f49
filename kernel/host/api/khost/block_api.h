/*
 * The host's simulated disks as tests and quellmod-host see them: disks over
 * a backing store, partitions, the path table the kernel's by-path lookups
 * search, bios submitted through the block layer (and so through whatever
 * request function a module installed), and completion control.
 * Plain C; usable from C++.
 */
#ifndef KHOST_BLOCK_API_H
#define KHOST_BLOCK_API_H

#ifdef __cplusplus
extern "C" {
#endif

enum khost_completion_mode {
	KHOST_COMPLETE_INLINE = 0, /* inside the driver's request function */
	KHOST_COMPLETE_THREAD = 1, /* on the completion thread, after a delay */
	KHOST_COMPLETE_HELD = 2,   /* writes kept until released; reads complete inline */
	/* as HELD, and a held write's data reaches the medium only at its
	 * release (a read meanwhile sees the older data) */
	KHOST_COMPLETE_HELD_LATE = 3,
};

enum khost_block_op {
	KHOST_OP_READ = 0,
	KHOST_OP_WRITE = 1,
	KHOST_OP_DISCARD = 2,
	KHOST_OP_WRITE_SAME = 3, /* one segment repeated over the range */
	KHOST_OP_FLUSH = 4,	 /* an empty write that asks for a flush */
};

struct khost_disk;

/* A whole disk named path (for example "/dev/sdq"), of sectors 512-byte
 * sectors, over memory (backing NULL) or over the file or block device
 * backing; sectors 0 with a backing path takes its size. 0 on failure. */
struct khost_disk *khost_disk_create(const char *path, unsigned long long sectors, const char *backing);
/* Takes the disk and its partitions out of the path table and frees them;
 * -16 (busy) while a module holds one of them open. */
int khost_disk_destroy(struct khost_disk *disk);
unsigned long long khost_disk_sectors(struct khost_disk *disk);
/* A partition named path of nr sectors from start. */
int khost_part_add(struct khost_disk *disk, const char *path, unsigned long long start, unsigned long long nr);
/* Grows the disk, medium and capacity, to sectors while it is in use, as
 * an extended logical volume grows (its partitions keep their size). 0 or a
 * negative errno (never shrinks). */
int khost_disk_grow(struct khost_disk *disk, unsigned long long sectors);
/* Grows the partition named path to nr sectors in place, as an online
 * partition resize does; it must stay within its disk. */
int khost_part_grow(const char *path, unsigned long long nr);
/* Marks the disk's queue as going away (the disk left the system). */
void khost_disk_set_dying(struct khost_disk *disk);
/* A disk without a request queue (the by-path lookup finds it). */
int khost_disk_drop_queue(struct khost_disk *disk);

void khost_disk_set_completion(struct khost_disk *disk, int mode, unsigned int delay_us);
/* Completes every held bio, on the calling thread in completion context;
 * gives how many. */
int khost_disk_release_held(struct khost_disk *disk);
/* Completes the n oldest held bios (all when n < 0); gives how many. */
int khost_disk_release_some(struct khost_disk *disk, int n);
/* Completes the n newest held bios, the newest first (all when n < 0): the
 * disk takes writes in flight together in the other order than they came;
 * gives how many. */
int khost_disk_release_newest(struct khost_disk *disk, int n);
int khost_disk_held(struct khost_disk *disk);
/* The nth read (write) from now on fails with -EIO at the disk. */
void khost_disk_fail_io(struct khost_disk *disk, int write, int nth);
/* 1 while the disk's queue runs a request function other than the driver's
 * own (a module hooked it). */
int khost_disk_hooked(struct khost_disk *disk);
/* Counts of the bios the driver saw (all, writes) since creation. */
long long khost_disk_bios(struct khost_disk *disk, int writes_only);

/* The outcome of one submitted bio, filled at its completion. */
struct khost_bio_result {
	int done;      /* 1 once the bio's own completion ran */
	int calls;     /* how often it ran (must end at 1) */
	int error;     /* the error it was given */
	int private_ok; /* its private pointer was the one the submitter set */
};

/* Builds a bio for op over [byte_off, byte_off + len) of the device path with
 * the data at buf, cut into segments of the byte sizes in segs (nsegs of
 * them; 0 segments: pieces of at most a page), and submits it through the
 * block layer. res NULL: waits for the completion and gives its error (or
 * -19 for an unknown path, -22 for a bad request). With res: gives 0 at once
 * and fills res at completion (res and buf must live until then). */
int khost_block_submit(const char *path, int op, unsigned long long byte_off, void *buf, unsigned int len,
		       const unsigned int *segs, int nsegs, struct khost_bio_result *res);
/* Waits (bounded) until res->done; 1 when done. */
int khost_bio_wait(struct khost_bio_result *res, int timeout_ms);

/* Reads the backing store directly, below every request function. */
int khost_disk_peek(struct khost_disk *disk, unsigned long long byte_off, void *buf, unsigned long len);

#ifdef __cplusplus
}
#endif

#endif
