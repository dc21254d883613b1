# nimbrava-run, driven from outside through pipes and a pseudo-terminal by
# tests/nimbrava_run_test.py.  Without python3 the cases skip.
# (Line breaks, not semicolons, separate the shell commands: a semicolon
# would split the CMake list.)
set(NIMBRAVA_RUN_DRIVER
  sh -c "if ! command -v python3 >/dev/null 2>&1\nthen echo 'skipped: python3 is not installed'\nexit 77\nfi\nexec python3 \"$0\" \"$@\""
  ${CMAKE_CURRENT_SOURCE_DIR}/nimbrava_run_test.py)

set(NIMBRAVA_RUN_CASES
  pipe_dialogue pipe_stats pipe_large_input configurations timeout bad_options help_and_version
  create_failure pc_platform terminal_session terminal_poweroff terminal_piped_output terminal_signals
  blocked_output terminal_blocked_output slow_reader)
# The cases that exercise the guest's dialogue or output also run on the
# interpreter; a burst outruns the console's idle look only there.
set(NIMBRAVA_RUN_NOKVM_CASES pipe_dialogue pipe_large_input pc_platform terminal_session blocked_output
  terminal_blocked_output slow_reader burst_after_idle)

foreach(case IN LISTS NIMBRAVA_RUN_CASES)
  add_test(NAME nimbrava_run.${case}
    COMMAND ${NIMBRAVA_RUN_DRIVER} ${case} $<TARGET_FILE:nimbrava-run>)
  set_tests_properties(nimbrava_run.${case} PROPERTIES ${NIMBRAVA_TEST_PROPERTIES})
endforeach()
foreach(case IN LISTS NIMBRAVA_RUN_NOKVM_CASES)
  add_test(NAME nokvm.nimbrava_run.${case}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hide_kvm.sh ${NIMBRAVA_RUN_DRIVER} ${case} $<TARGET_FILE:nimbrava-run>)
  set_tests_properties(nokvm.nimbrava_run.${case} PROPERTIES ${NIMBRAVA_TEST_PROPERTIES})
endforeach()
# The interpreter fills the 64 KiB output ring in under 2 ms; a console that
# a busy machine holds off for longer than that loses output whatever it
# does, so the cases that need every byte of such output run alone.
set_tests_properties(nokvm.nimbrava_run.slow_reader nokvm.nimbrava_run.burst_after_idle PROPERTIES RUN_SERIAL TRUE)
