// Host memory for translated code: one memfd mapped twice, once writable
// (where the translator emits) and once executable (where it runs), so
// that no page is ever writable and executable at once.  Bounded: when it
// is full the translator recycles it whole, after every translation that
// points into it has been dropped.
//
// Both views are aligned to 2 MiB, and each 2 MiB the code grows into is
// made one huge page of the memfd (MADV_COLLAPSE, which does not wait for
// the host's shared-memory huge page setting), so that running through
// hundreds of translated blocks spread over megabytes costs a few
// instruction-TLB misses, not one per 4 KiB page, each a walk of two page
// tables under a hypervisor.  A host that gives no huge page leaves the
// code in small pages, as it was.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The test kernel's boot alone leaves about 3.9 MB of translations; a
// smaller cache was emptied by the first commands typed at its prompt,
// which then ran cold, every block decoded again.  Only what is used
// becomes resident (in whole 2 MiB pages where the host gives them).
constexpr size_t kCodeCacheBytes = 16u << 20;
constexpr size_t kCodeCachePage = 2u << 20;  // the huge page the views are aligned to

struct x86_code_cache {
    uint8_t *writable;    // the emission view
    uint8_t *executable;  // the same bytes, read and execute only
    size_t used;
    size_t capacity;      // kCodeCacheBytes (tests lower it to see the cache recycled)
    uint64_t recycled;    // times emptied whole, for tests and the benchmark
    size_t offered;       // the bytes before this were offered to huge pages
    uint32_t huge;        // 2 MiB pages the host made huge, for tests and the benchmark
};

// Maps a new cache; null when the host refuses memory it can execute (a
// hardened host), which leaves the block engine to run everything.
x86_code_cache *x86_code_cache_create();
void x86_code_cache_destroy(x86_code_cache *cache);

void x86_code_cache_offer_huge(x86_code_cache *cache);

// After the translator has emitted up to `used`, before the code runs.
inline void x86_code_cache_grown(x86_code_cache *cache) {
    if (cache->used > cache->offered) x86_code_cache_offer_huge(cache);
}

// Makes every later x86_code_cache_create fail, as a host that forbids
// executable memory would (for tests).
void x86_code_cache_refuse_for_tests(bool refuse);
