// The jump cache (translate_link.h).
#include "translate_link.h"

#include "block.h"
#include "code_cache.h"

void x86_jump_cache_clear(x86_jump_cache *jumps) {
    for (x86_jump_entry &j : jumps->entry) j = {0, ~uint64_t{0}, nullptr, 0};
}

void x86_jump_cache_note(x86_machine *m, uint64_t rip, const x86_block *b) {
    x86_jump_entry &j = m->block_cache->jumps.entry[x86_jump_index(rip)];
    j.rip = rip;
    j.epoch = m->block_cache->chain_epoch;
    j.code = m->code_cache->executable + b->translated_entry;
}

namespace {

// op reg, [base + index + disp8] (base not r13, index not rsp).
void reg_base_index(emit::buffer &e, bool w, uint8_t op, unsigned reg, unsigned base, unsigned index, int8_t disp) {
    emit::rex(e, w, reg, index, base);
    e.byte(op);
    e.byte(static_cast<uint8_t>((disp != 0 ? 0x40 : 0) | (reg & 7) << 3 | 4));
    e.byte(static_cast<uint8_t>((index & 7) << 3 | (base & 7)));
    if (disp != 0) e.byte(static_cast<uint8_t>(disp));
}

}  // namespace

void x86_emit_jump_lookup(emit::buffer &e, const x86_machine *m) {
    using namespace emit;
    constexpr unsigned kTarget = 11, kIndex = 10, kTable = 9, kEpoch = 8;
    const x86_block_cache *cache = m->block_cache;
    reg_reg(e, false, false, 0x89, kTarget, kIndex);                      // mov r10d, r11d
    reg_reg(e, false, false, 0x69, kIndex, kIndex), e.u32(kJumpCacheHash);  // imul r10d, r10d, hash
    reg_reg(e, false, false, 0xC1, 5, kIndex), e.byte(32 - kJumpCacheBits);  // shr r10d, 32 - bits
    reg_reg(e, false, false, 0xC1, 4, kIndex), e.byte(5);                  // shl r10d, 5
    rex(e, true, 0, 0, kTable), e.byte(static_cast<uint8_t>(0xB8 | (kTable & 7)));
    e.u64(reinterpret_cast<uintptr_t>(&cache->jumps.entry[0]));           // mov r9, table
    reg_base_index(e, true, 0x3B, kTarget, kTable, kIndex, 0);             // cmp r11, [r9 + r10]
    e.byte(0x75);                                                          // jne past
    const size_t miss_rip = e.offset();
    e.byte(0);
    rex(e, true, 0, 0, kEpoch), e.byte(static_cast<uint8_t>(0xB8 | (kEpoch & 7)));
    e.u64(reinterpret_cast<uintptr_t>(&cache->chain_epoch));              // mov r8, &epoch
    reg_mem(e, true, false, 0x8B, kEpoch, kEpoch);                         // mov r8, [r8]
    reg_base_index(e, true, 0x3B, kEpoch, kTable, kIndex, 8);              // cmp r8, [r9 + r10 + 8]
    e.byte(0x75);                                                          // jne past
    const size_t miss_epoch = e.offset();
    e.byte(0);
    emit::restore_flags(e);
    reg_base_index(e, false, 0xFF, 4, kTable, kIndex, 16);                 // jmp [r9 + r10 + 16]
    if (e.full) return;
    const size_t past = e.offset();
    e.start[miss_rip] = static_cast<uint8_t>(past - (miss_rip + 1));
    e.start[miss_epoch] = static_cast<uint8_t>(past - (miss_epoch + 1));
}
