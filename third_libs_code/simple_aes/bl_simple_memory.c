#ifndef __KERNEL__
/* explicit_bzero is a glibc extension hidden in strict C99 mode. */
#define _DEFAULT_SOURCE 1
#endif

#include "bl_simple_memory.h"

#ifdef __KERNEL__
#include <linux/slab.h>
#include <linux/string.h>
#else
#include <stdlib.h>
#include <string.h>
#endif

uint8_t* BlSimpleMalloc(size_t size)
{
#ifdef __KERNEL__
    return (uint8_t*)kmalloc(size, GFP_KERNEL);
#else
    /* malloc(0) may return a unique pointer; nobody asks for zero bytes. */
    if (size == 0) {
        return NULL;
    }
    return (uint8_t*)malloc(size);
#endif
}

void BlSimpleFreeBuf(uint8_t* mem)
{
#ifdef __KERNEL__
    kfree(mem);
#else
    free(mem);
#endif
}

void BlSimpleCopyBuf(uint8_t* target_buf, uint8_t* source_buf, size_t len)
{
    if (len == 0 || target_buf == source_buf) {
        return;
    }
    memmove(target_buf, source_buf, len);
}

void BlSimpleZeroBuf(uint8_t* mem, size_t len)
{
    if (len == 0) {
        return;
    }
#ifdef __KERNEL__
    memzero_explicit(mem, len);
#else
    explicit_bzero(mem, len);
#endif
}

void BlSimpleSetBuf(uint8_t* mem, uint8_t fill_byte, size_t len)
{
    if (len == 0) {
        return;
    }
    memset(mem, fill_byte, len);
}
