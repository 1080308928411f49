/*
 * FIPS-197 AES on single 16-byte blocks, byte by byte with the two S-boxes as
 * the only tables. The key size chosen by aes_init holds for every later call
 * until the next aes_init; callers keep one schedule at a time.
 */
#ifndef SIMPLE_AES_AES_H
#define SIMPLE_AES_AES_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses the key size (16, 24 or 32 bytes; any other size is AES-128 on the
 * first 16 bytes of the key) and returns a schedule buffer of the matching
 * size from BlSimpleMalloc, or NULL when it cannot be allocated. */
uint8_t* aes_init(size_t key_size);

/* Size in bytes of the schedule for the key size chosen by the last aes_init. */
size_t aes_schedule_size(void);

/* Expands `key` into the schedule `w` for the key size chosen by aes_init. */
void aes_key_expansion(uint8_t* key, uint8_t* w);

/* Enciphers / deciphers one 16-byte block; `out` may equal `in`. */
void aes_cipher(uint8_t* in, uint8_t* out, uint8_t* w);
void aes_inv_cipher(uint8_t* in, uint8_t* out, uint8_t* w);

#ifdef __cplusplus
}
#endif

#endif
