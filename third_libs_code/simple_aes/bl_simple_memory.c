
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
    /* A plain memset followed by a barrier that claims to read the memory:
     * the compiler cannot drop the stores as dead, and no C library
     * extension (explicit_bzero, glibc 2.25) is needed. */
    memset(mem, 0, len);
    __asm__ __volatile__("" : : "r"(mem) : "memory");
#endif
}

void BlSimpleSetBuf(uint8_t* mem, uint8_t fill_byte, size_t len)
{
    if (len == 0) {
        return;
    }
    memset(mem, fill_byte, len);
}
