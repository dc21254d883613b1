# The console tools, driven from outside through pipes and a pseudo-terminal
# by tests/console_tools_test.py.  Without python3 the cases skip.
# (Line breaks, not semicolons, separate the shell commands: a semicolon
# would split the CMake list.)
set(NIMBRAVA_CONSOLE_DRIVER
  sh -c "if ! command -v python3 >/dev/null 2>&1\nthen echo 'skipped: python3 is not installed'\nexit 77\nfi\nexec python3 \"$0\" \"$@\""
  ${CMAKE_CURRENT_SOURCE_DIR}/console_tools_test.py)

# The cases that nimbrava-run and `python -m nimbrava` must both pass, with
# the same bytes and statuses (python.cmake runs them through the second).
set(NIMBRAVA_CONSOLE_CASES
  pipe_dialogue pipe_stats pipe_large_input answer_after_quiet configurations timeout bad_options create_failure
  pc_platform blocked_output slow_reader starved_console closed_descriptors pipe_signals pipe_job_control)
# The cases that exercise the guest's dialogue or output also run on the
# interpreter; a burst outruns the console's idle look only there.
set(NIMBRAVA_CONSOLE_NOKVM_CASES pipe_dialogue pipe_large_input answer_after_quiet pc_platform blocked_output
  slow_reader starved_console burst_after_idle)
# The interpreter fills the 64 KiB output ring in under 2 ms; a console that
# a busy machine holds off for longer than that loses the output of a guest
# that sends unasked (the built-in guest's answers are held back to what fits),
# so the case that needs every byte of such output runs alone.
set(NIMBRAVA_CONSOLE_SERIAL_NOKVM_CASES burst_after_idle)

# nimbrava-run's own: its terminal, its escape keys and its help.
set(NIMBRAVA_RUN_CASES
  help_and_version terminal_session terminal_poweroff terminal_piped_output terminal_signals
  terminal_blocked_output terminal_job_control terminal_deaf_guest terminal_stalled_output)
set(NIMBRAVA_RUN_NOKVM_CASES terminal_session terminal_blocked_output terminal_deaf_guest terminal_stalled_output)

foreach(case IN LISTS NIMBRAVA_CONSOLE_CASES NIMBRAVA_RUN_CASES)
  add_test(NAME nimbrava_run.${case}
    COMMAND ${NIMBRAVA_CONSOLE_DRIVER} ${case} nimbrava-run $<TARGET_FILE:nimbrava-run>)
  set_tests_properties(nimbrava_run.${case} PROPERTIES ${NIMBRAVA_TEST_PROPERTIES})
endforeach()
foreach(case IN LISTS NIMBRAVA_CONSOLE_NOKVM_CASES NIMBRAVA_RUN_NOKVM_CASES)
  add_test(NAME nokvm.nimbrava_run.${case}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hide_kvm.sh ${NIMBRAVA_CONSOLE_DRIVER} ${case} nimbrava-run
      $<TARGET_FILE:nimbrava-run>)
  set_tests_properties(nokvm.nimbrava_run.${case} PROPERTIES ${NIMBRAVA_TEST_PROPERTIES})
endforeach()
foreach(case IN LISTS NIMBRAVA_CONSOLE_SERIAL_NOKVM_CASES)
  set_tests_properties(nokvm.nimbrava_run.${case} PROPERTIES RUN_SERIAL TRUE)
endforeach()

# The option lines of both consoles' --help come from one table
# (tools/gen_usage.py); the files made from it must be what it makes now.
add_test(NAME console_tools.usage_option_lines_come_from_one_table
  COMMAND sh -c "if ! command -v python3 >/dev/null 2>&1\nthen echo 'skipped: python3 is not installed'\nexit 77\nfi\nexec python3 \"$0\" --check"
          ${PROJECT_SOURCE_DIR}/tools/gen_usage.py)
set_tests_properties(console_tools.usage_option_lines_come_from_one_table PROPERTIES SKIP_RETURN_CODE 77)
