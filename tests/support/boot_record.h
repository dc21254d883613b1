// A zero-filled vm_instance taken through boot_setup_linux, the way creation
// does it, with guest RAM unmapped and the record freed at the end of scope.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "nimbrava-vm.h"

struct boot_config {
    uint64_t memory_mb = 128;
    std::string kernel_path = "";
    std::string cmdline = "";
    std::string initrd_path = "";
    int32_t platform = VM_PLATFORM_MINIMAL;
};

class booted_record {
public:
    // The fields are filled in before boot_setup_linux runs, since it gets nothing but the record.
    // Its return value is kept for result(), so a test can examine a failed setup too.
    explicit booted_record(const boot_config &config) : vm_(static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)))) {
        vm_->memory_mb = config.memory_mb;
        copy_field(vm_->kernel_path, sizeof vm_->kernel_path, config.kernel_path);
        copy_field(vm_->cmdline, sizeof vm_->cmdline, config.cmdline);
        copy_field(vm_->initrd_path, sizeof vm_->initrd_path, config.initrd_path);
        vm_->platform = config.platform;
        result_ = boot_setup_linux(vm_);
    }
    ~booted_record() {
        // Unmapping comes first because the pointer and size are stored in the record that free
        // releases. A null pointer means there is no guest RAM to unmap.
        if (vm_->guest_mem != nullptr) munmap(vm_->guest_mem, vm_->guest_mem_size);
        free(vm_);
    }
    // A copy would unmap and free the same memory a second time.
    booted_record(const booted_record &) = delete;
    booted_record &operator=(const booted_record &) = delete;

    int result() const { return result_; }
    const vm_instance &vm() const { return *vm_; }
    const uint8_t *mem() const { return vm_->guest_mem; }

    // Addresses are offsets from the start of guest RAM and are not range-checked, so check
    // result() before reading.
    uint64_t u64(uint64_t addr) const { return read<uint64_t>(addr); }
    uint32_t u32(uint64_t addr) const { return read<uint32_t>(addr); }
    uint8_t u8(uint64_t addr) const { return vm_->guest_mem[addr]; }

    // Whether [addr, addr + len) of guest RAM holds only zero bytes.
    bool zero(uint64_t addr, uint64_t len) const {
        for (uint64_t i = 0; i < len; i++) {
            if (vm_->guest_mem[addr + i] != 0) return false;
        }
        return true;
    }

private:
    // Cuts long values to fit and always terminates them: with a capacity of 8, "abcdefghij" is
    // stored as "abcdefg". Capacity must be at least 1.
    static void copy_field(char *field, size_t capacity, const std::string &value) {
        const size_t n = value.size() < capacity - 1 ? value.size() : capacity - 1;
        memcpy(field, value.data(), n);
        field[n] = '\0';
    }
    template <typename T>
    T read(uint64_t addr) const {
        T value;
        // Copying instead of casting the pointer allows reads at unaligned addresses; the value
        // comes out in host byte order.
        memcpy(&value, vm_->guest_mem + addr, sizeof value);
        return value;
    }

    vm_instance *vm_;
    int result_ = -1;
};
