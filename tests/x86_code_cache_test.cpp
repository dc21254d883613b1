// The translator's code memory on its own: what is written through the
// writable view runs from the executable view, before and after the cache
// grows into a 2 MiB page the host makes huge (the host copies the small
// pages into the huge one: no byte may be lost, nor land in a copy one
// view does not see), and the huge page, where the host gives one, is
// mapped whole in the executable view; code runs and is rewritten while
// the cache's thread has the host make its pages huge; a recycled cache is
// not offered again.  (A host that refuses executable memory: x86_translate_test.)
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "x86/code_cache.h"

namespace {

using code = uint32_t (*)();

// mov eax, value; ret
void put_return(x86_code_cache *cache, size_t at, uint32_t value) {
    uint8_t bytes[6] = {0xB8, 0, 0, 0, 0, 0xC3};
    memcpy(bytes + 1, &value, sizeof value);
    memcpy(cache->writable + at, bytes, sizeof bytes);
    if (cache->used < at + sizeof bytes) cache->used = at + sizeof bytes;
}

uint32_t run(const x86_code_cache *cache, size_t at) {
    return reinterpret_cast<code>(reinterpret_cast<uintptr_t>(cache->executable + at))();
}

// The executable view's line and ShmemPmdMapped from /proc/self/smaps, in
// kB; -1 when the view is not found.
long pmd_mapped_kb(const x86_code_cache *cache) {
    FILE *smaps = fopen("/proc/self/smaps", "r");
    if (smaps == nullptr) return -1;
    char line[512];
    bool in_view = false;
    long kb = -1;
    while (fgets(line, sizeof line, smaps) != nullptr) {
        unsigned long start = 0, end = 0;
        if (sscanf(line, "%lx-%lx ", &start, &end) == 2) {
            in_view = start == reinterpret_cast<uintptr_t>(cache->executable);
            continue;
        }
        if (in_view && sscanf(line, "ShmemPmdMapped: %ld kB", &kb) == 1) break;
    }
    fclose(smaps);
    return kb;
}

TEST(CodeCache, CodeWrittenRunsBeforeAndAfterItsPagesAreMadeHuge) {
    x86_code_cache *cache = x86_code_cache_create();
    ASSERT_NE(cache, nullptr);
    // Both views aligned to the huge page, or no huge page maps whole.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cache->writable) % kCodeCachePage, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cache->executable) % kCodeCachePage, 0u);
    // Code in the first page, in the first 2 MiB's last bytes, and straddling
    // into the second 2 MiB, which the next growth offers.
    const size_t at[] = {0, 4096 * 7 + 3, kCodeCachePage - 8, kCodeCachePage - 3};
    for (size_t k = 0; k < 3; k++) put_return(cache, at[k], 0x1000 + static_cast<uint32_t>(k));
    for (size_t k = 0; k < 3; k++) EXPECT_EQ(run(cache, at[k]), 0x1000 + k) << k;
    x86_code_cache_grown(cache);
    EXPECT_EQ(cache->offered, kCodeCachePage);
    // The code runs and is rewritten while the host makes its pages huge
    // on the cache's thread, and after.
    uint32_t rewrites = 0;
    do {
        for (size_t k = 0; k < 3; k++) ASSERT_EQ(run(cache, at[k]), 0x1000 + k) << "rewrite " << rewrites << ", " << k;
        put_return(cache, 4096 * 100, 0x2000 + rewrites);
        ASSERT_EQ(run(cache, 4096 * 100), 0x2000 + rewrites);
        rewrites++;
    } while (!cache->helper_done.load(std::memory_order_acquire) && rewrites < 1000000);
    x86_code_cache_wait(cache);
    for (size_t k = 0; k < 3; k++) EXPECT_EQ(run(cache, at[k]), 0x1000 + k) << "made huge, " << k;
    // Rewritten and new code after the change, seen by the other view.
    put_return(cache, at[1], 0x2001);
    put_return(cache, 4096 * 200, 0x2100);
    EXPECT_EQ(run(cache, at[1]), 0x2001u);
    EXPECT_EQ(run(cache, 4096 * 200), 0x2100u);
    EXPECT_EQ(run(cache, 4096 * 100), 0x2000 + rewrites - 1);
    put_return(cache, at[3], 0x1003);
    x86_code_cache_grown(cache);
    EXPECT_EQ(cache->offered, 2 * kCodeCachePage);
    x86_code_cache_wait(cache);
    EXPECT_EQ(run(cache, at[3]), 0x1003u);
    EXPECT_EQ(run(cache, at[0]), 0x1000u);
    EXPECT_LE(cache->huge.load(), 2u);
    // Where the host gave huge pages, the view that runs maps them whole.
    if (cache->huge.load() > 0) {
        EXPECT_GE(pmd_mapped_kb(cache), 2048) << cache->huge.load() << " huge pages";
    }
    // Recycled: the pages stay as they are, nothing is offered again.
    cache->used = 0;
    put_return(cache, 64, 0x3000);
    x86_code_cache_grown(cache);
    EXPECT_FALSE(cache->helper_started);
    EXPECT_EQ(cache->offered, 2 * kCodeCachePage);
    EXPECT_EQ(run(cache, 64), 0x3000u);
    x86_code_cache_destroy(cache);
}

// A cache filled to its end is offered to its last huge page and no
// further (the offer never reaches past the mapping).
TEST(CodeCache, AFullCacheIsOfferedUpToItsEndOnly) {
    x86_code_cache *cache = x86_code_cache_create();
    ASSERT_NE(cache, nullptr);
    put_return(cache, kCodeCacheBytes - 6, 0x4000);
    x86_code_cache_grown(cache);
    EXPECT_EQ(cache->offered, kCodeCacheBytes);
    x86_code_cache_wait(cache);
    EXPECT_EQ(run(cache, kCodeCacheBytes - 6), 0x4000u);
    x86_code_cache_destroy(cache);
}

}  // namespace
