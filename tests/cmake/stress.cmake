# The console under load (tests/stress/console_stress.py): a CPU hog on every
# core while many machines run the console cases and, once `make linux-test`
# has built the test kernel, Linux shells take a 600 KB paste.  Label
# "stress": `make test` leaves it out, `make stress` (and .ci/run after the
# Linux stage) runs it alone.
if(NIMBRAVA_PYTHON_SKIP)
  set(NIMBRAVA_STRESS_COMMAND sh -c "echo \"skipped: $0\" && exit 77" "${NIMBRAVA_PYTHON_SKIP}")
else()
  set(NIMBRAVA_STRESS_COMMAND ${NIMBRAVA_PYTEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/stress/console_stress.py
    $<TARGET_FILE:nimbrava-run> ${NIMBRAVA_PYTEST_PYTHON}
    ${CMAKE_BINARY_DIR}/linux/bzImage ${CMAKE_BINARY_DIR}/linux/initramfs.cpio.gz)
endif()
add_test(NAME stress.console_under_load COMMAND ${NIMBRAVA_STRESS_COMMAND})
set_tests_properties(stress.console_under_load PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS stress
  RUN_SERIAL TRUE ENVIRONMENT "${NIMBRAVA_PYTHON_ENVIRONMENT}")
