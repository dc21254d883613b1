// The system interpreter's run loop: an interrupt if one is due, else the
// next decoded block (block.h), or the next instruction on the reference
// path, x86_step, where a block does not apply; hlt sleeps until the timer's next
// tick, input or a stop.  The devices are brought up to date every
// kDevicePollInstructions instructions and at every sleep.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "block.h"
#include "boot_cpu_state.h"
#include "clock.h"
#include "cpu_model.h"
#include "decode_cache.h"
#include "events.h"
#include "exit_reason.h"
#include "huge_memory.h"
#include "idle_sleep.h"
#include "idle_wait.h"
#include "insn.h"
#include "mmu.h"
#include "shared_state.h"
#include "run.h"
#include "system_cpu.h"
#include "translate.h"
#include "translate_profile.h"

void x86_fpu_reset(x86_fpu *fpu);

namespace {

// Each look ends the chain of blocks (translated code returns to this loop
// for it); at 1,024 that cost Debian's boot about a tenth.  4,096 keeps a
// timer's edge and a stop within microseconds on every engine.
constexpr unsigned kDevicePollInstructions = 4096;
// A halted guest with no timer running still looks for input and stops this
// often.
constexpr uint64_t kLongestSleepNs = 10 * 1000 * 1000;

void load_boot_state(x86_machine *m) {
    const boot_cpu_state boot = boot_cpu_state_of(m->vm);
    x86_cpu *cpu = &m->cpu;
    memset(cpu, 0, sizeof *cpu);
    cpu->rip = boot.rip;
    cpu->rflags = boot.rflags;
    cpu->gpr[X86_RSP] = boot.rsp;
    cpu->gpr[X86_RSI] = boot.rsi;
    cpu->seg[X86_CS] = {0, 0xFFFFFFFF, boot.code_selector, 0xA09B};
    for (uint8_t s : {X86_DS, X86_ES, X86_FS, X86_GS, X86_SS}) cpu->seg[s] = {0, 0xFFFFFFFF, boot.data_selector, 0xC093};
    cpu->gdtr = {boot.gdt_base, boot.gdt_limit};
    cpu->idtr = {0, 0};
    cpu->cr0 = boot.cr0;
    cpu->cr3 = boot.cr3;
    cpu->cr4 = boot.cr4;
    cpu->efer = boot.efer;
    cpu->pat = 0x0007040600070406ull;
    cpu->misc_enable = 1;
    cpu->dr[6] = 0xFFFF0FF0;
    cpu->dr[7] = 0x400;
    x86_fpu_reset(&cpu->fpu);
}

// The PIT's line and the lines host threads raised, into the PIC.
void update_interrupt_lines(x86_machine *m, uint64_t now) {
    const pit_irq0 timer = pit_advance(&m->pit, now);
    // A rise since the last look reaches the PIC as an edge even when the
    // output has fallen again since.
    if (timer.rose) {
        pic_set_line(&m->pic, 0, 0);
        pic_set_line(&m->pic, 0, 1);
    }
    pic_set_line(&m->pic, 0, timer.level);
    x86_sample_irq_lines(m);
}

bool lines_changed(x86_machine *m) {
    return __atomic_load_n(&m->irq_rises, __ATOMIC_SEQ_CST) != 0 ||
           __atomic_load_n(&m->irq_lines, __ATOMIC_SEQ_CST) != m->irq_lines_seen;
}

bool interrupt_deliverable(const x86_machine *m) {
    return (m->cpu.rflags & kFlagIF) != 0 && !m->cpu.interrupt_shadow && pic_interrupt_pending(&m->pic);
}

bool lines_changed_since_seen(void *machine) {
    return lines_changed(static_cast<x86_machine *>(machine));
}

// hlt: sleep until the timer's next rise, a raised line, input or a stop.
// False when the run must end: for a stop, or because interrupts are off,
// so that nothing can wake the processor (these platforms have no NMI).
// `*by_timer` tells whether the processor slept and no line was raised
// meanwhile: the wake of an idle guest's tick, whose code is cold.
bool sleep_while_halted(x86_machine *m, bool *by_timer) {
    *by_timer = false;
    const uint64_t now = x86_now_ns();
    update_interrupt_lines(m, now);
    if (interrupt_deliverable(m)) return true;
    if ((m->cpu.rflags & kFlagIF) == 0) {
        exit_reason_note(m->vm, kExitHalted);
        return false;
    }
    uint64_t until = pit_next_irq0_ns(&m->pit, now);
    if (until == UINT64_MAX || until > now + kLongestSleepNs) until = now + kLongestSleepNs;
    const uint64_t wait_ns = until > now ? until - now : 0;
    if (!idle_halt(m->vm, static_cast<unsigned>(wait_ns / 1000), lines_changed_since_seen, m)) return false;
    *by_timer = !lines_changed(m);
    return true;
}

}  // namespace

int system_cpu_init(vm_instance *vm) {
    auto *m = static_cast<x86_machine *>(x86_huge_zeroed(sizeof(x86_machine)));
    if (m == nullptr) {
        snprintf(vm->error, sizeof vm->error, "System interpreter allocation failed");
        return -1;
    }
    m->vm = vm;
    if (!x86_decode_cache_init(m) || !x86_block_cache_init(m)) {
        x86_decode_cache_free(m);
        x86_huge_free(m, sizeof(x86_machine));
        snprintf(vm->error, sizeof vm->error, "System interpreter allocation failed");
        return -1;
    }
    const char *blocks = getenv("NIMBRAVA_X86_BLOCKS");
    m->reference_only = blocks != nullptr && strcmp(blocks, "0") == 0;
    m->translate_threshold = vm->jit_off ? 0 : kTranslateThreshold;
    m->translate_shortest = kTranslateShortest;
    load_boot_state(m);
    x86_tlb_flush(m);
    const uint64_t now = x86_now_ns();
    m->tsc_epoch_ns = now;
    pic_reset(&m->pic);
    pit_reset(&m->pit, now);
    vm->system_cpu = m;
    return 0;
}

void system_cpu_cleanup(vm_instance *vm) {
    if (vm->system_cpu == nullptr) return;
    x86_translate_free(vm->system_cpu);
    x86_block_cache_free(vm->system_cpu);
    x86_decode_cache_free(vm->system_cpu);
    x86_huge_free(vm->system_cpu, sizeof(x86_machine));
    vm->system_cpu = nullptr;
}

void system_cpu_stop(vm_instance *vm) {
    request_stop_sequenced(vm);
    idle_wait_wake(vm);
}

void x86_sample_irq_lines(x86_machine *m) {
    const uint32_t rises = __atomic_exchange_n(&m->irq_rises, 0, __ATOMIC_ACQ_REL);
    const uint32_t lines = __atomic_load_n(&m->irq_lines, __ATOMIC_ACQUIRE);
    const uint32_t changed = (lines ^ m->irq_lines_seen) | rises;
    if (changed == 0) return;
    for (unsigned irq = 1; irq < 16; irq++) {
        if (((changed >> irq) & 1) == 0) continue;
        if ((rises >> irq) & 1) pic_set_line(&m->pic, irq, 0);
        pic_set_line(&m->pic, irq, (rises >> irq) & 1 ? 1 : (lines >> irq) & 1);
        if (((lines >> irq) & 1) == 0) pic_set_line(&m->pic, irq, 0);
    }
    m->irq_lines_seen = lines;
}

void system_cpu_set_irq_line(vm_instance *vm, uint32_t irq, int level) {
    x86_machine *m = vm->system_cpu;
    if (m == nullptr || irq >= 16) return;
    const uint32_t bit = 1u << irq;
    if (level) {
        __atomic_fetch_or(&m->irq_lines, bit, __ATOMIC_SEQ_CST);
        __atomic_fetch_or(&m->irq_rises, bit, __ATOMIC_SEQ_CST);
    } else {
        __atomic_fetch_and(&m->irq_lines, ~bit, __ATOMIC_SEQ_CST);
    }
    idle_wait_wake(vm);
}

x86_step_result x86_step(x86_machine *m) {
    x86_cpu *cpu = &m->cpu;
    if (m->shutdown) return X86_STEP_END;
    if (cpu->interrupt_shadow) {
        cpu->interrupt_shadow = false;
    } else if ((cpu->rflags & kFlagIF) != 0 && pic_interrupt_pending(&m->pic)) {
        cpu->halted = false;
        return x86_deliver_interrupt(m, pic_acknowledge(&m->pic), X86_EVENT_EXTERNAL) ? X86_STEP_DONE : X86_STEP_END;
    }
    if (cpu->halted) return X86_STEP_HALTED;
    const uint64_t start = cpu->rip;
    x86_insn scratch;
    const x86_insn *in = x86_decode_cached(m, &scratch);
    if (in == nullptr) return x86_deliver_fault(m) ? X86_STEP_DONE : X86_STEP_END;
    cpu->rip = start + in->length;
    m->instructions++;
    x86_translate_profile_step(in);
    // The one debug check per instruction: TF (single-step) or RF pending.
    const bool stepping = (cpu->rflags & (kFlagTF | kFlagRF)) != 0 && x86_debug_before(m);
    switch (in->handler(m, in)) {
        case X86_NEXT:
            if (stepping) return x86_single_step_trap(m) ? X86_STEP_DONE : X86_STEP_END;
            return X86_STEP_DONE;
        case X86_FAULT:
            if (cpu->fault_noncanonical && in->stack_operand) cpu->fault_vector = X86_SSF;
            cpu->rip = start;
            return x86_deliver_fault(m) ? X86_STEP_DONE : X86_STEP_END;
        case X86_HALT:
            if (stepping) return x86_single_step_trap(m) ? X86_STEP_DONE : X86_STEP_END;
            return X86_STEP_HALTED;
        case X86_END_RUN: break;
    }
    return X86_STEP_END;
}

void system_cpu_run(vm_instance *vm) {
    x86_machine *m = vm->system_cpu;
    if (m == nullptr) return;
    int64_t until_poll = 0;
    while (!stop_is_requested(vm)) {
        if (until_poll <= 0) {
            update_interrupt_lines(m, x86_now_ns());
            until_poll = kDevicePollInstructions;
        }
        x86_step_result result;
        if (m->reference_only) {
            until_poll--;
            result = x86_step(m);
        } else {
            result = x86_run_blocks(m, &until_poll);
        }
        switch (result) {
            case X86_STEP_DONE: break;
            case X86_STEP_HALTED: {
                bool by_timer;
                if (!sleep_while_halted(m, &by_timer)) return;
                // Input, or a device's line, wakes a guest to more work than
                // a tick's: its translated code runs at once.
                x86_block_cache_wake(m, by_timer ? kRecordsAfterWake : 0);
                until_poll = 0;
                break;
            }
            case X86_STEP_END:
                // A power-off or reset port recorded its own reason.
                if (m->shutdown) exit_reason_note(vm, kExitReset);
                return;
        }
    }
}
