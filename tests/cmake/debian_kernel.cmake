# A Debian distribution kernel's mitigated paths on the system interpreter,
# with the CPU model switched to one that speculates.  It skips unless
# `make linux-test` hands it a kernel (NIMBRAVA_DEBIAN_KERNEL) and the test
# initramfs (NIMBRAVA_DEBIAN_INITRD); a boot takes a minute or more, so it
# has a deadline of its own.
add_executable(linux_mitigated_boot_test ${CMAKE_CURRENT_SOURCE_DIR}/linux/mitigated_boot_test.cpp)
target_compile_options(linux_mitigated_boot_test PRIVATE ${NIMBRAVA_WARNINGS})
target_include_directories(linux_mitigated_boot_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(linux_mitigated_boot_test PRIVATE nimbrava-vm-static GTest::gtest GTest::gtest_main)
add_test(NAME linux.debian_mitigated COMMAND linux_mitigated_boot_test)
set_tests_properties(linux.debian_mitigated PROPERTIES TIMEOUT 900 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
