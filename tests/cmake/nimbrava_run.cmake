# nimbrava-run, driven from outside through pipes and a pseudo-terminal by
# tests/nimbrava_run_test.py.  Without python3 the cases skip.
# (Line breaks, not semicolons, separate the shell commands: a semicolon
# would split the CMake list.)
set(NIMBRAVA_RUN_DRIVER
  sh -c "if ! command -v python3 >/dev/null 2>&1\nthen echo 'skipped: python3 is not installed'\nexit 77\nfi\nexec python3 \"$0\" \"$@\""
  ${CMAKE_CURRENT_SOURCE_DIR}/nimbrava_run_test.py)

set(NIMBRAVA_RUN_CASES
  pipe_dialogue pipe_stats pipe_large_input configurations timeout bad_options help_and_version
  create_failure terminal_session terminal_poweroff terminal_piped_output terminal_signals)
# The cases that exercise the guest's dialogue also run on the interpreter.
set(NIMBRAVA_RUN_NOKVM_CASES pipe_dialogue pipe_large_input terminal_session)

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
