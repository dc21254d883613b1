// The guest's port map: every IN and OUT of both backends comes through here.
// This file routes accesses and holds the two devices too small for a file of
// their own: the CMOS RAM with its clock, and the power-off ports.  The access
// width never matters: the port alone selects the behaviour.
#include <string.h>
#include <time.h>

#include "devices_internal.h"
#include "exit_reason.h"
#include "idle_wait.h"
#include "nimbrava-vm.h"
#include "shared_state.h"

namespace {

constexpr uint16_t kCmosIndexPort = 0x70;
constexpr uint16_t kCmosDataPort = 0x71;
constexpr uint16_t kPowerOffPort = 0x501;
constexpr uint16_t kAcpiPowerOffPort = 0x604;
constexpr uint16_t kSerialFirstPort = 0x3F8;
constexpr uint16_t kKeyboardControllerPort = 0x64;
constexpr uint8_t kPulseReset = 0xFE;
constexpr uint16_t kSerialLastPort = 0x3FF;

constexpr uint8_t kCmosIndexMask = 0x7F;  // bit 7 is the NMI mask on a PC: dropped
constexpr uint32_t kAcpiSleepEnable = 0x2000;
constexpr uint32_t kUnclaimed = 0xFFFFFFFFu;

// CMOS registers.
constexpr uint8_t kCmosSeconds = 0x00;
constexpr uint8_t kCmosMinutes = 0x02;
constexpr uint8_t kCmosHours = 0x04;
constexpr uint8_t kCmosWeekday = 0x06;
constexpr uint8_t kCmosDayOfMonth = 0x07;
constexpr uint8_t kCmosMonth = 0x08;
constexpr uint8_t kCmosYear = 0x09;
constexpr uint8_t kCmosStatusA = 0x0A;
constexpr uint8_t kCmosStatusB = 0x0B;
constexpr uint8_t kCmosStatusD = 0x0D;
constexpr uint8_t kCmosBaseMemLow = 0x15;
constexpr uint8_t kCmosBaseMemHigh = 0x16;
constexpr uint8_t kCmosExtMemLow = 0x17;
constexpr uint8_t kCmosExtMemHigh = 0x18;
constexpr uint8_t kCmosCentury = 0x32;
constexpr uint8_t kCmosHighMemLow = 0x34;
constexpr uint8_t kCmosHighMemHigh = 0x35;

// The four ports 0x20, 0x21, 0xA0 and 0xA1 of the two interrupt controllers.
bool is_pic_port(uint16_t port) {
    return (port & 0xFF7E) == 0x20;
}

bool is_pit_port(uint16_t port) {
    return port >= 0x40 && port <= 0x43;
}

bool is_serial_port(uint16_t port) {
    return port >= kSerialFirstPort && port <= kSerialLastPort;
}

// Packed two-digit decimal; callers pass 0..99.
uint8_t bcd(int value) {
    return static_cast<uint8_t>(((value / 10) << 4) | (value % 10));
}

void store_clock(uint8_t *cmos, const struct tm *utc) {
    cmos[kCmosSeconds] = bcd(utc->tm_sec);
    cmos[kCmosMinutes] = bcd(utc->tm_min);
    cmos[kCmosHours] = bcd(utc->tm_hour);
    cmos[kCmosWeekday] = bcd(utc->tm_wday + 1);
    cmos[kCmosDayOfMonth] = bcd(utc->tm_mday);
    cmos[kCmosMonth] = bcd(utc->tm_mon + 1);
    // tm_year counts from 1900 and is negative before it; keep 0..99 either way.
    cmos[kCmosYear] = bcd(((utc->tm_year % 100) + 100) % 100);
    cmos[kCmosCentury] = 0x20;
}

// units * scale KiB, saturated at the 16-bit register pair's 0xFFFF.  Tested
// before multiplying: the configuration text can ask for any 64-bit size.
uint16_t saturated_kib(uint64_t units, uint64_t scale) {
    if (units > 0xFFFF / scale) return 0xFFFF;
    return static_cast<uint16_t>(units * scale);
}

void store_memory_size(uint8_t *cmos, uint64_t memory_mb) {
    // Extended memory above 1 MiB, in KiB.
    const uint16_t ext = memory_mb >= 2 ? saturated_kib(memory_mb - 1, 1024) : 0;
    // Memory above 16 MiB, in 64 KiB units.
    const uint16_t high = memory_mb >= 17 ? saturated_kib(memory_mb - 16, 16) : 0;
    cmos[kCmosExtMemLow] = static_cast<uint8_t>(ext & 0xFF);
    cmos[kCmosExtMemHigh] = static_cast<uint8_t>(ext >> 8);
    cmos[kCmosHighMemLow] = static_cast<uint8_t>(high & 0xFF);
    cmos[kCmosHighMemHigh] = static_cast<uint8_t>(high >> 8);
}

// The keyboard controller's "pulse reset" command, which Linux sends to
// restart a PC; there is no firmware to restart into, so the machine ends
// as it does for a triple fault.  PC platform only: the default platform's
// port map leaves 0x64 unclaimed.
bool is_pc_reset(const vm_instance *vm, uint16_t port, uint32_t value) {
    return vm->platform == VM_PLATFORM_PC && port == kKeyboardControllerPort && (value & 0xFF) == kPulseReset;
}

bool is_power_off(uint16_t port, uint32_t value) {
    if (port == kPowerOffPort) return true;
    return port == kAcpiPowerOffPort && (value == 0 || (value & kAcpiSleepEnable) != 0);
}

}  // namespace

void devices_fill_cmos(vm_instance *vm, const struct tm *utc) {
    vm->cmos_index = 0;
    memset(vm->cmos, 0, sizeof vm->cmos);
    if (utc != nullptr) store_clock(vm->cmos, utc);
    vm->cmos[kCmosStatusA] = 0x26;  // 32.768 kHz time base, 1024 Hz, no update in progress
    vm->cmos[kCmosStatusB] = 0x02;  // 24-hour, BCD, no interrupts
    vm->cmos[kCmosStatusD] = 0x80;  // RAM and time valid
    vm->cmos[kCmosBaseMemLow] = 0x80;  // 640 KiB of base memory
    vm->cmos[kCmosBaseMemHigh] = 0x02;
    store_memory_size(vm->cmos, vm->memory_mb);
}

void devices_init(vm_instance *vm) {
    uart_reset(vm);
    // The clock is read once: it does not advance while the guest runs.
    const time_t now = time(nullptr);
    struct tm utc;
    const bool have_time = now != static_cast<time_t>(-1) && gmtime_r(&now, &utc) != nullptr;
    devices_fill_cmos(vm, have_time ? &utc : nullptr);
}

void devices_handle_out(vm_instance *vm, uint16_t port, uint32_t value, int) {
    // The guest picks port and value freely; unclaimed ports ignore the write.
    if (is_serial_port(port)) {
        uart_write(vm, port, static_cast<uint8_t>(value));
        return;
    }
    if (port == kCmosIndexPort) {
        vm->cmos_index = static_cast<uint8_t>(value) & kCmosIndexMask;
        return;
    }
    if (port == kCmosDataPort) {
        // Masked again so that an index set by a direct caller stays inside cmos.
        vm->cmos[vm->cmos_index & kCmosIndexMask] = static_cast<uint8_t>(value);
        return;
    }
    // Powering off only asks the run loop to end; the OUT itself completes.
    // Sequenced and followed by a wake, like vm_stop's request: a host that
    // drives the ports itself may power off while the worker waits idle.
    const bool power_off = is_power_off(port, value);
    if (power_off || is_pc_reset(vm, port, value)) {
        exit_reason_note(vm, power_off ? kExitPowerOff : kExitReset);
        request_stop_sequenced(vm);
        idle_wait_wake(vm);
    }
}

uint32_t devices_handle_in(vm_instance *vm, uint16_t port, int) {
    if (is_serial_port(port)) return static_cast<uint32_t>(uart_read(vm, port)) & 0xFF;
    if (port == kCmosIndexPort) return vm->cmos_index;
    if (port == kCmosDataPort) return vm->cmos[vm->cmos_index & kCmosIndexMask];
    if (is_pic_port(port) || is_pit_port(port)) return 0;
    return kUnclaimed;
}
