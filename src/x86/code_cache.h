// Host memory for translated code: one memfd mapped twice, once writable
// (where the translator emits) and once executable (where it runs), so
// that no page is ever writable and executable at once.  Bounded: when it
// is full the translator recycles it whole, after every translation that
// points into it has been dropped.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The test kernel's boot alone leaves about 3.9 MB of translations; a
// smaller cache was emptied by the first commands typed at its prompt,
// which then ran cold, every block decoded again.  Only what is used
// becomes resident.
constexpr size_t kCodeCacheBytes = 16u << 20;

struct x86_code_cache {
    uint8_t *writable;    // the emission view
    uint8_t *executable;  // the same bytes, read and execute only
    size_t used;
    size_t capacity;      // kCodeCacheBytes (tests lower it to see the cache recycled)
    uint64_t recycled;    // times emptied whole, for tests and the benchmark
};

// Maps a new cache; null when the host refuses memory it can execute (a
// hardened host), which leaves the block engine to run everything.
x86_code_cache *x86_code_cache_create();
void x86_code_cache_destroy(x86_code_cache *cache);

// Makes every later x86_code_cache_create fail, as a host that forbids
// executable memory would (for tests).
void x86_code_cache_refuse_for_tests(bool refuse);
