#include "bl_aes_encrypt.h"

#include "aes.h"
#include "bl_simple_memory.h"

#define BL_AES_BLOCK 16
#define BL_AES_KEY_TEXT_LEN 32

/* Expanded schedule, NULL while there is none, and its size for wiping. The
 * pointer is published with release order once the schedule is complete and
 * read with acquire order; installing and removing it are serialised, so two
 * threads that both find no schedule cannot both build one. */
static uint8_t* g_key_expanded = NULL;
static size_t g_key_expanded_size = 0;

#ifdef __KERNEL__
/* The module installs its schedule once, at load, before it starts any
 * thread that uses it, and removes it at unload once they are gone: starting
 * and stopping those threads orders the accesses, so plain ones do (RHEL 6's
 * gcc 4.4 has no __atomic builtins). */
#define BL_AES_LOCK() do { } while (0)
#define BL_AES_UNLOCK() do { } while (0)
#define BL_AES_LOAD_SCHEDULE() g_key_expanded
#define BL_AES_PUBLISH_SCHEDULE(s) (g_key_expanded = (s))
#else
#include <pthread.h>
static pthread_mutex_t g_key_lock = PTHREAD_MUTEX_INITIALIZER;
#define BL_AES_LOCK() pthread_mutex_lock(&g_key_lock)
#define BL_AES_UNLOCK() pthread_mutex_unlock(&g_key_lock)
#define BL_AES_LOAD_SCHEDULE() __atomic_load_n(&g_key_expanded, __ATOMIC_ACQUIRE)
#define BL_AES_PUBLISH_SCHEDULE(s) __atomic_store_n(&g_key_expanded, (s), __ATOMIC_RELEASE)
#endif

static uint8_t* Schedule(void)
{
    return BL_AES_LOAD_SCHEDULE();
}

/* Default key text, 32 characters and a terminator; empty until set. It is a
 * setting of the installation, shared with the kernel module and the
 * servers, so it never appears in the program itself. */
static char g_encrypt_key[BL_AES_KEY_TEXT_LEN + 1];

static int IsLowerHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

int BlAesSetDefaultKeyText(const char* text, size_t len)
{
    size_t i;

    if (text == NULL || len != BL_AES_KEY_TEXT_LEN) {
        return -1;
    }
    for (i = 0; i < len; i++) {
        if (!IsLowerHexDigit(text[i])) {
            return -1;
        }
    }
    for (i = 0; i < len; i++) {
        g_encrypt_key[i] = text[i];
    }
    g_encrypt_key[BL_AES_KEY_TEXT_LEN] = '\0';
    return 0;
}

static void InstallLocked(uint8_t* key, size_t key_size)
{
    uint8_t* schedule;

    if (g_key_expanded != NULL) {
        return;
    }
    if (key == NULL || key_size < 16) {
        /* AES-128 reads 16 key bytes whatever size was given. */
        return;
    }
    schedule = aes_init(key_size);
    if (schedule == NULL) {
        return;
    }
    aes_key_expansion(key, schedule);
    g_key_expanded_size = aes_schedule_size();
    BL_AES_PUBLISH_SCHEDULE(schedule);
}

void BlAesInit(uint8_t* key, size_t key_size)
{
    if (Schedule() != NULL) {
        return;
    }
    BL_AES_LOCK();
    InstallLocked(key, key_size);
    BL_AES_UNLOCK();
}

void BlAesDefaultInit(void)
{
    if (Schedule() != NULL) {
        return;
    }
    BL_AES_LOCK();
    if (g_encrypt_key[0] != '\0') {
        InstallLocked((uint8_t*)g_encrypt_key, BL_AES_KEY_TEXT_LEN);
    }
    BL_AES_UNLOCK();
}

void BlAesUnInit(void)
{
    uint8_t* schedule;

    BL_AES_LOCK();
    schedule = g_key_expanded;
    if (schedule != NULL) {
        BL_AES_PUBLISH_SCHEDULE((uint8_t*)NULL);
        BlSimpleZeroBuf(schedule, g_key_expanded_size);
        BlSimpleFreeBuf(schedule);
        g_key_expanded_size = 0;
    }
    BlSimpleZeroBuf((uint8_t*)g_encrypt_key, sizeof(g_encrypt_key));
    BL_AES_UNLOCK();
}

int BlAesIsInitialised(void)
{
    return Schedule() != NULL;
}

size_t BlAesEncryptWithNoPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data)
{
    size_t off;
    uint8_t* schedule = Schedule();

    if (schedule == NULL || in_data == NULL || out_data == NULL || in_data_len == 0 ||
        in_data_len % BL_AES_BLOCK != 0) {
        return 0;
    }
    for (off = 0; off < in_data_len; off += BL_AES_BLOCK) {
        aes_cipher(in_data + off, out_data + off, schedule);
    }
    return in_data_len;
}

size_t BlAesDecryptWithNoPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data)
{
    size_t off;
    uint8_t* schedule = Schedule();

    if (schedule == NULL || in_data == NULL || out_data == NULL || in_data_len == 0 ||
        in_data_len % BL_AES_BLOCK != 0) {
        return 0;
    }
    for (off = 0; off < in_data_len; off += BL_AES_BLOCK) {
        aes_inv_cipher(in_data + off, out_data + off, schedule);
    }
    return in_data_len;
}

size_t BlAesGetEncryptWithPadingOutLen(size_t in_data_len)
{
    size_t whole = in_data_len - (in_data_len % BL_AES_BLOCK);

    if (whole > (size_t)-1 - BL_AES_BLOCK) {
        return 0;
    }
    return whole + BL_AES_BLOCK;
}

size_t BlAesGetDecryptWithPadingOutLen(size_t in_data_len)
{
    return in_data_len;
}

size_t BlAesPadding(uint8_t* in_data, size_t remainder_data_len, uint8_t* out_data)
{
    uint8_t block[BL_AES_BLOCK];
    size_t result;

    if (Schedule() == NULL || out_data == NULL || remainder_data_len >= BL_AES_BLOCK ||
        (remainder_data_len > 0 && in_data == NULL)) {
        return 0;
    }
    BlSimpleZeroBuf(block, sizeof(block));
    if (remainder_data_len > 0) {
        BlSimpleCopyBuf(block, in_data, remainder_data_len);
    }
    BlSimpleSetBuf(block + remainder_data_len, (uint8_t)(BL_AES_BLOCK - remainder_data_len),
                   BL_AES_BLOCK - remainder_data_len);
    result = BlAesEncryptWithNoPadding(block, BL_AES_BLOCK, out_data);
    BlSimpleZeroBuf(block, sizeof(block));
    return result;
}

size_t BlAesDePadding(uint8_t* out_data)
{
    uint8_t n;

    if (out_data == NULL) {
        return 0;
    }
    n = out_data[BL_AES_BLOCK - 1];
    /* A wrong key or damaged data gives any last byte: only a real pad length
     * may decide how much of the block is cleared. */
    if (n == 0 || n > BL_AES_BLOCK) {
        return 0;
    }
    BlSimpleZeroBuf(out_data + (BL_AES_BLOCK - n), n);
    return (size_t)(BL_AES_BLOCK - n);
}

size_t BlAesEncryptWithPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data,
                               size_t out_data_len)
{
    size_t need = BlAesGetEncryptWithPadingOutLen(in_data_len);
    size_t whole = in_data_len - (in_data_len % BL_AES_BLOCK);

    if (Schedule() == NULL || need == 0 || out_data == NULL || out_data_len < need ||
        (in_data_len > 0 && in_data == NULL)) {
        return 0;
    }
    if (whole > 0 && BlAesEncryptWithNoPadding(in_data, whole, out_data) != whole) {
        return 0;
    }
    if (BlAesPadding(in_data == NULL ? NULL : in_data + whole, in_data_len - whole,
                     out_data + whole) != BL_AES_BLOCK) {
        return 0;
    }
    return need;
}

size_t BlAesDecryptWithPadding(uint8_t* in_data, size_t in_data_len, uint8_t* out_data,
                               size_t out_data_len)
{
    uint8_t* last;
    uint8_t n;

    if (in_data_len == 0 || in_data_len % BL_AES_BLOCK != 0 || out_data_len < in_data_len) {
        return 0;
    }
    if (BlAesDecryptWithNoPadding(in_data, in_data_len, out_data) != in_data_len) {
        return 0;
    }
    last = out_data + in_data_len - BL_AES_BLOCK;
    n = last[BL_AES_BLOCK - 1];
    if (n == 0 || n > BL_AES_BLOCK) {
        return 0;
    }
    BlAesDePadding(last);
    return in_data_len - n;
}
