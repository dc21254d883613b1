// Entry points of the public-interface module that are not exported from the
// shared library: the configuration readers and a lookup of a created
// machine's record, reached by the tests and fuzzers that link the static
// build of the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nimbrava-vm.h"

uint64_t parse_json_uint(const char *text, const char *key, uint64_t default_value);
void parse_json_str(const char *text, const char *key, char *dest, size_t capacity);
// True when the key's value is the word true (a plain search, as above).
bool parse_json_true(const char *text, const char *key);
// The "platform" key: VM_PLATFORM_PC for exactly "pc", else VM_PLATFORM_MINIMAL.
int32_t parse_platform(const char *text);

// The "backend" key: which execution backend a machine may use.
enum backend_choice : int32_t {
    kBackendAuto,         // KVM when it works, else the interpreter
    kBackendKvm,          // exactly "kvm": KVM or no machine
    kBackendInterpreter,  // exactly "interpreter": never KVM
};
backend_choice parse_backend_choice(const char *text);

// The record behind an id, or null for an invalid id or an empty slot.
vm_instance *vm_instance_for_id(int vm_id);
