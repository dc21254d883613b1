// The WHPX placeholder: never available, fails to initialise with its text,
// and touches nothing else of the record.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "nimbrava-vm.h"

namespace {

// Fills a malloc'd record with a byte pattern, snapshots it, calls the WHPX entry points and then
// compares the whole record byte by byte. Init may change only the start of the record's error
// text and must leave the process-wide text alone, while run, stop and cleanup may change nothing.
// The record comes from malloc, so this deleter pairs it with free.
struct free_deleter {
    void operator()(vm_instance *vm) const { free(vm); }
};

// A record with recognisable contents, so any write to it shows.
std::unique_ptr<vm_instance, free_deleter> patterned_record() {
    std::unique_ptr<vm_instance, free_deleter> vm(static_cast<vm_instance *>(malloc(sizeof(vm_instance))));
    memset(vm.get(), 0x5a, sizeof(vm_instance));
    // Ends the pattern with a NUL, so reading error as a string stays inside the array even if
    // nothing has written to it.
    vm->error[sizeof vm->error - 1] = '\0';
    return vm;
}

TEST(BackendWhpx, NeverAvailable) {
    EXPECT_EQ(backend_whpx_available(), 0);
}

TEST(BackendWhpx, InitFailsWithItsTextOnlyInTheRecord) {
    // Give the process-wide text a known value first.
    ASSERT_EQ(vm_stop(0), -1);
    const std::string global_before = vm_last_error();
    ASSERT_EQ(global_before, "Invalid vm_id 0");

    auto vm = patterned_record();
    vm_instance expected;
    memcpy(&expected, vm.get(), sizeof expected);
    EXPECT_EQ(backend_whpx_init(vm.get()), -1);
    EXPECT_STREQ(vm->error, "WHPX is only available on Windows");
    EXPECT_EQ(vm_last_error(), global_before);

    // Counts the NUL as well: 33 characters give 34 bytes copied into the snapshot, and the bytes
    // of error after them must still hold the 0x5a pattern.
    const size_t text_end = strlen("WHPX is only available on Windows") + 1;
    memcpy(expected.error, vm->error, text_end);
    EXPECT_EQ(memcmp(&expected, vm.get(), sizeof expected), 0) << "only the start of error may change";
}

TEST(BackendWhpx, RunStopAndCleanupChangeNothing) {
    const struct {
        int32_t status;
        int32_t stop_requested;
    } rows[] = {
        {VM_STATUS_STOPPED, 0},
        {VM_STATUS_RUNNING, 0},
        {VM_STATUS_RUNNING, 1},
    };
    for (const auto &row : rows) {
        auto vm = patterned_record();
        vm->status = row.status;
        vm->stop_requested = row.stop_requested;
        // The snapshot has to follow the two assignments above, or the row's own values would show
        // up as differences.
        vm_instance expected;
        memcpy(&expected, vm.get(), sizeof expected);

        EXPECT_EQ(backend_whpx_run(vm.get()), -1);
        EXPECT_EQ(vm->status, row.status);
        EXPECT_EQ(vm->stop_requested, row.stop_requested);
        backend_whpx_stop(vm.get());
        backend_whpx_cleanup(vm.get());
        EXPECT_EQ(memcmp(&expected, vm.get(), sizeof expected), 0)
            << "status " << row.status << ", stop_requested " << row.stop_requested;
    }
}

}  // namespace
