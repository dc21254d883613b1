# KVM initialisation failures are injected by a preload library into a helper
# that creates one machine and reports on it; kvm_fault_test runs the helper.
add_library(kvm_fault_inject SHARED ${CMAKE_CURRENT_SOURCE_DIR}/kvm_fault_inject.c)
target_compile_options(kvm_fault_inject PRIVATE ${NIMBRAVA_WARNINGS})
target_link_libraries(kvm_fault_inject PRIVATE ${CMAKE_DL_LIBS})

add_executable(kvm_fault_child ${CMAKE_CURRENT_SOURCE_DIR}/kvm_fault_child.cpp)
target_compile_options(kvm_fault_child PRIVATE ${NIMBRAVA_WARNINGS})
target_link_libraries(kvm_fault_child PRIVATE nimbrava-vm-static)

target_compile_definitions(kvm_fault_test_objects PRIVATE
  KVM_FAULT_INJECT_LIBRARY="$<TARGET_FILE:kvm_fault_inject>"
  KVM_FAULT_CHILD="$<TARGET_FILE:kvm_fault_child>")
add_dependencies(kvm_fault_test kvm_fault_inject kvm_fault_child)
