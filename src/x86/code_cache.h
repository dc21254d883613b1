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
// tables under a hypervisor.  The host takes milliseconds for it (3 to 9
// here), so a thread of the cache's own asks for it while the worker goes
// on: the code in those pages runs and is written meanwhile as before, the
// host holding a page's accesses for the moment it is copied.  A host that
// gives no huge page leaves the code in small pages, as it was.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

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
    // The thread that asks the host for huge pages, one at a time: it
    // offers [offer_from, offered), then sets helper_done.
    bool helper_started;
    size_t offer_from;
    std::atomic<bool> helper_done;
    std::atomic<uint32_t> huge;  // 2 MiB pages the host made huge, for tests and the benchmark
};

// Maps a new cache; null when the host refuses memory it can execute (a
// hardened host), which leaves the block engine to run everything.
x86_code_cache *x86_code_cache_create();
void x86_code_cache_destroy(x86_code_cache *cache);

void x86_code_cache_offer_huge(x86_code_cache *cache);

// After the translator has emitted up to `used`: offers the 2 MiB pages
// the code has reached to the host, on the cache's thread (none while it
// is still at the last offer: the next growth offers them).
inline void x86_code_cache_grown(x86_code_cache *cache) {
    if (cache->used > cache->offered) x86_code_cache_offer_huge(cache);
}

// Waits for the cache's thread to finish its offer (tests; destroy).
void x86_code_cache_wait(x86_code_cache *cache);

// Makes every later x86_code_cache_create fail, as a host that forbids
// executable memory would (for tests).
void x86_code_cache_refuse_for_tests(bool refuse);
