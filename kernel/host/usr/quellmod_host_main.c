/*
 * quellmod-host: loads the hosted module and serves its command channel
 * (NETLINK_USERSOCK at the test port) until SIGTERM or SIGINT, then unloads
 * it and reports anything left behind.
 *
 *   quellmod-host [--port N] [--key-file PATH] [--verbose]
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

#include "khost/host_api.h"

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
			khost_set_netlink_port((unsigned int)strtoul(argv[++i], NULL, 0));
		} else if (!strcmp(argv[i], "--key-file") && i + 1 < argc) {
			if (read_key_file(argv[++i], key, sizeof(key)) != 0)
				return 2;
		} else if (!strcmp(argv[i], "--verbose")) {
			khost_log_echo(1);
		} else {
			fprintf(stderr, "usage: %s [--port N] [--key-file PATH] [--verbose]\n", argv[0]);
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

	sigwait(&set, &sig);
	rc = khost_module_unload(report, sizeof(report));
	if (rc) {
		fprintf(stderr, "quellmod-host: left behind at unload:\n%s", report);
		return 1;
	}
	printf("quellmod-host: module unloaded cleanly\n");
	return 0;
}
