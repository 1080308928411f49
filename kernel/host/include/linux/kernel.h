/*
 * Collects the general kernel helpers: size and rounding arithmetic, typed min and max,
 * assertions, and the text formatting and parsing calls. BUG and BUG_ON go to khost_bug with the
 * file and line, while WARN_ON only prints and lets the caller go on.
 */
#ifndef _KHOST_LINUX_KERNEL_H
#define _KHOST_LINUX_KERNEL_H
#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/stddef.h>
#include <linux/printk.h>
#include <linux/err.h>
#include <stdarg.h>
#include <khost/boundary.h>

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
/* Each argument is evaluated once. Comparing the two addresses makes the compiler complain when
   the types differ; min_t converts both to t instead, so a negative value under an unsigned t
   turns large. */
#define min(x, y) ({ __typeof__(x) _a = (x); __typeof__(y) _b = (y); (void)(&_a == &_b); _a < _b ? _a : _b; })
#define max(x, y) ({ __typeof__(x) _a = (x); __typeof__(y) _b = (y); (void)(&_a == &_b); _a > _b ? _a : _b; })
#define min_t(t, x, y) ({ t _a = (x); t _b = (y); _a < _b ? _a : _b; })
#define max_t(t, x, y) ({ t _a = (x); t _b = (y); _a > _b ? _a : _b; })
/* a must be a power of two, since a - 1 serves as the mask: ALIGN(5, 8) is 12 & ~7, that is 8. */
#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
/* DIV_ROUND_UP(10, 4) is 13 / 4, that is 3; n + d - 1 must not overflow. */
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define INT_MAX ((int)(~0U >> 1))
#define UINT_MAX (~0U)
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define ULLONG_MAX (~0ULL)
/* As the kernels have it: an expression, so only inside a function. */
#define BUILD_BUG_ON(c) ((void)sizeof(char[1 - 2 * !!(c)]))

#define BUG() khost_bug(__FILE__, __LINE__, "BUG")
#define BUG_ON(c) do { if (unlikely(c)) khost_bug(__FILE__, __LINE__, #c); } while (0)
/* Yields the condition as 0 or 1, so it can stand inside an if. */
#define WARN_ON(c) ({ int _w = !!(c); if (unlikely(_w)) printk(KERN_WARNING "WARNING at %s:%d: %s\n", __FILE__, __LINE__, #c); _w; })

int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoint(const char *s, unsigned int base, int *res);

#define might_sleep() khost_might_sleep(__FILE__, __LINE__)
void khost_cond_resched(void);
#define cond_resched() khost_cond_resched()
#endif
