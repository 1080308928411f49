/*
 * Disk and partition layout; part0 stands for the whole disk, so its nr_sects is the capacity in
 * sectors.
 */
#ifndef _KHOST_LINUX_GENHD_H
#define _KHOST_LINUX_GENHD_H
#include <linux/types.h>

struct request_queue;
struct hd_struct {
	sector_t start_sect;
	sector_t nr_sects;
	int partno;
};

struct gendisk {
	int major;
	int first_minor;
	char disk_name[32];
	struct hd_struct part0;
	struct request_queue *queue;
	void *private_data;
	int flags;
};

static inline sector_t get_capacity(struct gendisk *disk) { return disk->part0.nr_sects; }
#endif
