// Zeroed memory in whole 2 MiB pages where the host gives them
// (MADV_HUGEPAGE), for the interpreter's structures that an idle guest's
// tick touches cold: the processor and its translation cache, the decoded
// instructions and the pages' generations, the blocks and their records.
// In 4 KiB pages each of them would cost the host a TLB miss, under a
// hypervisor a walk of two page tables, at every tick.  Pages are
// committed as they are touched.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

// Under the address sanitizer its leak check scans these mappings too: the
// processor record holds the only pointers to some heap records (the code
// cache's, say) of a machine the program never destroyed.
#if defined(__SANITIZE_ADDRESS__)
#define NIMBRAVA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBRAVA_LEAK_CHECKED 1
#endif
#endif
#ifdef NIMBRAVA_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

constexpr size_t kX86HugePage = 2u << 20;

inline size_t x86_huge_rounded(size_t size) { return (size + kX86HugePage - 1) & ~(kX86HugePage - 1); }

// Null when the host has no memory to map.
inline void *x86_huge_zeroed(size_t size) {
    const size_t rounded = x86_huge_rounded(size);
    void *p = mmap(nullptr, rounded + kX86HugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Aligned to a huge page, the rest given back.
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kX86HugePage - 1) & ~(kX86HugePage - 1);
    if (aligned > start) munmap(p, aligned - start);
    const uintptr_t end = start + rounded + kX86HugePage;
    if (end > aligned + rounded) munmap(reinterpret_cast<void *>(aligned + rounded), end - (aligned + rounded));
    madvise(reinterpret_cast<void *>(aligned), rounded, MADV_HUGEPAGE);
#ifdef NIMBRAVA_LEAK_CHECKED
    __lsan_register_root_region(reinterpret_cast<void *>(aligned), rounded);
#endif
    return reinterpret_cast<void *>(aligned);
}

// `size` as given to x86_huge_zeroed; null does nothing.
inline void x86_huge_free(void *p, size_t size) {
    if (p == nullptr) return;
#ifdef NIMBRAVA_LEAK_CHECKED
    __lsan_unregister_root_region(p, x86_huge_rounded(size));
#endif
    munmap(p, x86_huge_rounded(size));
}
