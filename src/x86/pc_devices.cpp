// The system interpreter's interrupt controllers and timer as devices of
// the PC platform's port map, which claims their ports once for both
// backends.
#include "clock.h"
#include "decode_cache.h"
#include "machine.h"
#include "system_cpu.h"

bool system_cpu_pic_read(vm_instance *vm, uint16_t port, uint8_t *value) {
    if (vm->system_cpu == nullptr) return false;
    *value = pic_read(&vm->system_cpu->pic, port);
    return true;
}

bool system_cpu_pic_write(vm_instance *vm, uint16_t port, uint8_t value) {
    if (vm->system_cpu == nullptr) return false;
    pic_write(&vm->system_cpu->pic, port, value);
    return true;
}

// The timer's time: the host's, or where the machine's clocks stand still
// (two machines compared side by side), the instant they started at.
namespace {
uint64_t pit_now(const x86_machine *m) { return m->tsc_frozen ? m->tsc_epoch_ns : x86_now_ns(); }
}  // namespace

bool system_cpu_pit_read(vm_instance *vm, uint16_t port, uint8_t *value) {
    if (vm->system_cpu == nullptr) return false;
    *value = pit_read(&vm->system_cpu->pit, port, pit_now(vm->system_cpu));
    return true;
}

bool system_cpu_pit_write(vm_instance *vm, uint16_t port, uint8_t value) {
    if (vm->system_cpu == nullptr) return false;
    pit_write(&vm->system_cpu->pit, port, value, pit_now(vm->system_cpu));
    return true;
}

void system_cpu_ram_written(vm_instance *vm, const uint8_t *host, uint64_t len) {
    if (vm->system_cpu != nullptr) x86_decode_cache_range_written(vm->system_cpu, host, len);
}
