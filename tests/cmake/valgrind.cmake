# The console dialogue on the interpreter under valgrind's memcheck: no
# memory errors and no definite leaks.  Sanitized builds skip it (the two
# tools do not mix), and so do machines without valgrind.
add_executable(example_console ${PROJECT_SOURCE_DIR}/examples/console.c)
target_compile_options(example_console PRIVATE ${NIMBRAVA_WARNINGS})
target_link_libraries(example_console PRIVATE nimbrava-vm)

find_program(NIMBRAVA_VALGRIND valgrind)
if(NIMBRAVA_VALGRIND AND NOT NIMBRAVA_SANITIZE)
  add_test(NAME valgrind.console_dialogue_on_the_interpreter_is_clean
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hide_kvm.sh ${NIMBRAVA_VALGRIND} --quiet --error-exitcode=99
            --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite
            $<TARGET_FILE:example_console>)
  set_tests_properties(valgrind.console_dialogue_on_the_interpreter_is_clean PROPERTIES
    TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
