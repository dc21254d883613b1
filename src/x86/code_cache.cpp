// The translator's code memory (code_cache.h).
#include "code_cache.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace {

std::atomic<bool> s_refuse{false};

// Asks for an executable memfd where the host's vm.memfd_noexec makes
// memfds non-executable by default; kernels before 6.3 know no such flag.
constexpr unsigned kMemfdExec = 0x0010;

// Linux 6.1's; older headers lack it, older kernels refuse it (EINVAL).
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

int code_memfd() {
    const int fd = memfd_create("nimbrava-code", MFD_CLOEXEC | kMemfdExec);
    if (fd >= 0 || errno != EINVAL) return fd;
    return memfd_create("nimbrava-code", MFD_CLOEXEC);
}

// The memfd at an address aligned to a huge page (within a reserved area
// one huge page larger, the rest given back), so that each huge page of
// it can be mapped whole.
void *map_aligned(int fd, int prot) {
    constexpr size_t kArea = kCodeCacheBytes + kCodeCachePage;
    void *area = mmap(nullptr, kArea, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return MAP_FAILED;
    const uintptr_t start = reinterpret_cast<uintptr_t>(area);
    const uintptr_t aligned = (start + kCodeCachePage - 1) & ~uintptr_t{kCodeCachePage - 1};
    void *p = mmap(reinterpret_cast<void *>(aligned), kCodeCacheBytes, prot, MAP_SHARED | MAP_FIXED, fd, 0);
    if (p == MAP_FAILED) {
        munmap(area, kArea);
        return MAP_FAILED;
    }
    if (aligned > start) munmap(area, aligned - start);
    const uintptr_t end = start + kArea, mapped_end = aligned + kCodeCacheBytes;
    if (end > mapped_end) munmap(reinterpret_cast<void *>(mapped_end), end - mapped_end);
    return p;
}

void *offer(void *arg) {
    auto *cache = static_cast<x86_code_cache *>(arg);
    for (size_t at = cache->offer_from; at < cache->offered; at += kCodeCachePage)
        if (madvise(cache->writable + at, kCodeCachePage, MADV_COLLAPSE) == 0)
            cache->huge.fetch_add(1, std::memory_order_relaxed);
    cache->helper_done.store(true, std::memory_order_release);
    return nullptr;
}

}  // namespace

x86_code_cache *x86_code_cache_create() {
    if (s_refuse.load(std::memory_order_relaxed)) return nullptr;
    const int fd = code_memfd();
    if (fd < 0) return nullptr;
    x86_code_cache *cache = nullptr;
    void *writable = MAP_FAILED, *executable = MAP_FAILED;
    if (ftruncate(fd, kCodeCacheBytes) == 0) {
        writable = map_aligned(fd, PROT_READ | PROT_WRITE);
        executable = map_aligned(fd, PROT_READ | PROT_EXEC);
    }
    // The mappings keep the memory; the descriptor is not needed any more.
    close(fd);
    if (writable != MAP_FAILED && executable != MAP_FAILED)
        cache = new (std::nothrow) x86_code_cache{};
    if (cache == nullptr) {
        if (writable != MAP_FAILED) munmap(writable, kCodeCacheBytes);
        if (executable != MAP_FAILED) munmap(executable, kCodeCacheBytes);
        return nullptr;
    }
    cache->writable = static_cast<uint8_t *>(writable);
    cache->executable = static_cast<uint8_t *>(executable);
    cache->capacity = kCodeCacheBytes;
    return cache;
}

void x86_code_cache_destroy(x86_code_cache *cache) {
    if (cache == nullptr) return;
    x86_code_cache_wait(cache);
    munmap(cache->writable, kCodeCacheBytes);
    munmap(cache->executable, kCodeCacheBytes);
    delete cache;
}

// The thread is detached (a process may end with machines alive, and a
// thread nobody joins would be reported as leaked), so its end is seen by
// its flag: past that store it touches nothing of the cache.
void x86_code_cache_wait(x86_code_cache *cache) {
    if (!cache->helper_started) return;
    while (!cache->helper_done.load(std::memory_order_acquire)) {
        const timespec pause = {0, 100 * 1000};
        nanosleep(&pause, nullptr);
    }
    cache->helper_started = false;
}

void x86_code_cache_offer_huge(x86_code_cache *cache) {
    // Once per 2 MiB, when the code first reaches into it (a recycled
    // cache keeps its huge pages): the host copies what is there into a
    // huge page and maps it whole in both views from their next access.
    // A host that gives none (an older kernel, no memory free in one piece,
    // shared memory's huge pages denied) leaves the small pages, which hold
    // the same bytes.
    if (cache->helper_started) {
        if (!cache->helper_done.load(std::memory_order_acquire)) return;
        x86_code_cache_wait(cache);
    }
    const size_t reached = (cache->used + kCodeCachePage - 1) & ~(kCodeCachePage - 1);
    cache->offer_from = cache->offered;
    cache->offered = reached < kCodeCacheBytes ? reached : kCodeCacheBytes;
    cache->helper_done.store(false, std::memory_order_relaxed);
    // The worker's signal mask, inherited: the thread takes no host signal.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t helper;
    cache->helper_started = pthread_create(&helper, &attr, offer, cache) == 0;
    pthread_attr_destroy(&attr);
}

void x86_code_cache_refuse_for_tests(bool refuse) { s_refuse.store(refuse, std::memory_order_relaxed); }
