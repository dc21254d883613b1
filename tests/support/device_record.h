// A zero-filled vm_instance with both console rings ready, as creation leaves
// it before boot set-up, freed at the end of scope.  Guest RAM, if any, is
// the owner's business.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "nimbrava-vm.h"

class device_record {
public:
    enum class reset { devices, serial_port_only };

    // `platform` is set before the reset, as creation sets it.
    explicit device_record(uint64_t memory_mb = 16, reset what = reset::devices,
                           int32_t platform = VM_PLATFORM_MINIMAL)
        : vm_(static_cast<vm_instance *>(calloc(1, sizeof(vm_instance)))) {
        vm_->disk_fd = vm_->kvm_fd = vm_->vm_fd = vm_->vcpu_fd = -1;
        ring_buffer_init(&vm_->stdin_rb);
        ring_buffer_init(&vm_->stdout_rb);
        pthread_mutex_init(&vm_->serial_irq_lock, nullptr);
        vm_->memory_mb = memory_mb;
        vm_->platform = platform;
        if (what == reset::devices) {
            devices_init(vm_);
        } else {
            uart_init(&vm_->uart);
        }
    }
    ~device_record() {
        pthread_mutex_destroy(&vm_->serial_irq_lock);
        ring_buffer_destroy(&vm_->stdin_rb);
        ring_buffer_destroy(&vm_->stdout_rb);
        free(vm_);
    }
    device_record(const device_record &) = delete;
    device_record &operator=(const device_record &) = delete;

    vm_instance *vm() const { return vm_; }

private:
    vm_instance *vm_;
};
