// The block engine's cache, its decoder of runs and its loop (block.h).
#include "block.h"

#include <stdlib.h>
#include <string.h>

#include "code_cache.h"
#include "events.h"
#include "handlers.h"
#include "huge_memory.h"
#include "mmu.h"
#include "translate.h"
#include "translate_profile.h"

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr unsigned kMaxInstructionLength = 15;

// The reference handlers that continue a block (continues_block).
#define X86_STRAIGHT_LINE(X)                                                                                   \
    X(x86_op_alu_rm_reg) X(x86_op_alu_reg_rm) X(x86_op_alu_acc_imm) X(x86_op_alu_rm_imm) X(x86_op_test_rm_reg)     \
    X(x86_op_test_rm_imm) X(x86_op_test_acc_imm) X(x86_op_inc_rm) X(x86_op_dec_rm) X(x86_op_not_rm)               \
    X(x86_op_neg_rm) X(x86_op_mul_rm) X(x86_op_imul1_rm) X(x86_op_div_rm) X(x86_op_idiv_rm)                       \
    X(x86_op_imul_reg_rm) X(x86_op_imul_reg_rm_imm) X(x86_op_cmpxchg) X(x86_op_cmpxchg16b) X(x86_op_xadd)         \
    X(x86_op_cmc) X(x86_op_clc) X(x86_op_stc) X(x86_op_cld) X(x86_op_std) X(x86_op_sahf) X(x86_op_lahf)           \
    X(x86_op_mov_rm_reg) X(x86_op_mov_reg_rm) X(x86_op_mov_rm_imm) X(x86_op_mov_reg_imm) X(x86_op_mov_acc_moffs)  \
    X(x86_op_mov_moffs_acc) X(x86_op_movzx_byte) X(x86_op_movzx_word) X(x86_op_movsx_byte) X(x86_op_movsx_word)   \
    X(x86_op_movsxd) X(x86_op_lea) X(x86_op_xchg_rm_reg) X(x86_op_xchg_acc_reg) X(x86_op_cbw) X(x86_op_cwd)       \
    X(x86_op_bswap) X(x86_op_cmovcc) X(x86_op_setcc) X(x86_op_xlat) X(x86_op_movnti) X(x86_op_bt_rm_reg)          \
    X(x86_op_bt_rm_imm) X(x86_op_bsf) X(x86_op_bsr) X(x86_op_popcnt) X(x86_op_shift_one) X(x86_op_shift_cl)       \
    X(x86_op_shift_imm) X(x86_op_shld) X(x86_op_shrd) X(x86_op_push_reg) X(x86_op_pop_reg) X(x86_op_push_imm)     \
    X(x86_op_push_rm) X(x86_op_pop_rm) X(x86_op_enter) X(x86_op_leave) X(x86_op_pushf) X(x86_op_nop)              \
    X(x86_op_movu_load) X(x86_op_mova_load) X(x86_op_movu_store) X(x86_op_mova_store) X(x86_op_movnt_store)       \
    X(x86_op_movs_load) X(x86_op_movs_store) X(x86_op_movlp_load) X(x86_op_movhp_load) X(x86_op_movlp_store)      \
    X(x86_op_movhp_store) X(x86_op_movd_to_xmm) X(x86_op_movd_from_xmm) X(x86_op_movq_load) X(x86_op_movq_store)  \
    X(x86_op_movmsk) X(x86_op_sse_packed) X(x86_op_sse_shift_imm) X(x86_op_pshuf) X(x86_op_shufp)                 \
    X(x86_op_pinsrw) X(x86_op_pextrw) X(x86_op_sse_float) X(x86_op_sse_compare) X(x86_op_sse_comis)               \
    X(x86_op_cvtsi2s) X(x86_op_cvts2si)

// Branches within the guest's code, which leave the PIC and the flags
// that steer events as they were.
#define X86_BRANCHES(X)                                                                                        \
    X(x86_op_jcc) X(x86_op_jmp_rel) X(x86_op_call_rel) X(x86_op_jmp_rm) X(x86_op_call_rm) X(x86_op_ret)           \
    X(x86_op_ret_imm) X(x86_op_loop) X(x86_op_jrcxz)

#define X86_LISTED(h) h,

// Handlers after which the next instruction decodes, translates and takes
// interrupts as before, and rip is on the next instruction: only these
// continue a block.  Whatever else ends it (branches, the string
// instructions, which may stop part-way, the system and I/O instructions,
// popf, x87, fxrstor and anything added later until it is listed here).
bool continues_block(x86_handler h) {
    static const x86_handler kStraightLine[] = {X86_STRAIGHT_LINE(X86_LISTED)};
    for (x86_handler s : kStraightLine)
        if (s == h) return true;
    return false;
}

bool is_branch(x86_handler h) {
    static const x86_handler kBranches[] = {X86_BRANCHES(X86_LISTED)};
    for (x86_handler b : kBranches)
        if (b == h) return true;
    return false;
}

// Whether a block's handler for `in` (with its reference handler) is one
// of the rip-free records (x86_record::rip_free), given that it is
// specialised: the register forms, rAX, imm and mov r, imm; never a branch
// (nor the joined compare and branch, which build() leaves out).
bool may_be_rip_free(const x86_insn *in) {
    const x86_handler h = in->handler;
    return (in->mod == 3 && !is_branch(h)) || h == x86_op_alu_acc_imm || h == x86_op_test_acc_imm ||
           h == x86_op_mov_reg_imm || (h == x86_op_lea && in->mod != 3 && in->base != kRipBase);
}

// Whether a record may leave rip behind it: rip-free, or an access record
// (an address of a base register and an index, as the block's handlers
// take them, or a push or pop of a register).
bool may_leave_rip(const x86_insn *in) {
    const x86_handler h = in->handler;
    return may_be_rip_free(in) || (in->mod != 3 && in->addrsize == 8 && in->segment == kX86NoSegment && in->base < 16) ||
           ((h == x86_op_push_reg || h == x86_op_pop_reg) && in->opsize == 8);
}

// The most a record's rip_step may owe for the records before it that
// left rip, with room for its own length, below kRipLeft.
constexpr unsigned kMostOwed = kRipLeft - 1 - kMaxInstructionLength;

// A reference handler a block keeps, as a record of the block: with the
// look for a rewrite of the block's page after it where it may reach memory.
x86_handler threaded_reference(x86_handler h, bool memory) {
    struct threaded_pair {
        x86_handler reference, plain, watched;
    };
#define X86_THREADED(h) {h, x86_threaded<h, x86_record::plain>, x86_threaded<h, x86_record::memory>},
    static const threaded_pair kThreaded[] = {X86_STRAIGHT_LINE(X86_THREADED) X86_BRANCHES(X86_THREADED)};
#undef X86_THREADED
    for (const threaded_pair &t : kThreaded)
        if (t.reference == h) return memory ? t.watched : t.plain;
    return nullptr;  // build() takes no other
}

// Whether `in` writes registers only: a block of such records (bar its last)
// cannot rewrite itself, and runs without looking at its page's generation.
bool writes_registers_only(const x86_insn *in) {
    static const x86_handler kRegisterOnly[] = {
        x86_op_mov_reg_imm, x86_op_alu_acc_imm, x86_op_test_acc_imm, x86_op_cbw, x86_op_cwd, x86_op_bswap,
        x86_op_clc, x86_op_stc, x86_op_cmc, x86_op_cld, x86_op_std, x86_op_sahf, x86_op_lahf, x86_op_nop,
        x86_op_xchg_acc_reg,
    };
    // mod 3 comes only from a ModRM byte, and names registers for all but
    // push r/m.
    if (in->mod == 3) return in->handler != x86_op_push_rm;
    for (x86_handler h : kRegisterOnly)
        if (h == in->handler) return true;
    return false;
}

x86_block_slot *set_for(x86_block_cache *cache, const uint8_t *host) {
    const uint64_t a = reinterpret_cast<uintptr_t>(host);
    return cache->slot[((a * 0x9E3779B97F4A7C15ull) >> 40) & (kBlockSets - 1)];
}

// The block decoded from `host` for a ring outside CPL 3 or CPL 3
// (`supervisor`), current or not, or null.
x86_block *lookup(x86_block_cache *cache, const uint8_t *host, bool supervisor) {
    x86_block_slot *set = set_for(cache, host);
    for (unsigned way = 0; way < kBlockWays; way++)
        if (set[way].host == host && set[way].block->supervisor == supervisor) return set[way].block;
    return nullptr;
}

// Files `b` in its set: in place of an older block from the same bytes, in
// an empty way, else in one taken in turn.  A block pushed out stays valid
// where a successor hint still leads to it.
void file(x86_block_cache *cache, x86_block *b) {
    x86_block_slot *set = set_for(cache, b->host);
    x86_block_slot *chosen = nullptr;
    for (unsigned way = 0; way < kBlockWays && chosen == nullptr; way++)
        if (set[way].host == b->host && set[way].block->supervisor == b->supervisor) chosen = &set[way];
    for (unsigned way = 0; way < kBlockWays && chosen == nullptr; way++)
        if (set[way].host == nullptr) chosen = &set[way];
    if (chosen == nullptr) chosen = &set[cache->built % kBlockWays];
    chosen->host = b->host;
    chosen->block = b;
}

void drop_all(x86_block_cache *cache) {
    memset(cache->slot, 0, sizeof cache->slot);
    cache->arena_used = 0;
    // The jump cache's entries name blocks that are gone.
    cache->chain_epoch++;
}

// Decodes the run at cpu.rip (whose bytes are at `host`) into a new block.
// Decoding ahead raises nothing the guest sees: an instruction that does
// not decode ends the block before it, and is met (and its fault raised) on
// the reference path when it is reached, as is any instruction a block does
// not take.  A block of no records says the reference runs what is there.
// `*dropped` tells that every earlier block is gone.
x86_block *build(x86_machine *m, const uint8_t *host, bool *dropped) {
    x86_block_cache *cache = m->block_cache;
    x86_cpu *cpu = &m->cpu;
    constexpr uint64_t kLargest =
        sizeof(x86_block) + (kBlockMaxInstructions + 1) * sizeof(x86_insn) + kBlockMaxInstructions;
    *dropped = false;
    if (cache->arena_used + kLargest > kBlockArenaBytes) {
        drop_all(cache);
        *dropped = true;
    }
    auto *b = reinterpret_cast<x86_block *>(cache->arena + cache->arena_used);
    x86_insn *out = b->records();
    const uint64_t rip = cpu->rip;
    const uint64_t cr2 = cpu->cr2;
    const uint8_t vector = cpu->fault_vector;
    const bool has_error = cpu->fault_has_error;
    const uint32_t error = cpu->fault_error;
    uint64_t at = rip;
    unsigned count = 0;
    bool may_write = false;
    uint8_t forms[kBlockMaxInstructions];
    bool pair = false;
    x86_handler previous_reference = nullptr;
    x86_handler references[kBlockMaxInstructions];
    bool memory[kBlockMaxInstructions];
    bool leaves_rip[kBlockMaxInstructions];
    // The bytes since the last record that surely moves rip: the step a
    // record's uint8_t rip_step takes at most stays in range.
    unsigned owed = 0;
    const bool supervisor = cpu->cpl != 3;
    while (count < kBlockMaxInstructions) {
        // The decoder fetches up to 15 bytes: from here on they could reach
        // the next page, whose walk the guest would see.
        if ((at & (kPageSize - 1)) > kPageSize - kMaxInstructionLength) break;
        cpu->rip = at;
        x86_insn *in = &out[count];
        if (!x86_decode(m, in)) break;
        const x86_handler reference = in->handler;
        const bool goes_on = continues_block(reference);
        // Whatever is neither plain nor a branch is the reference's.
        if (!goes_on && !is_branch(reference)) break;
        if (may_leave_rip(in)) {
            if (owed + in->length > kMostOwed) break;
            owed += in->length;
        } else {
            owed = 0;
        }
        if (goes_on && !writes_registers_only(in)) may_write = true;
        if (count > 0 && x86_block_fuse(&out[count - 1], previous_reference, in, m->translate_threshold == 0)) {
            forms[count - 1] = x86_translate_fused_form(forms[count - 1], in);
            at += in->length;
            pair = true;
            break;
        }
        forms[count] = x86_translate_form(in);
        in->handler = x86_block_handler(in, supervisor, &leaves_rip[count]);
        previous_reference = references[count] = reference;
        memory[count] = !writes_registers_only(in);
        at += in->length;
        count++;
        if (!goes_on) break;
    }
    x86_block_drop_dead_flags(out, references, count, pair, supervisor, leaves_rip);
    owed = 0;
    for (unsigned i = 0; i < count; i++) {
        x86_insn *in = &out[i];
        const bool specialised = in->handler != references[i];
        x86_insn reference = *in;
        reference.handler = references[i];
        if (specialised && !(pair && i == count - 1) && may_be_rip_free(&reference)) {
            in->rip_step = 0;
            owed += in->length;
        } else if (leaves_rip[i]) {
            in->rip_step = static_cast<uint8_t>((owed + in->length) | kRipLeft);
            owed += in->length;
        } else {
            in->rip_step = static_cast<uint8_t>(owed + in->length);
            owed = 0;
        }
        if (!specialised) in->handler = threaded_reference(references[i], memory[i]);
    }
    memset(&out[count], 0, sizeof out[count]);
    out[count].handler = owed != 0 ? x86_block_end_step : x86_block_end;
    out[count].rip_step = static_cast<uint8_t>(owed);
    cpu->rip = rip;
    cpu->cr2 = cr2;
    cpu->fault_vector = vector;
    cpu->fault_has_error = has_error;
    cpu->fault_error = error;
    const uint64_t page = static_cast<uint64_t>(host - m->vm->guest_mem) / kPageSize;
    x86_decode_cache_note_code(m, host);
    // Headers start on a cache line, so one line brings a header and its
    // first record.
    cache->arena_used += (sizeof(x86_block) + (count + 1) * sizeof(x86_insn) + count + 63) & ~uint64_t{63};
    cache->built++;
    b->host = host;
    b->successor[0] = b->successor[1] = nullptr;
    b->page = page;
    b->generation = m->decode_cache->page_generation[page];
    b->count = static_cast<uint16_t>(count);
    b->bytes = static_cast<uint16_t>(at - rip);
    b->may_rewrite_itself = may_write;
    b->ends_in_pair = pair;
    b->supervisor = supervisor;
    memcpy(b->forms(), forms, count);
    b->runs = 0;
    b->instructions = static_cast<uint16_t>(count + (pair ? 1 : 0));
    b->chain_rip = 0;
    b->chain_epoch = ++cache->chain_epoch;  // decoding may have filled fetch translations
    b->translated = nullptr;
    b->translated_records = b->translated_instructions = 0;
    b->translated_loops = b->translated_branch = false;
    b->translated_delta = 0;
    b->translated_memory = b->translated_user = false;
    b->translated_entry = b->translated_link[0] = b->translated_link[1] = b->translated_link[2] = 0;
    b->translated_body = 0;
    b->translated_resumes = false;
    b->translated_map = b->translated_kept = 0x4444444444444444ull;  // kNoHostRegister for each
    file(cache, b);
    return b;
}

// The state the reference must see at the instruction: an event it would
// take first, or a mode the block does not model (single-stepping, or RF
// still to be cleared after one instruction).  `pic_pending` is what the
// PIC answered last: it changes only by the run loop's look at the lines or
// in a reference step (I/O, an event delivered), after which it is asked
// again.
bool needs_reference(const x86_machine *m, bool pic_pending) {
    const x86_cpu &cpu = m->cpu;
    if (m->shutdown || cpu.interrupt_shadow || cpu.halted || (cpu.rflags & (kFlagTF | kFlagRF)) != 0) return true;
    return (cpu.rflags & kFlagIF) != 0 && pic_pending;
}

// Whether the code of `from` may jump straight into that of `to` where it
// leaves by `exit`: both translated, `from` whole, `to` the block at that exit's target in the same page of guest RAM,
// decoded from the same generation of it (a write to the page retires both
// at once), and looking into the same privilege's translation cache.  Its
// branch needs no canonical check at any linear address of the page: code
// runs translated only far from the non-canonical hole (translate_link.h).
bool may_link(const x86_block *from, unsigned exit, const x86_block *to) {
    if (from->translated == nullptr || from->translated_link[exit] == 0) return false;
    if (to->page != from->page || to->generation != from->generation || to->translated_user != from->translated_user)
        return false;
    int64_t delta = exit == 0 ? from->bytes : from->translated_delta;
    if (exit == 2) {
        delta = 0;
        for (unsigned i = 0; i < from->translated_records; i++) delta += from->records()[i].length;
    }
    return to->host - from->host == delta;
}

// Whether the code of `from` leaves every guest register `to` loads in the
// host register `to` loads it into.
bool keeps_registers_for(const x86_block *from, const x86_block *to) {
    for (unsigned g = 0; g < 16; g++) {
        const uint64_t h = to->translated_map >> (4 * g) & 0xF;
        if (h != kNoHostRegister && (from->translated_kept >> (4 * g) & 0xF) != h) return false;
    }
    return true;
}

// Patches the jump, through the code cache's writable view; it is taken
// from then on.  Past the target's loads where `from` leaves them in place.
void link(x86_machine *m, x86_block *from, unsigned exit, const x86_block *to) {
    const uint32_t at = from->translated_link[exit];
    const uint32_t target = to->translated_body != 0 && keeps_registers_for(from, to) ? to->translated_body
                                                                                     : to->translated_entry;
    const int32_t rel = static_cast<int32_t>(static_cast<int64_t>(target) - (int64_t{at} + 4));
    memcpy(m->code_cache->writable + at, &rel, sizeof rel);
    from->translated_link[exit] = 0;
    m->translated_links++;
}

// Where the block that translated code answered from started: from the
// rip of record `first` where it stopped inside the block (its records'
// lengths are known); after a whole block the rip it started at is no
// longer known (it may have been entered from another page's code), and
// kUnknownStart says so.
constexpr uint64_t kUnknownStart = ~uint64_t{0};
uint64_t start_of_last(const x86_machine *m, const x86_block *b, unsigned first) {
    if (first >= b->count) return kUnknownStart;
    uint64_t rip = m->cpu.rip;
    for (unsigned i = 0; i < first; i++) rip -= b->records()[i].length;
    return rip;
}

// Which exit of `b` (started at `start`, or kUnknownStart) led to `next`:
// 0 past its end, 1 by its branch.  Without the start, by the offsets in
// the page, which only a hint depends on: may_link checks the hosts.
unsigned exit_taken(const x86_block *b, uint64_t start, uint64_t next) {
    if (start != kUnknownStart) return next == start + b->bytes ? 0 : 1;
    const uint64_t end = (reinterpret_cast<uintptr_t>(b->host) + b->bytes) & (kPageSize - 1);
    return (next & (kPageSize - 1)) == end ? 0 : 1;
}

struct block_end {
    x86_status status;  // of the last record run; after a fault, rip is back on it
    unsigned ran;       // records run, the faulting one included
};

// Runs a block's records from `first` (at cpu.rip) to its end: X86_NEXT
// when all ran, else what stopped it (block_stopped).  A write to the
// block's own page ends it after the writing record, since what follows
// may have changed (x86_block_rewritten).
inline x86_status start_records(x86_machine *m, const x86_block *b, unsigned first) {
    m->block_cache->running = b;
    const x86_insn *const start = b->records() + first;
    // Entered at a record after a side exit, rip on it: the records right
    // before it that left rip (x86_rip_left) left their lengths for it to add.
    for (const x86_insn *in = start; in != b->records() && x86_rip_left(&in[-1]); in--) m->cpu.rip -= in[-1].length;
    return start->handler(m, start);
}

// Where and how a block that did not run to its end stopped.
block_end block_stopped(const x86_machine *m, const x86_block *b, unsigned first, x86_status status) {
    // Cut after a write into its page (at its last record perhaps), or
    // stopped by a record.
    return {status == kBlockCut ? X86_NEXT : status,
            static_cast<unsigned>(m->block_cache->stop - (b->records() + first))};
}

// Outside a chain: no budget, so the end record goes on into nothing.
inline block_end run_records(x86_machine *m, const x86_block *b, unsigned first) {
    m->block_cache->chain_budget = 0;
    const x86_status status = start_records(m, b, first);
    if (__builtin_expect(status == X86_NEXT, 1)) return {X86_NEXT, b->count - first};
    return block_stopped(m, b, first, status);
}

// Where a chain of blocks stopped: the block that ran last and the rip it
// started at, and how its last record ended.
struct chain_end {
    x86_block *block;
    uint64_t rip;
    block_end end;
    int64_t budget;  // what is left of it after the whole blocks
};

// Whether a chain may go on into `b`: a block of records, current, at the
// host address of the code at cpu.rip, and not the translator's to run or
// to count towards translating.
inline bool chains_into(const x86_machine *m, x86_block *b, const x86_page_generation *generations) {
    const uint64_t rip = m->cpu.rip;
    const uint64_t epoch = m->block_cache->chain_epoch;
    // A write that retires code moves the epoch on too.
    if (b->chain_rip == rip && b->chain_epoch == epoch) return true;
    if (b->generation != generations[b->page] || b->supervisor != (m->cpu.cpl != 3)) return false;
    const uint64_t page = rip >> 12;
    const x86_tlb_entry &fetch = m->tlb.entry[X86_FETCH][m->cpu.cpl == 3 ? 1 : 0][page % kTlbEntries];
    if (fetch.page == page && (rip & (kPageSize - 1)) <= kPageSize - kMaxInstructionLength &&
        b->host == fetch.host + (rip & (kPageSize - 1)) && b->count != 0 && b->translated == nullptr &&
        (m->translate_threshold == 0 || b->runs >= m->translate_threshold)) {
        b->chain_rip = rip;
        b->chain_epoch = epoch;
        return true;
    }
    return false;
}

// Runs `b` (at cpu.rip, current, untranslated) and then, while `budget`
// lasts, the blocks its successor hints lead to while each hint holds: the
// hot path of a loop, kept apart from the run loop.  The record that ends a
// block goes straight on into the next one's records where the hint was
// checked in this chain epoch already (x86_block_chain_exit); the loop here
// checks the rest.  `budget` comes back less what the whole blocks took.
__attribute__((noinline)) chain_end run_chain(x86_machine *m, x86_block *b, int64_t budget) {
    x86_cpu *cpu = &m->cpu;
    x86_block_cache *cache = m->block_cache;
    const x86_page_generation *generations = m->decode_cache->page_generation;
    for (;;) {
        cache->chain_budget = budget;
        cache->chain_block_rip = cpu->rip;
        const x86_status status = start_records(m, b, 0);
        // The blocks the end records went on into ran whole, and took
        // their instructions from the budget; the last is the one that
        // ran last.
        b = const_cast<x86_block *>(cache->running);
        const uint64_t rip = cache->chain_block_rip;
        budget = cache->chain_budget;
        if (__builtin_expect(status != X86_NEXT, 0)) {
            // A fault, a halt or an early end: the run loop takes it from
            // here, as it does when the budget is spent or no hint holds.
            // A block cut at its last record ran whole.
            const block_end end = block_stopped(m, b, 0, status);
            x86_translate_profile_records(m, b, 0, end.ran);
            if (end.status != X86_NEXT || end.ran != b->count) return {b, rip, end, budget};
            budget -= b->instructions;
        } else {
            x86_translate_profile_records(m, b, 0, b->count);
        }
        x86_block *next = b->successor[cpu->rip == rip + b->bytes ? 0 : 1];
        if (__builtin_expect(budget <= 0 || next == nullptr || !chains_into(m, next, generations), 0))
            return {b, rip, {X86_NEXT, b->count}, budget};
        b = next;
    }
}

}  // namespace

// After a reference's branch, or a record that is not one.
x86_status x86_block_end(x86_machine *m, const x86_insn *) {
    const x86_block_cache *cache = m->block_cache;
    const uint64_t rip = m->cpu.rip;
    return x86_block_chain_exit(m, rip == cache->chain_block_rip + cache->running->bytes ? 0 : 1, rip);
}

// After records that left rip behind them, which are never branches.
x86_status x86_block_end_step(x86_machine *m, const x86_insn *in) {
    const uint64_t rip = m->cpu.rip + in->rip_step;
    m->cpu.rip = rip;
    return x86_block_chain_exit(m, 0, rip);
}

x86_status x86_block_stopped(x86_machine *m, const x86_insn *in, x86_status status, uint64_t rip) {
    if (status == X86_FAULT) m->cpu.rip = rip;
    m->block_cache->stop = in + 1;
    return status;
}


bool x86_block_cache_init(x86_machine *m) {
    auto *cache = static_cast<x86_block_cache *>(x86_huge_zeroed(sizeof(x86_block_cache)));
    if (cache == nullptr) return false;
    cache->arena = static_cast<uint8_t *>(x86_huge_zeroed(kBlockArenaBytes));
    if (cache->arena == nullptr) {
        x86_huge_free(cache, sizeof(x86_block_cache));
        return false;
    }
    x86_jump_cache_clear(&cache->jumps);
    m->block_cache = cache;
    return true;
}

void x86_block_cache_free(x86_machine *m) {
    x86_block_cache *cache = m->block_cache;
    if (cache == nullptr) return;
    x86_huge_free(cache->arena, kBlockArenaBytes);
    x86_huge_free(cache, sizeof(x86_block_cache));
    m->block_cache = nullptr;
}

void x86_block_cache_wake(x86_machine *m, uint64_t records) {
    if (m->block_cache != nullptr) m->block_cache->translated_from = m->instructions + records;
}

void x86_block_cache_flush(x86_machine *m) {
    if (m->block_cache != nullptr) drop_all(m->block_cache);
}

x86_step_result x86_run_blocks(x86_machine *m, int64_t *budget) {
    x86_cpu *cpu = &m->cpu;
    x86_block_cache *cache = m->block_cache;
    const x86_page_generation *generations = m->decode_cache->page_generation;
    x86_block *previous = nullptr;
    unsigned previous_exit = 0;
    bool pic_pending = pic_interrupt_pending(&m->pic);
    // Kept here and written back at every way out.
    int64_t left = *budget;
    uint64_t ran = 0;
    // The host may have put the processor in another ring since the last
    // call (the translation cache notes its own flushes).
    if (cpu->cpl != cache->chain_cpl) cache->chain_epoch++;
    x86_step_result result = X86_STEP_DONE;
    while (left > 0) {
        uint64_t rip = cpu->rip;
        const uint64_t page = rip >> 12;
        const x86_tlb_entry &fetch = m->tlb.entry[X86_FETCH][cpu->cpl == 3 ? 1 : 0][page % kTlbEntries];
        x86_block *b = nullptr;
        // After a block nothing that steers events has changed since the
        // last look: its records are plain instructions and branches.
        // Code in the last 14 bytes of a page is the reference's (build()).
        if ((previous != nullptr || !needs_reference(m, pic_pending)) && fetch.page == page &&
            (rip & (kPageSize - 1)) <= kPageSize - kMaxInstructionLength) {
            const uint8_t *host = fetch.host + (rip & (kPageSize - 1));
            b = previous != nullptr && previous_exit < 2 ? previous->successor[previous_exit] : nullptr;
            const bool supervisor = cpu->cpl != 3;
            if (b == nullptr || b->host != host || b->generation != generations[b->page] ||
                b->supervisor != supervisor) {
                b = lookup(cache, host, supervisor);
                if (b == nullptr || b->generation != generations[b->page]) {
                    bool dropped;
                    b = build(m, host, &dropped);
                    if (dropped) previous = nullptr;
                }
                if (previous != nullptr && previous_exit < 2) previous->successor[previous_exit] = b;
            }
        }
        if (b != nullptr && b->count != 0) {
            unsigned first = 0;
            block_end end_of_block;
            uint64_t block_rip = rip;  // where the block that ran last started
            if (b->translated == nullptr && m->translate_threshold != 0 && ++b->runs == m->translate_threshold &&
                (++cache->chain_epoch, x86_translate(m, b, rip) == X86_CODE_CACHE_FULL)) {
                // Every translation goes with its block; then the cache
                // starts again, empty.
                drop_all(cache);
                x86_translate_recycle(m);
                previous = nullptr;
                continue;
            }
            // Translated code runs far from the non-canonical hole, so
            // that none of its branches (nor those of the blocks it goes on
            // into) needs a canonical check, at the privilege its memory
            // looks were made for, and never where an alignment check
            // could apply (CPL 3 with CR0.AM and RFLAGS.AC): the block
            // engine faults as the reference does.  None of these changes
            // while translated code runs, so they hold for every block it
            // goes on into.
            if (b->translated != nullptr && m->instructions + ran >= cache->translated_from &&
                x86_translated_code_may_run_at(rip) && (cpu->cpl == 3) == b->translated_user &&
                !x86_alignment_checked(m, false)) {
                if (b->translated_entry != 0) {
                    if (previous != nullptr && may_link(previous, previous_exit, b)) link(m, previous, previous_exit, b);
                    x86_jump_cache_note(m, rip, b);
                }
                const int64_t instructions = b->translated_instructions;
                m->translated_left = left;
                m->translated_block = b;
                const uint64_t answer =
                    b->translated(cpu, b->translated_loops && left > instructions ? left / instructions : 1);
                // A side exit leaves rip on its record, which runs next.
                // The code may have gone on into the code of blocks after
                // it: the last one's record is answered, and every block
                // counted its instructions off.
                first = static_cast<unsigned>(answer & 0xFF);
                x86_translate_profile_translated(m->translated_block);
                const int64_t done = left - m->translated_left;
                x86_block *last = m->translated_block;
                if (last != b) {
                    b = last;
                    rip = block_rip = start_of_last(m, b, first);
                }
                ran += static_cast<uint64_t>(done);
                m->translated_instructions += static_cast<uint64_t>(done);
                left -= done;
                if (first == b->count) {
                    previous = b;
                    previous_exit = exit_taken(b, rip, cpu->rip);
                    continue;
                }
                // The rest from a block of its own, which may be translated
                // and which this code may then go on into.
                if (first == b->translated_records && b->translated_resumes) {
                    previous = b;
                    previous_exit = 2;
                    continue;
                }
            }
            if (first == 0 && b->translated == nullptr) {
                const chain_end chained = run_chain(m, b, left);
                ran += static_cast<uint64_t>(left - chained.budget);
                left = chained.budget;
                b = chained.block;
                block_rip = chained.rip;
                if (chained.end.status == X86_NEXT && chained.end.ran == b->count) {
                    previous = b;
                    previous_exit = cpu->rip == block_rip + b->bytes ? 0 : 1;
                    continue;
                }
                end_of_block = chained.end;
            } else {
                end_of_block = run_records(m, b, first);
                x86_translate_profile_records(m, b, first, end_of_block.ran);
            }
            const block_end end = end_of_block;
            if (end.status == X86_NEXT) {
                const unsigned instructions = end.ran + (b->ends_in_pair && first + end.ran == b->count ? 1 : 0);
                ran += instructions;
                left -= instructions;
                previous = b;
                previous_exit = cpu->rip == block_rip + b->bytes ? 0 : 1;
                continue;
            }
            ran += end.ran;
            left -= end.ran;
            if (end.status == X86_HALT || end.status == X86_END_RUN) {
                result = end.status == X86_HALT ? X86_STEP_HALTED : X86_STEP_END;
                break;
            }
            // A record faulted, rip back on it: the reference runs that
            // instruction again from the same state (a faulting instruction
            // changed nothing), and raises and delivers its fault with
            // every rule it knows.
            ran--;
            left++;
        }
        left--;
        m->instructions += ran;
        ran = 0;
        const uint8_t cpl = cpu->cpl;
        result = x86_step(m);
        // Fetch translations are kept by privilege: a step into another
        // ring changes which apply (the translation cache notes its own
        // changes).
        if (cpu->cpl != cpl) cache->chain_epoch++;
        if (result != X86_STEP_DONE) break;
        previous = nullptr;
        pic_pending = pic_interrupt_pending(&m->pic);
    }
    m->instructions += ran;
    *budget = left;
    cache->chain_cpl = cpu->cpl;
    return result;
}
