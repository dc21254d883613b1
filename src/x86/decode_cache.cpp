// The decoded-instruction cache: most of a guest's time is spent in code it
// ran before, so decoding each instruction once and reusing the record is
// where an interpreter saves most.
#include "decode_cache.h"

#include <stdlib.h>
#include <string.h>

#include "block.h"
#include "huge_memory.h"
#include "mmu.h"

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr unsigned kMaxInstructionLength = 15;

uint64_t page_index(const x86_machine *m, const uint8_t *host) {
    return static_cast<uint64_t>(host - m->vm->guest_mem) / kPageSize;
}

// A page starts holding decoded instructions: writes to it must take the
// slow path from now on, so its write translations leave the TLB.
void mark_code_page(x86_machine *m, const uint8_t *host_page, uint64_t index) {
    x86_decode_cache *cache = m->decode_cache;
    cache->page_has_code[index] = 1;
    for (auto &set : m->tlb.entry[X86_WRITE])
        for (x86_tlb_entry &e : set)
            if (e.page != kTlbEmpty && e.host == host_page) e.page = kTlbEmpty;
}

// The cache, then a generation and a code mark for each page, in one
// mapping.
size_t cache_bytes(uint64_t pages) {
    return sizeof(x86_decode_cache) + static_cast<size_t>(pages) * (sizeof(uint64_t) + 1);
}

}  // namespace

bool x86_decode_cache_init(x86_machine *m) {
    const uint64_t pages = (m->vm->guest_mem_size + kPageSize - 1) / kPageSize;
    auto *cache = static_cast<x86_decode_cache *>(x86_huge_zeroed(cache_bytes(pages)));
    if (cache == nullptr) return false;
    static_assert(sizeof(x86_decode_cache) % alignof(uint64_t) == 0, "the generations follow the cache");
    cache->pages = pages;
    cache->page_generation = reinterpret_cast<uint64_t *>(cache + 1);
    cache->page_has_code = reinterpret_cast<uint8_t *>(cache->page_generation + pages);
    m->decode_cache = cache;
    return true;
}

void x86_decode_cache_free(x86_machine *m) {
    x86_decode_cache *cache = m->decode_cache;
    if (cache == nullptr) return;
    x86_huge_free(cache, cache_bytes(cache->pages));
    m->decode_cache = nullptr;
}

const x86_insn *x86_decode_cached_slow(x86_machine *m, x86_insn *scratch) {
    x86_decode_cache *cache = m->decode_cache;
    const uint64_t rip = m->cpu.rip;
    const uint64_t offset = rip & (kPageSize - 1);
    const uint8_t *page = x86_tlb_lookup(m, rip, X86_FETCH, false);
    const uint8_t *host = page != nullptr ? page + offset : x86_direct(m, rip, 1, X86_FETCH);
    if (host == nullptr) return x86_decode(m, scratch) ? scratch : nullptr;
    const uint64_t index = page_index(m, host);
    x86_decoded *slot = x86_decode_slot(cache, host);
    if (slot->host == host && slot->generation == cache->page_generation[index]) return &slot->insn;
    // Only instructions whose bytes all lie in this page are kept, so that a
    // record depends on the bytes of one page alone.  One that ends in the
    // page's last bytes is kept too: a hot loop across a page boundary (as
    // a distribution kernel's multi-precision arithmetic has) then decodes
    // only the instruction that straddles it.
    if (offset > kPageSize - kMaxInstructionLength) {
        if (!x86_decode(m, scratch)) return nullptr;
        if (offset + scratch->length > kPageSize) return scratch;
        slot->insn = *scratch;
    } else if (!x86_decode(m, &slot->insn)) {
        slot->host = nullptr;
        return nullptr;
    }
    slot->host = host;
    slot->generation = cache->page_generation[index];
    if (cache->page_has_code[index] == 0) mark_code_page(m, host - offset, index);
    return &slot->insn;
}

void x86_decode_cache_flush(x86_machine *m) {
    x86_decode_cache *cache = m->decode_cache;
    if (cache == nullptr) return;
    for (x86_decoded &slot : cache->entry) slot.host = nullptr;
    x86_block_cache_flush(m);
}

void x86_decode_cache_note_code(x86_machine *m, const uint8_t *host) {
    const uint64_t index = page_index(m, host);
    if (m->decode_cache->page_has_code[index] == 0) mark_code_page(m, host - (host - m->vm->guest_mem) % kPageSize, index);
}

void x86_decode_cache_range_written(x86_machine *m, const uint8_t *host, uint64_t len) {
    const uint8_t *ram = m->vm->guest_mem;
    if (len == 0 || host < ram || host >= ram + m->vm->guest_mem_size) return;
    uint64_t end = static_cast<uint64_t>(host - ram) + len;
    if (end > m->vm->guest_mem_size) end = m->vm->guest_mem_size;
    for (uint64_t page = static_cast<uint64_t>(host - ram) / kPageSize; page * kPageSize < end; page++) {
        x86_decode_cache_page_written(m, ram + page * kPageSize);
    }
}

bool x86_decode_cache_page_written(x86_machine *m, const uint8_t *host_page) {
    x86_decode_cache *cache = m->decode_cache;
    if (cache == nullptr) return true;
    const uint64_t index = page_index(m, host_page);
    if (index >= cache->pages || cache->page_has_code[index] == 0) return true;
    cache->page_generation[index]++;
    cache->page_has_code[index] = 0;
    // Blocks checked in the chain epoch before may be from this page.
    if (m->block_cache != nullptr) m->block_cache->chain_epoch++;
    // This write changes the page: the next decode from it marks it again.
    return false;
}
