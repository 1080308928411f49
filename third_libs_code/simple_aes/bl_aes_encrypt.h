/*
 * One process-wide AES key schedule and the block front ends built on it:
 * every 16-byte block is ciphered on its own (no chaining, no IV).
 *
 * The schedule is written by the first initialisation and only read after
 * that; there is no lock, so initialise before other threads cipher and never
 * release it while they do.
 *
 * The ciphering routines return the number of bytes processed; 0 means failure
 * (also for an empty input, and when no schedule exists yet).
 */
#ifndef SIMPLE_AES_BL_AES_ENCRYPT_H
#define SIMPLE_AES_BL_AES_ENCRYPT_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the default key text: exactly 32 lowercase hexadecimal characters
 * (`len` must be 32; no terminator needed). Its 32 character codes are the
 * AES-256 key; the text is not decoded from hexadecimal. Returns 0, or -1 and
 * leaves the previous text in place when the text has another form. */
int BlAesSetDefaultKeyText(const char* text, size_t len);

/* Installs the schedule for `key` unless one exists (the first one wins until
 * BlAesUnInit). Sizes 16, 24 and 32 select AES-128/192/256; any other size is
 * AES-128 on the first 16 bytes. On an allocation failure nothing is
 * installed and the next call tries again. */
void BlAesInit(uint8_t* key, size_t key_size);

/* BlAesInit with the default key text as an AES-256 key. Without a default
 * key text it installs nothing, and ciphering then fails. */
void BlAesDefaultInit(void);

/* Wipes and frees the schedule and wipes the default key text. */
void BlAesUnInit(void);

/* 1 when a schedule is installed, 0 otherwise. */
int BlAesIsInitialised(void);

/* Ciphers `in_data_len` bytes (a non-zero multiple of 16) block by block into
 * `out_data`, which may be `in_data` itself. */
size_t BlAesEncryptWithNoPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data);
size_t BlAesDecryptWithNoPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data);

/* Output sizes of the padded routines (padding after PKCS #7, 1 to 16 bytes).
 * The encrypting size always gains 1 to 16 bytes; it is 0 for a length so
 * large that it would overflow. */
size_t BlAesGetEncryptWithPadingOutLen(size_t in_data_len);
size_t BlAesGetDecryptWithPadingOutLen(size_t in_data_len);

/* Builds one block of `remainder_data_len` (0 to 15) input bytes followed by
 * the pad bytes and enciphers it into `out_data`. Returns 16, or 0. */
size_t BlAesPadding(uint8_t* in_data, size_t remainder_data_len, uint8_t* out_data);

/* Takes the last deciphered block: zeroes its pad bytes and returns the number
 * of data bytes it holds (16 - pad length). A last byte outside 1..16 is not a
 * pad length: the block is left alone and 0 is returned. */
size_t BlAesDePadding(uint8_t* out_data);

size_t BlAesEncryptWithPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data,
                               size_t out_data_len);
/* Returns the data length without padding; 0 on failure, including a last
 * byte that is not a pad length of 1 to 16. */
size_t BlAesDecryptWithPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data,
                               size_t out_data_len);

#ifdef __cplusplus
}
#endif

#endif
