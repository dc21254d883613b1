// The block engine: runs of guest instructions decoded once into contiguous
// records and run one after another, with one lookup, one fetch check and
// one look for a pending event per block.  A block starts anywhere, stays in
// one page of guest RAM and ends after a branch, before a system or I/O
// instruction (anything that may change how the following bytes decode,
// translate or take interrupts, which the reference runs), at its page's
// end, or before an instruction that does not decode.  Blocks are found by
// the host address of their first byte (so every linear alias of a page
// shares them), retired through the decode cache's page generations when
// their page is written, and remember the blocks that ran after them last,
// so that a loop goes from block to block without the lookup.  What a block
// does not model (a pending interrupt, single-stepping, an interrupt shadow,
// a halt, code at a page's end, a fault) is left to the per-instruction
// path, x86_step, which stays the reference: a record that faults is run
// again there, from the same state, and the reference raises and delivers.
#pragma once

#include <stdint.h>

#include <type_traits>

#include "decode_cache.h"
#include "insn.h"
#include "machine.h"
#include "run.h"
#include "translate_link.h"

constexpr unsigned kBlockMaxInstructions = 32;
// Sets of kBlockWays slots each, by a hash of the first byte's address: a
// kernel's working set of blocks fits without slots taking each other's.
constexpr unsigned kBlockWays = 4;
constexpr unsigned kBlockSets = 1u << 15;
// Blocks, each a header and its records side by side, for every block at
// once; when it runs out, every block is dropped and the arena starts again.
constexpr uint64_t kBlockArenaBytes = 16u << 20;

// Translated code of a block's first records (translate.h): called with the
// processor and how many passes a block that loops may make, answers the
// record to go on from (of the block it names in translated_block, having
// gone on into others perhaps) and counts what it ran off translated_left.
using x86_translated_code = uint64_t (*)(x86_cpu *cpu, uint64_t passes);

// rsp, which never holds a guest register in translated code.
constexpr unsigned kNoHostRegister = 4;

using x86_page_generation = std::remove_reference_t<decltype(*x86_decode_cache::page_generation)>;

struct x86_block {
    const uint8_t *host;       // the first instruction's first byte
    // The blocks that ran after this one last: [0] after falling off its
    // end, [1] after a branch left it.  A hint, checked before use.
    x86_block *successor[2];
    uint64_t page;             // its page of guest RAM, as the decode cache counts pages
    x86_page_generation generation;  // that page's generation when decoded
    uint16_t count;            // records, right after the header
    uint16_t bytes;            // the length of all its instructions
    // A record before the last may write memory (its own code perhaps).
    bool may_rewrite_itself;
    // The last record is a compare and the branch after it: two
    // instructions.
    bool ends_in_pair;
    // Decoded outside CPL 3, and run only there: its loads and stores look
    // into the supervisor's half of the translation cache alone, with no
    // alignment check.  The same bytes run at CPL 3 are a block of their
    // own.
    bool supervisor;
    // The translator's: runs until it looks, then its code, or null.
    bool translated_loops;     // may run itself again, up to the passes given
    bool translated_branch;    // ends in the block's branch, `translated_delta` from its start
    uint16_t translated_records;
    uint16_t translated_instructions;  // in one pass: the records, a pair counting two
    uint32_t runs;
    int32_t translated_delta;
    // The guest instructions its records hold (a joined pair counting two).
    uint16_t instructions;
    // The rip and the cache's chain epoch at which a chain last came in
    // here after every check: while both still hold, the fetch
    // translation, the translator's claim and the block's page are as
    // they were then.
    uint64_t chain_epoch;
    uint64_t chain_rip;
    // It reaches memory through the translation cache of one privilege:
    // user (CPL 3) or not.
    bool translated_memory;
    bool translated_user;
    x86_translated_code translated;
    // Where the translated code of a block may be entered from another's (guest registers in the processor record,
    // guest flags in the host's), and the rel32 of its jumps to the block
    // after it, [0] after falling off its end, [1] after its branch, which
    // the run loop patches to that block's entry once both are translated
    // in the same page: offsets into the code cache, 0 for none.
    uint32_t translated_entry;
    // [2]: where the translated records end before the block does, at a
    // record the translator takes but could not fit (its registers, say):
    // the run loop goes on from there as from a block's end, into a block
    // of its own that starts there.
    uint32_t translated_link[3];
    bool translated_resumes;
    // Past the loads of the guest's registers (0 for a block that loops):
    // where another block's code may go on with them still in host
    // registers, when it keeps each of them in the one this block loads
    // it into.  By guest register, 4 bits each: the host register it is
    // loaded into, and the one that still holds it where the code leaves
    // for another's (kNoHostRegister, rsp, for none).
    uint32_t translated_body;
    uint64_t translated_map;
    uint64_t translated_kept;

    const x86_insn *records() const { return reinterpret_cast<const x86_insn *>(this + 1); }
    x86_insn *records() { return reinterpret_cast<x86_insn *>(this + 1); }
    // After the records and the one that ends them (x86_block_end), one
    // byte per record: its form for the translator.
    const uint8_t *forms() const { return reinterpret_cast<const uint8_t *>(records() + count + 1); }
    uint8_t *forms() { return reinterpret_cast<uint8_t *>(records() + count + 1); }
};
static_assert(sizeof(x86_block) % alignof(x86_insn) == 0, "records follow the header");

struct x86_block_slot {
    const uint8_t *host;  // null: empty
    x86_block *block;
};

struct x86_block_cache {
    x86_block_slot slot[kBlockSets][kBlockWays];
    uint8_t *arena;
    uint64_t arena_used;
    uint64_t built;            // blocks decoded, for tests and the benchmark
    // Moves on with everything that may change fetch translations, what
    // the translator claims or which blocks are current (a fetch
    // translation cached or dropped, a change of ring, a decode, a
    // translation, a write that retires code), so that a chain_rip noted
    // before no longer matches.
    uint64_t chain_epoch;
    uint8_t chain_cpl;  // the ring the last run ended in
    // The machine's instruction count before which translated code is not
    // entered: set at each wake from hlt (x86_block_cache_wake).
    uint64_t translated_from;
    // The block whose records run (or ran last), for the look whether a
    // write moved its page's generation (x86_block_rewritten).
    const x86_block *running;
    // Past the record that stopped a block before its end.
    const x86_insn *stop;
    // While run_chain runs: what is left of its budget before the block
    // that runs (0 outside a chain) and where that block started, for its
    // end record to go on into the next block (x86_block_chain_exit).
    int64_t chain_budget;
    uint64_t chain_block_rip;
    // Where translated code looks up a target it could not be patched to
    // (translate_link.h).
    x86_jump_cache jumps;
};

// Allocates the cache; false when out of memory.
bool x86_block_cache_init(x86_machine *m);
void x86_block_cache_free(x86_machine *m);

// After a wake from hlt by the timer alone: the next kRecordsAfterWake
// instructions run on the blocks' records, translated or not.  An idle
// guest's tick runs the same thousand-odd instructions once, 100 times a
// second, cold in the host's caches, where each translated block's code of
// its own costs more to fetch than records whose handlers the blocks share
// (the test kernel's tick: about 100 us of the host's time on records,
// 140 us translated); a guest that goes on running past them is back on
// translated code.  A wake by a line a host thread raised (input, say)
// starts more work than a tick, and runs translated code at once.
constexpr uint64_t kRecordsAfterWake = 8192;
// The next `records` instructions (0 or kRecordsAfterWake) run on records.
void x86_block_cache_wake(x86_machine *m, uint64_t records);

// Forgets every block (x86_decode_cache_flush calls it).
void x86_block_cache_flush(x86_machine *m);

// Runs blocks (and reference steps where a block does not apply) while
// `*budget` is positive; each instruction, delivered event or reference step
// takes one from it, and a block started is run to its end, so the budget
// may go below zero by less than a block.  DONE when the budget is spent,
// else what the step or instruction that ended the run answered.  With a
// budget of 1 it runs exactly one block or one reference step.
x86_step_result x86_run_blocks(x86_machine *m, int64_t *budget);

// Makes `compare` (a record decoded as a cmp or test whose reference
// handler is `reference`, already given its block handler) and the `jcc`
// after it one record that runs both; false, changing nothing, for pairs
// it does not join.  With `alu`, for a block the translator never takes
// (it knows only the compares' pairs), add, or, and, sub and xor of
// registers or an immediate and inc and dec of a register join their jcc
// too.
bool x86_block_fuse(x86_insn *compare, x86_handler reference, const x86_insn *jcc, bool alu);

// The handler a block runs for `in`: one chosen for its operand size, form,
// operation or condition where one exists (block_handlers.cpp), else the
// reference's own.
// `supervisor`: for a block decoded outside CPL 3, which runs only there.
// `*leaves_rip`: the handler is an access record, which moves rip only
// where its access is not answered inline (x86_rip_left).
x86_handler x86_block_handler(const x86_insn *in, bool supervisor, bool *leaves_rip);

// What a record does with the status flags, from its reference handler:
// those it may read, those it surely writes, those it may change; whether
// it may fault and whether it may write memory.
struct x86_flag_use {
    uint64_t reads, writes, touches;
    bool may_fault, stores;
};
x86_flag_use x86_block_flag_use(const x86_insn *in);

// The handler that does what `in` (a record with its reference handler)
// does but leave the status flags as they are, or null where there is none.
x86_handler x86_block_flagless_handler(const x86_insn *in, bool supervisor, bool *leaves_rip);

// Gives each of a block's `count` records whose flags no later record reads
// before another writes them its flagless handler.  Flags count as read at
// the block's end, before a record that may fault and after one that may
// write memory (which may end the block there), so that the state after
// every way out is the reference's.  `references` holds each record's
// reference handler.
// `leaves_rip` is updated for each handler changed.
void x86_block_drop_dead_flags(x86_insn *records, const x86_handler *references, unsigned count, bool ends_in_pair,
                               bool supervisor, bool *leaves_rip);

// How a block's records run: each record's handler does its instruction and
// then jumps straight into the next record's, until the block's end (its
// branch, or the record after its last, x86_block_end) goes on into the
// next block's records (x86_block_chain_exit) or returns X86_NEXT; no loop
// looks at a status, a counter or the block's end between them.  A record that stops the block
// early (a fault, a halt, a write into the block's own page) notes where in
// `stop` and returns its status: after a fault, rip is back on the record;
// after such a write, kBlockCut.
constexpr x86_status kBlockCut = static_cast<x86_status>(0x80);

// Whether the page of the block that runs was written since it was decoded.
inline bool x86_block_rewritten(const x86_machine *m) {
    const x86_block *b = m->block_cache->running;
    return m->decode_cache->page_generation[b->page] != b->generation;
}

x86_status x86_block_end(x86_machine *m, const x86_insn *in);
// The same after rip-free records, whose lengths it adds to rip.
x86_status x86_block_end_step(x86_machine *m, const x86_insn *in);
x86_status x86_block_stopped(x86_machine *m, const x86_insn *in, x86_status status, uint64_t rip);

// The end of a block's records in a chain (run_chain), left by `exit` (0
// past its end, 1 by its branch: cpu.rip is `rip`, the block's end or not):
// its instructions come off the budget, and where the budget lasts and the
// hint to the block after it was checked in this chain epoch, that block's
// records run next.  Else back to run_chain, which checks the rest.  The
// exit comes from where the end was made, so that the hint's load waits on
// no reload of rip.
inline x86_status x86_block_chain_exit(x86_machine *m, unsigned exit, uint64_t rip) {
    x86_block_cache *cache = m->block_cache;
    const x86_block *b = cache->running;
    const int64_t budget = cache->chain_budget - b->instructions;
    cache->chain_budget = budget;
#ifdef NIMBRAVA_TRANSLATE_PROFILE
    return X86_NEXT;  // run_chain counts each block that ran on records
#endif
    x86_block *next = b->successor[exit];
    if (budget <= 0 || next == nullptr || next->chain_rip != rip || next->chain_epoch != cache->chain_epoch)
        return X86_NEXT;
    cache->running = next;
    cache->chain_block_rip = rip;
    const x86_insn *first = next->records();
    return first->handler(m, first);
}

// rip moves only where it may be seen: a record of a register form that
// cannot fault (a specialised handler of a register form, build()) leaves
// it alone, and the next record that does look (or the block's end) moves
// it by its own length and theirs at once, its `rip_step`.  The rip-free
// records have a rip_step of 0.  A branch (always a block's last record)
// goes on into the next block itself, so that each kind of branch jumps
// from a place of its own.
enum class x86_record { rip_free, plain, memory, branch };

// An access record (a load or store through a base register and an index,
// a push or pop of a register)
// leaves rip alone too where its access is answered inline, and owes its
// length to the record after it as a rip-free record does; its rip_step
// holds how far rip is behind its end, with this bit, for its slow path.
// rip_step stays below it.
constexpr uint8_t kRipLeft = 0x80;

// Whether a record may leave rip behind it.
inline bool x86_rip_left(const x86_insn *in) { return in->rip_step == 0 || (in->rip_step & kRipLeft) != 0; }

// `H` as a record of a block.  `Kind` memory: H is a reference handler that
// may reach guest memory, whose write (a store, or the page walker's
// accessed and dirty bits) may land in the block's own page: a change to
// that page's generation then ends the block after it (what follows may
// have been rewritten).  The block's own handlers that reach memory answer
// kBlockCut for that themselves.
template <x86_handler H, x86_record Kind>
x86_status x86_threaded(x86_machine *m, const x86_insn *in) {
    x86_cpu *cpu = &m->cpu;
    if constexpr (Kind == x86_record::rip_free) {
        H(m, in);
        return in[1].handler(m, in + 1);
    }
    const uint64_t next = cpu->rip + in->rip_step;
    cpu->rip = next;
    const x86_status status = H(m, in);
    if (__builtin_expect(status != X86_NEXT, 0)) return x86_block_stopped(m, in, status, next - in->length);
    if (Kind == x86_record::memory && __builtin_expect(x86_block_rewritten(m), 0))
        return x86_block_stopped(m, in, kBlockCut, next);
    // A branch is its block's last record: rip past it is the block's end.
    if constexpr (Kind == x86_record::branch) {
        const uint64_t rip = cpu->rip;
        return x86_block_chain_exit(m, rip != next ? 1 : 0, rip);
    }
    return in[1].handler(m, in + 1);
}
