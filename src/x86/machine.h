// One machine as the system interpreter sees it: the processor, its
// translation cache, guest RAM and the interpreter's own PC devices.  Lives
// on the heap for the machine's life (vm_instance::system_cpu); only the
// worker touches it while the machine runs, except `irq_lines`.
#pragma once

#include <stdint.h>

#include "cpu.h"
#include "nimbrava-vm.h"
#include "pc/pic.h"
#include "pc/pit.h"

// A direct-mapped translation cache per access kind and privilege: a hit
// answers the host address of a guest linear page whose page-table walk
// already allowed that access, and set the accessed (and, for writes, dirty)
// bits.
constexpr unsigned kTlbEntries = 1024;
constexpr uint64_t kTlbEmpty = ~uint64_t{0};

struct x86_tlb_entry {
    uint64_t page;  // linear address >> 12, or kTlbEmpty
    uint8_t *host;  // host address of the page's first byte
};

enum x86_access : uint8_t { X86_READ, X86_WRITE, X86_FETCH, X86_ACCESS_KINDS };

// What the cache knows of each entry's mapping, beside the entries so that
// a hit stays one compare: kept across CR3 writes (a global page while
// CR4.PGE is set), and whether it came from a 2 MiB or a 1 GiB page, which
// an invlpg of any of its 4 KiB pages drops whole.
constexpr uint8_t kTlb2M = 1u << 0;
constexpr uint8_t kTlb1G = 1u << 1;
constexpr uint8_t kTlbGlobal = 1u << 2;
constexpr unsigned kTlbLargeRegions = 256;  // counts by region, hashed
// Slots filled with a non-global entry since the last CR3 write, so that
// the next one drops those alone and need not look at every slot (a kernel
// with page-table isolation writes CR3 twice per system call); past this
// many, that write looks at them all.
constexpr unsigned kTlbNonglobalLog = 512;

struct x86_tlb {
    x86_tlb_entry entry[X86_ACCESS_KINDS][2][kTlbEntries];  // [kind][user][index]
    uint8_t mapping[X86_ACCESS_KINDS][2][kTlbEntries];      // kTlb2M, kTlb1G, kTlbGlobal
    // Entries from 2 MiB pages by 2 MiB region, from 1 GiB pages by 1 GiB
    // region (hashed; never fewer than there are): invlpg scans for them
    // only where there may be some.
    uint16_t entries_of_2m[kTlbLargeRegions];
    uint16_t entries_of_1g[kTlbLargeRegions];
    // Each a slot's place in `entry` taken as one array ([kind][user][index]
    // in order); a slot may be there twice, or hold another entry by now.
    uint16_t nonglobal_log[kTlbNonglobalLog];
    uint16_t nonglobal_logged;  // kTlbNonglobalLog + 1: more were filled
};

struct x86_decode_cache;
struct x86_block_cache;
struct x86_code_cache;
struct x86_block;

struct x86_machine {
    x86_cpu cpu;
    x86_tlb tlb;
    vm_instance *vm;
    pic_pair pic;
    pit_state pit;
    // Levels of IRQ 0-15 as raised from any thread (the serial port's line is
    // raised by the host thread that queues input); the worker moves them
    // into the PIC before it looks for an interrupt.  Atomic.
    uint32_t irq_lines;
    // Lines that rose since the worker last looked, so that a line lowered
    // and raised again in between (an IIR read, then a THR write) still
    // reaches the PIC as an edge.  Atomic.
    uint32_t irq_rises;
    uint32_t irq_lines_seen;  // the worker's copy of what it moved last
    x86_decode_cache *decode_cache;  // decoded instructions (decode_cache.h)
    x86_block_cache *block_cache;    // decoded blocks (block.h)
    // Host code of hot blocks (translate.h), mapped when first needed.
    x86_code_cache *code_cache;
    // Runs of a block before it is translated; 0: the translator is off
    // (the configuration's "jit": false, or no executable memory here).
    uint32_t translate_threshold;
    uint32_t translate_shortest;     // kTranslateShortest (tests lower it to translate all)
    uint64_t translated_blocks;      // for tests and the benchmark
    uint64_t translated_links;       // exits of translated code patched to jump into another's
    uint64_t translated_instructions;  // of `instructions`, those run as translated code
    // While translated code runs: the instructions it may still run (blocks
    // that do not loop count theirs off as they leave, and a jump into
    // another block's code waits until some are left), and the block whose
    // code runs now (a jump into another block's code says so).
    int64_t translated_left;
    x86_block *translated_block;
    // The run loop steps one instruction at a time through the reference
    // path only (for comparison and debugging; NIMBRAVA_X86_BLOCKS=0).
    bool reference_only;
    // Consecutive line-status reads that found no input, with no other port
    // access between them: a guest polling an idle console.
    uint32_t empty_line_status_reads;
    uint64_t instructions;           // executed since creation
    // Host monotonic nanoseconds at which the guest's TSC read 0.
    uint64_t tsc_epoch_ns;
    // The TSC stands still at its offset and the PIT at tsc_epoch_ns, so
    // that two machines run side by side read the same time (the fuzz
    // target's comparison).
    bool tsc_frozen;
    // The CPU model announces a processor that speculates, as those a kernel
    // must mitigate do (a Core 2 signature, no IA32_ARCH_CAPABILITIES), so
    // that a kernel takes its mitigated paths (PTI's CR3 switches, verw
    // buffer clearing, retpolines).  Off by default; tests turn it on
    // before the first instruction.
    bool speculating_model;
    // Set when a triple fault shut the processor down: the run ends, and a
    // later start does nothing until the machine is created anew.
    bool shutdown;
};
