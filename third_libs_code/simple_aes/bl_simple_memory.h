/*
 * Memory helpers of the AES routines. They are the only part that differs
 * between the user-space build (C heap) and the kernel build (kmalloc).
 */
#ifndef SIMPLE_AES_BL_SIMPLE_MEMORY_H
#define SIMPLE_AES_BL_SIMPLE_MEMORY_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Returns `size` bytes, or NULL on failure. */
uint8_t* BlSimpleMalloc(size_t size);
/* Frees memory from BlSimpleMalloc; NULL is ignored. */
void BlSimpleFreeBuf(uint8_t* mem);
void BlSimpleCopyBuf(uint8_t* target_buf, uint8_t* source_buf, size_t len);
/* Zeroes `len` bytes; the compiler may not drop it, so it also serves to wipe
 * key material right before the memory is released. */
void BlSimpleZeroBuf(uint8_t* mem, size_t len);
void BlSimpleSetBuf(uint8_t* mem, uint8_t fill_byte, size_t len);

#ifdef __cplusplus
}
#endif

#endif
