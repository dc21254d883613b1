// The translator's code memory (code_cache.h).
#include "code_cache.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> s_refuse{false};

// Asks for an executable memfd where the host's vm.memfd_noexec makes
// memfds non-executable by default; kernels before 6.3 know no such flag.
constexpr unsigned kMemfdExec = 0x0010;

int code_memfd() {
    const int fd = memfd_create("nimbrava-code", MFD_CLOEXEC | kMemfdExec);
    if (fd >= 0 || errno != EINVAL) return fd;
    return memfd_create("nimbrava-code", MFD_CLOEXEC);
}

}  // namespace

x86_code_cache *x86_code_cache_create() {
    if (s_refuse.load(std::memory_order_relaxed)) return nullptr;
    const int fd = code_memfd();
    if (fd < 0) return nullptr;
    x86_code_cache *cache = nullptr;
    void *writable = MAP_FAILED, *executable = MAP_FAILED;
    if (ftruncate(fd, kCodeCacheBytes) == 0) {
        writable = mmap(nullptr, kCodeCacheBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        executable = mmap(nullptr, kCodeCacheBytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    }
    // The mappings keep the memory; the descriptor is not needed any more.
    close(fd);
    if (writable != MAP_FAILED && executable != MAP_FAILED)
        cache = static_cast<x86_code_cache *>(calloc(1, sizeof(x86_code_cache)));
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
    munmap(cache->writable, kCodeCacheBytes);
    munmap(cache->executable, kCodeCacheBytes);
    free(cache);
}

void x86_code_cache_refuse_for_tests(bool refuse) { s_refuse.store(refuse, std::memory_order_relaxed); }
