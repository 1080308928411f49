/*
 * quellmod-host: loads the hosted module and serves its command channel
 * (NETLINK_USERSOCK at the test port, or at the --port given, which a test
 * run sets to its own) until SIGTERM or SIGINT, then unloads it and reports
 * anything left behind.
 *
 *   quellmod-host [--port N] [--key-file PATH] [--verbose]
 *                 [--disk PATH]...
 *                 [--workload random:PATH:COUNT[:SEED[:PAUSE_US[:OFFSET:LENGTH]]]]
 *                 [--workload script:PATH:FILE]
 *
 * --disk makes the device PATH (a block device or a file) a disk of the
 * hosted block layer under the same name, backed by that device, so a
 * MONITOR_START of PATH hooks it. A workload writes to such a disk through
 * the hosted block layer once the module has hooked it: COUNT random writes
 * (1 to 64 sectors at sector offsets; with OFFSET:LENGTH, bytes in whole
 * sectors, only inside that range, so a caller can keep them off a file
 * system's own structures), or the lines "OFFSET LENGTH BYTE" of FILE
 * (bytes; '#' starts a comment). Each workload prints one line when it is
 * done.
 *
 * The AES key text is read from a file that only its owner may read; it is
 * never taken from the command line, where every user could see it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include "khost/block_api.h"
#include "khost/host_api.h"

#define MAX_DISKS 8
#define MAX_WORKLOADS 8

static struct khost_disk *disks[MAX_DISKS];
static char disk_paths[MAX_DISKS][128];
static int ndisks;

struct workload {
	char kind[8];
	char path[128];
	char file[256];
	unsigned long count;
	unsigned int seed;
	unsigned long pause_us;
	/* Random writes land in sectors [first, first + span). */
	unsigned long long first;
	unsigned long long span;
	struct khost_disk *disk;
	pthread_t th;
	int stop;
	int started;
};
static struct workload workloads[MAX_WORKLOADS];
static int nworkloads;

static int add_disk(const char *path)
{
	if (ndisks == MAX_DISKS || strlen(path) >= sizeof(disk_paths[0])) {
		fprintf(stderr, "quellmod-host: too many disks or path too long: %s\n", path);
		return -1;
	}
	disks[ndisks] = khost_disk_create(path, 0, path);
	if (!disks[ndisks]) {
		fprintf(stderr, "quellmod-host: cannot make a disk of %s: %s\n", path, strerror(errno));
		return -1;
	}
	snprintf(disk_paths[ndisks], sizeof(disk_paths[0]), "%s", path);
	ndisks++;
	return 0;
}

static struct khost_disk *disk_of(const char *path)
{
	int i;

	for (i = 0; i < ndisks; i++)
		if (!strcmp(disk_paths[i], path))
			return disks[i];
	return NULL;
}

/* A whole number, all of the text (strtoull alone takes "12x" and "-1"). */
static int parse_bytes(const char *text, unsigned long long *out)
{
	char *end;

	if (!text || !*text || *text == '-' || *text == '+')
		return -1;
	errno = 0;
	*out = strtoull(text, &end, 0);
	return errno || *end ? -1 : 0;
}

/* random:PATH:COUNT[:SEED[:PAUSE_US[:OFFSET:LENGTH]]] or script:PATH:FILE */
static int parse_workload(const char *desc)
{
	struct workload *w;
	char buf[512], *save = NULL, *tok;
	const char *range_off = NULL, *range_len = NULL;

	if (nworkloads == MAX_WORKLOADS || strlen(desc) >= sizeof(buf))
		return -1;
	w = &workloads[nworkloads];
	memset(w, 0, sizeof(*w));
	snprintf(buf, sizeof(buf), "%s", desc);
	tok = strtok_r(buf, ":", &save);
	if (!tok || (strcmp(tok, "random") && strcmp(tok, "script")))
		return -1;
	snprintf(w->kind, sizeof(w->kind), "%s", tok);
	tok = strtok_r(NULL, ":", &save);
	if (!tok || strlen(tok) >= sizeof(w->path))
		return -1;
	snprintf(w->path, sizeof(w->path), "%s", tok);
	tok = strtok_r(NULL, ":", &save);
	if (!tok)
		return -1;
	if (!strcmp(w->kind, "script")) {
		if (strlen(tok) >= sizeof(w->file))
			return -1;
		snprintf(w->file, sizeof(w->file), "%s", tok);
	} else {
		w->count = strtoul(tok, NULL, 0);
		tok = strtok_r(NULL, ":", &save);
		w->seed = tok ? (unsigned int)strtoul(tok, NULL, 0) : 1;
		tok = tok ? strtok_r(NULL, ":", &save) : NULL;
		w->pause_us = tok ? strtoul(tok, NULL, 0) : 1000;
		range_off = tok ? strtok_r(NULL, ":", &save) : NULL;
		range_len = range_off ? strtok_r(NULL, ":", &save) : NULL;
		if ((range_off && !range_len) || (range_len && strtok_r(NULL, ":", &save)))
			return -1;
	}
	w->disk = disk_of(w->path);
	if (!w->disk) {
		fprintf(stderr, "quellmod-host: workload on %s, which is no --disk (give --disk first)\n", w->path);
		return -1;
	}
	w->span = khost_disk_sectors(w->disk);
	if (range_off) {
		unsigned long long off, len, disk_bytes = w->span * 512;

		if (parse_bytes(range_off, &off) || parse_bytes(range_len, &len) || off % 512 || len % 512 ||
		    !len || off > disk_bytes || len > disk_bytes - off) {
			fprintf(stderr,
				"quellmod-host: the range %s:%s is not whole sectors inside %s (%llu bytes)\n",
				range_off, range_len, w->path, disk_bytes);
			return -1;
		}
		w->first = off / 512;
		w->span = len / 512;
	}
	nworkloads++;
	return 0;
}

static int write_range(const char *path, unsigned long long off, unsigned int len, unsigned char *buf)
{
	return khost_block_submit(path, KHOST_OP_WRITE, off, buf, len, NULL, 0, NULL);
}

static void *workload_main(void *p)
{
	struct workload *w = p;
	unsigned long long sectors = w->span;
	unsigned long done = 0, failed = 0;
	unsigned char *buf = malloc(64 * 512);

	if (!buf)
		return NULL;
	/* Writes count only once the module sees them. */
	while (!__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE) && !khost_disk_hooked(w->disk))
		usleep(10000);
	if (!strcmp(w->kind, "random")) {
		unsigned int seed = w->seed;

		for (; !__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE) && done < w->count; done++) {
			unsigned int n = 1 + (unsigned int)(rand_r(&seed) % 64), i;
			unsigned long long off;

			if (n > sectors)
				n = (unsigned int)sectors;
			off = w->first +
			      ((unsigned long long)rand_r(&seed) * 65536ULL + (unsigned long long)rand_r(&seed)) %
				      (sectors - n + 1);
			for (i = 0; i < n * 512; i++)
				buf[i] = (unsigned char)rand_r(&seed);
			if (write_range(w->path, off * 512, n * 512, buf) != 0)
				failed++;
			if (w->pause_us)
				usleep((useconds_t)w->pause_us);
		}
	} else {
		FILE *f = fopen(w->file, "r");
		char line[256];

		while (f && !__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE) && fgets(line, sizeof(line), f)) {
			unsigned long long off, len;
			unsigned int byte;
			unsigned char *big;

			if (line[0] == '#' || sscanf(line, "%lli %lli %i", &off, &len, &byte) != 3)
				continue;
			big = len && len <= (64ULL << 20) ? malloc(len) : NULL;
			if (!big) {
				failed++;
				continue;
			}
			memset(big, (int)byte, len);
			if (write_range(w->path, off, (unsigned int)len, big) != 0)
				failed++;
			free(big);
			done++;
		}
		if (!f)
			fprintf(stderr, "quellmod-host: cannot read workload script %s\n", w->file);
		else
			fclose(f);
	}
	free(buf);
	printf("quellmod-host: workload on %s done: %lu writes, %lu failed\n", w->path, done, failed);
	fflush(stdout);
	return NULL;
}

/* A netlink port in decimal or 0x-hexadecimal; 0 lets the kernel pick one. */
static int parse_port(const char *text, unsigned int *port)
{
	unsigned long long v;
	char *end;

	errno = 0;
	v = strtoull(text, &end, 0);
	if (errno || end == text || *end || text[0] == '-' || v > 0xFFFFFFFFull) {
		fprintf(stderr, "quellmod-host: bad port %s\n", text);
		return -1;
	}
	*port = (unsigned int)v;
	return 0;
}

static int read_key_file(const char *path, char *key, size_t len)
{
	struct stat st;
	ssize_t n;
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);

	if (fd < 0) {
		fprintf(stderr, "quellmod-host: cannot open key file %s: %s\n", path, strerror(errno));
		return -1;
	}
	if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) || st.st_uid != geteuid()) {
		fprintf(stderr, "quellmod-host: key file %s must be a regular file of ours readable by us only\n",
			path);
		close(fd);
		return -1;
	}
	n = read(fd, key, len - 1);
	close(fd);
	if (n < 0)
		return -1;
	key[n] = '\0';
	while (n > 0 && (key[n - 1] == '\n' || key[n - 1] == '\r'))
		key[--n] = '\0';
	return 0;
}

int main(int argc, char **argv)
{
	char key[128] = "";
	char params[160];
	char report[4096];
	sigset_t set;
	int sig, rc, i;

	for (i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--port") && i + 1 < argc) {
			unsigned int port;

			if (parse_port(argv[++i], &port) != 0)
				return 2;
			khost_set_netlink_port(port);
		} else if (!strcmp(argv[i], "--key-file") && i + 1 < argc) {
			if (read_key_file(argv[++i], key, sizeof(key)) != 0)
				return 2;
		} else if (!strcmp(argv[i], "--verbose")) {
			khost_log_echo(1);
		} else if (!strcmp(argv[i], "--disk") && i + 1 < argc) {
			if (add_disk(argv[++i]) != 0)
				return 2;
		} else if (!strcmp(argv[i], "--workload") && i + 1 < argc) {
			if (parse_workload(argv[++i]) != 0) {
				fprintf(stderr, "quellmod-host: bad workload %s\n", argv[i]);
				return 2;
			}
		} else {
			fprintf(stderr,
				"usage: %s [--port N] [--key-file PATH] [--verbose] [--disk PATH]...\n"
				"       [--workload random:PATH:COUNT[:SEED[:PAUSE_US[:OFFSET:LENGTH]]]]\n"
				"       [--workload script:PATH:FILE]\n",
				argv[0]);
			return 2;
		}
	}

	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	pthread_sigmask(SIG_BLOCK, &set, NULL);
	signal(SIGPIPE, SIG_IGN);

	if (key[0])
		snprintf(params, sizeof(params), "aes_key=%s", key);
	else
		params[0] = '\0';
	explicit_bzero(key, sizeof(key));
	rc = khost_module_load(params[0] ? params : NULL);
	explicit_bzero(params, sizeof(params));
	if (rc != 0) {
		fprintf(stderr, "quellmod-host: module load failed: %d\n", rc);
		khost_leftovers(report, sizeof(report));
		fputs(report, stderr);
		return 1;
	}
	printf("quellmod-host: module loaded, commands on netlink port %u\n", khost_netlink_bound_port());
	fflush(stdout);

	for (i = 0; i < nworkloads; i++)
		workloads[i].started = pthread_create(&workloads[i].th, NULL, workload_main, &workloads[i]) == 0;

	sigwait(&set, &sig);
	for (i = 0; i < nworkloads; i++) {
		__atomic_store_n(&workloads[i].stop, 1, __ATOMIC_RELEASE);
		if (workloads[i].started)
			pthread_join(workloads[i].th, NULL);
	}
	rc = khost_module_unload(report, sizeof(report));
	for (i = 0; i < ndisks; i++)
		khost_disk_destroy(disks[i]);
	if (rc) {
		fprintf(stderr, "quellmod-host: left behind at unload:\n%s", report);
		return 1;
	}
	printf("quellmod-host: module unloaded cleanly\n");
	return 0;
}
