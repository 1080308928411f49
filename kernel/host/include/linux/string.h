/*
 * Declares the string and memory functions kernel code expects, without pulling in the C library's
 * header.
 */
#ifndef _KHOST_LINUX_STRING_H
#define _KHOST_LINUX_STRING_H
#include <linux/types.h>

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
/* Leaves dst without a terminator when src has n or more characters. */
char *strncpy(char *dst, const char *src, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *hay, const char *needle);
/* Terminates dst whenever size is not zero and returns the length of src, so a result of size or
   more means truncation. */
size_t strlcpy(char *dst, const char *src, size_t size);
/* For wiping secrets: unlike a plain memset, the compiler may not drop it as a dead store. */
void memzero_explicit(void *s, size_t n);
#endif
