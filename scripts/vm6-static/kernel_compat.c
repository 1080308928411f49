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
