// The guest's port map: every IN and OUT of both backends comes through here,
// through the table of the machine's platform record (platform.h).  This file routes accesses and holds the
// two devices too small for a file of their own: the CMOS RAM with its
// clock, and the power-off ports.  Outside the PC platform's PCI bus the
// access width never matters: the port alone selects the behaviour.
#include <string.h>
#include <time.h>

#include "devices_internal.h"
#include "exit_reason.h"
#include "idle_wait.h"
#include "nimbrava-vm.h"
#include "pc/pci.h"
#include "platform.h"
#include "shared_state.h"
#include "x86/system_cpu.h"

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

// Powering off only asks the run loop to end; the OUT itself completes.
// Sequenced and followed by a wake, like vm_stop's request: a host that
// drives the ports itself may power off while the worker waits idle.
// `reason` is the end it records: a power-off, or a reset.
void end_run(vm_instance *vm, exit_reason reason) {
    exit_reason_note(vm, reason);
    request_stop_sequenced(vm);
    idle_wait_wake(vm);
}

void power_off(vm_instance *vm) {
    end_run(vm, kExitPowerOff);
}

// The devices behind the ports.  Each takes the absolute port number; the
// access width matters only on the PCI bus, whose registers are wider than
// a byte.
uint32_t unclaimed_in(vm_instance *, uint16_t, int) {
    return kUnclaimed;
}

void ignored_out(vm_instance *, uint16_t, uint32_t, int) {}

// The interrupt controllers and the timer, where no device serves them
// (the default platform; the PC platform's own ones take the ports first).
uint32_t inert_in(vm_instance *, uint16_t, int) {
    return 0;
}

uint32_t serial_in(vm_instance *vm, uint16_t port, int) {
    return static_cast<uint32_t>(uart_read(vm, port)) & 0xFF;
}

void serial_out(vm_instance *vm, uint16_t port, uint32_t value, int) {
    uart_write(vm, port, static_cast<uint8_t>(value));
}

uint32_t cmos_index_in(vm_instance *vm, uint16_t, int) {
    return vm->cmos_index;
}

void cmos_index_out(vm_instance *vm, uint16_t, uint32_t value, int) {
    vm->cmos_index = static_cast<uint8_t>(value) & kCmosIndexMask;
}

// Masked again so that an index set by a direct caller stays inside cmos.
uint32_t cmos_data_in(vm_instance *vm, uint16_t, int) {
    return vm->cmos[vm->cmos_index & kCmosIndexMask];
}

void cmos_data_out(vm_instance *vm, uint16_t, uint32_t value, int) {
    vm->cmos[vm->cmos_index & kCmosIndexMask] = static_cast<uint8_t>(value);
}

void power_off_out(vm_instance *vm, uint16_t, uint32_t, int) {
    power_off(vm);
}

void acpi_power_off_out(vm_instance *vm, uint16_t, uint32_t value, int) {
    if (value == 0 || (value & kAcpiSleepEnable) != 0) power_off(vm);
}

// The keyboard controller's "pulse reset" command, which Linux sends to
// restart a PC; there is no firmware to restart into, so the machine ends
// as it does for a triple fault.
void keyboard_controller_out(vm_instance *vm, uint16_t, uint32_t value, int) {
    if ((value & 0xFF) == kPulseReset) end_run(vm, kExitReset);
}

// The PC platform's interrupt controllers and timer: the system
// interpreter's own when it runs the machine; under KVM the kernel's, whose
// ports never reach this map (a direct caller reads them as inert).
uint32_t pc_pic_in(vm_instance *vm, uint16_t port, int) {
    uint8_t value = 0;
    return system_cpu_pic_read(vm, port, &value) ? value : 0;
}

void pc_pic_out(vm_instance *vm, uint16_t port, uint32_t value, int) {
    system_cpu_pic_write(vm, port, static_cast<uint8_t>(value));
}

uint32_t pc_pit_in(vm_instance *vm, uint16_t port, int) {
    uint8_t value = 0;
    return system_cpu_pit_read(vm, port, &value) ? value : 0;
}

void pc_pit_out(vm_instance *vm, uint16_t port, uint32_t value, int) {
    system_cpu_pit_write(vm, port, static_cast<uint8_t>(value));
}

// Port 0x61 (the timer's gate and output of channel 2, the speaker bits):
// unclaimed without the interpreter's timer, as on the default platform.
uint32_t pc_system_control_in(vm_instance *vm, uint16_t port, int) {
    uint8_t value = 0;
    return system_cpu_pit_read(vm, port, &value) ? value : kUnclaimed;
}

uint32_t pci_config_in(vm_instance *vm, uint16_t port, int size) {
    return vm->pci != nullptr ? pci_config_port_in(vm, vm->pci, port, size) : kUnclaimed;
}

void pci_config_out(vm_instance *vm, uint16_t port, uint32_t value, int size) {
    if (vm->pci != nullptr) pci_config_port_out(vm, vm->pci, port, value, size);
}

// Any port no fixed device claims may be one that a PCI BAR decodes.
uint32_t pci_bar_in(vm_instance *vm, uint16_t port, int size) {
    uint32_t value = kUnclaimed;
    if (vm->pci != nullptr && pci_io_in(vm, vm->pci, port, size, &value)) return value;
    return kUnclaimed;
}

void pci_bar_out(vm_instance *vm, uint16_t port, uint32_t value, int size) {
    if (vm->pci != nullptr) pci_io_out(vm, vm->pci, port, value, size);
}

constexpr port_range kMinimalPorts[] = {
    {kSerialFirstPort, kSerialLastPort, serial_in, serial_out},
    {kCmosIndexPort, kCmosIndexPort, cmos_index_in, cmos_index_out},
    {kCmosDataPort, kCmosDataPort, cmos_data_in, cmos_data_out},
    {0x20, 0x21, inert_in, ignored_out},
    {0xA0, 0xA1, inert_in, ignored_out},
    {0x40, 0x43, inert_in, ignored_out},
    {kPowerOffPort, kPowerOffPort, unclaimed_in, power_off_out},
    {kAcpiPowerOffPort, kAcpiPowerOffPort, unclaimed_in, acpi_power_off_out},
};

// Every port the PC platform's devices claim, on both backends.  Under KVM
// the kernel's PIC and PIT (with its port 0x61) serve their ports before
// any reaches this map.  A new device is one line here.
constexpr port_range kPcPorts[] = {
    {kSerialFirstPort, kSerialLastPort, serial_in, serial_out},
    {kCmosIndexPort, kCmosIndexPort, cmos_index_in, cmos_index_out},
    {kCmosDataPort, kCmosDataPort, cmos_data_in, cmos_data_out},
    {0x20, 0x21, pc_pic_in, pc_pic_out},
    {0xA0, 0xA1, pc_pic_in, pc_pic_out},
    {0x40, 0x43, pc_pit_in, pc_pit_out},
    {0x61, 0x61, pc_system_control_in, pc_pit_out},
    {kPowerOffPort, kPowerOffPort, unclaimed_in, power_off_out},
    {kAcpiPowerOffPort, kAcpiPowerOffPort, unclaimed_in, acpi_power_off_out},
    {kKeyboardControllerPort, kKeyboardControllerPort, unclaimed_in, keyboard_controller_out},
    {kPciConfigAddressPort, kPciConfigDataPort + 3, pci_config_in, pci_config_out},
    {0x0000, 0xFFFF, pci_bar_in, pci_bar_out},
};

// The guest picks the port freely: the table decides, never the device.
const port_range *find_port(const vm_instance *vm, uint16_t port) {
    const port_table *table = platform_of(vm)->ports;
    for (size_t i = 0; i < table->count; i++) {
        const port_range &r = table->ranges[i];
        if (port >= r.first && port <= r.last) return &r;
    }
    return nullptr;
}

}  // namespace

const port_table devices_minimal_ports = {kMinimalPorts, sizeof kMinimalPorts / sizeof kMinimalPorts[0]};
const port_table devices_pc_ports = {kPcPorts, sizeof kPcPorts / sizeof kPcPorts[0]};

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

void devices_handle_out(vm_instance *vm, uint16_t port, uint32_t value, int size) {
    const port_range *r = find_port(vm, port);
    if (r != nullptr) r->out(vm, port, value, size);
}

uint32_t devices_handle_in(vm_instance *vm, uint16_t port, int size) {
    const port_range *r = find_port(vm, port);
    return r != nullptr ? r->in(vm, port, size) : kUnclaimed;
}
