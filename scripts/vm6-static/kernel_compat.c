/* Linked into the statically linked programs of the RHEL 6 guest test, in
 * place of the C library's fstat. This C library (glibc 2.36) implements
 * fstat as fstatat(fd, "", AT_EMPTY_PATH), which kernels before 2.6.39 refuse
 * with EINVAL, and it calls it inside too (opendir, stdio): every directory
 * listing would fail there. The fstat system call answers on every kernel,
 * and on x86_64 the kernel's struct stat is the C library's. These are all
 * the names the library's own fstat object defines, so that object is never
 * linked (the link names __fstat64 as undefined first, -Wl,-u,__fstat64, so
 * this object is taken before the C library is searched). */
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <unistd.h>

/* The stat buffer stays opaque: <sys/stat.h> would declare these names with
 * its own types. */
int __fstat64(int fd, void *st);

int __fstat64(int fd, void *st)
{
	return (int)syscall(SYS_fstat, fd, st);
}

int __fstat(int fd, void *st) __attribute__((alias("__fstat64")));
int fstat(int fd, void *st) __attribute__((alias("__fstat64")));
int fstat64(int fd, void *st) __attribute__((alias("__fstat64")));

/* getrlimit and setrlimit: this C library calls prlimit64 only, which came
 * with 2.6.36; before it, the older calls answer (same struct rlimit on
 * x86_64). Again every name of the library's own objects. */
#include <errno.h>

int __getrlimit(int resource, void *rlim);
int __setrlimit(int resource, const void *rlim);

int __getrlimit(int resource, void *rlim)
{
	long r = syscall(SYS_prlimit64, 0, resource, (void *)0, rlim);
	if (r < 0 && errno == ENOSYS)
		r = syscall(SYS_getrlimit, resource, rlim);
	return (int)r;
}

int __GI___getrlimit(int resource, void *rlim) __attribute__((alias("__getrlimit")));
int __GI_getrlimit(int resource, void *rlim) __attribute__((alias("__getrlimit")));
int __getrlimit64(int resource, void *rlim) __attribute__((alias("__getrlimit")));
int getrlimit(int resource, void *rlim) __attribute__((alias("__getrlimit")));
int getrlimit64(int resource, void *rlim) __attribute__((alias("__getrlimit")));

int __setrlimit(int resource, const void *rlim)
{
	long r = syscall(SYS_prlimit64, 0, resource, rlim, (void *)0);
	if (r < 0 && errno == ENOSYS)
		r = syscall(SYS_setrlimit, resource, rlim);
	return (int)r;
}

int __setrlimit64(int resource, const void *rlim) __attribute__((alias("__setrlimit")));
int setrlimit(int resource, const void *rlim) __attribute__((alias("__setrlimit")));
int setrlimit64(int resource, const void *rlim) __attribute__((alias("__setrlimit")));
