/*
 * Forced into every translation unit of the module. A loaded module has a
 * namespace of its own; hosted in one program beside the agent's libraries it
 * has not, so the AES routines compiled into the module take names of their
 * own here and never bind to the agent's copies of the same sources.
 */
#ifndef QUELLMOD_MODULE_SYMBOLS_H
#define QUELLMOD_MODULE_SYMBOLS_H
#define aes_init quellmod_aes_init
#define aes_schedule_size quellmod_aes_schedule_size
#define aes_key_expansion quellmod_aes_key_expansion
#define aes_cipher quellmod_aes_cipher
#define aes_inv_cipher quellmod_aes_inv_cipher
#define BlAesSetDefaultKeyText quellmod_BlAesSetDefaultKeyText
#define BlAesInit quellmod_BlAesInit
#define BlAesDefaultInit quellmod_BlAesDefaultInit
#define BlAesUnInit quellmod_BlAesUnInit
#define BlAesIsInitialised quellmod_BlAesIsInitialised
#define BlAesEncryptWithNoPadding quellmod_BlAesEncryptWithNoPadding
#define BlAesDecryptWithNoPadding quellmod_BlAesDecryptWithNoPadding
#define BlAesGetEncryptWithPadingOutLen quellmod_BlAesGetEncryptWithPadingOutLen
#define BlAesGetDecryptWithPadingOutLen quellmod_BlAesGetDecryptWithPadingOutLen
#define BlAesPadding quellmod_BlAesPadding
#define BlAesDePadding quellmod_BlAesDePadding
#define BlAesEncryptWithPadding quellmod_BlAesEncryptWithPadding
#define BlAesDecryptWithPadding quellmod_BlAesDecryptWithPadding
#define BlSimpleMalloc quellmod_BlSimpleMalloc
#define BlSimpleFreeBuf quellmod_BlSimpleFreeBuf
#define BlSimpleCopyBuf quellmod_BlSimpleCopyBuf
#define BlSimpleZeroBuf quellmod_BlSimpleZeroBuf
#define BlSimpleSetBuf quellmod_BlSimpleSetBuf
#endif
