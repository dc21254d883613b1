# The Python package (python/), tested with pytest against the library just
# built: each file of tests/python is a test of its own, the dialogue file
# also with /dev/kvm hidden.
#
# The interpreter is the first python3 on the path that has pytest.  Debian's
# python3-pytest belongs to /usr/bin/python3; another python3 earlier on the
# path (pyenv, a virtual environment) without pytest is passed over.
function(nimbrava_python_has_pytest result candidate)
  execute_process(COMMAND ${candidate} -c "import pytest" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
find_program(NIMBRAVA_PYTEST_PYTHON NAMES python3 VALIDATOR nimbrava_python_has_pytest
  DOC "python3 that has pytest, for the Python package's tests")

set(NIMBRAVA_PYTHON_TESTS dialogue configuration library_lookup console_module pytest_plugin events)
set(NIMBRAVA_PYTHON_NOKVM_TESTS dialogue events)
set(NIMBRAVA_PYTHON_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/python)

if(NIMBRAVA_SANITIZE)
  set(NIMBRAVA_PYTHON_SKIP "the library is built with -fsanitize=${NIMBRAVA_SANITIZE}: an interpreter without the sanitizer runtime cannot load it")
elseif(NOT NIMBRAVA_PYTEST_PYTHON)
  set(NIMBRAVA_PYTHON_SKIP "no python3 with pytest is installed (Debian package python3-pytest)")
endif()

# The package comes from the source tree and its plugin through -p, with no
# installed pytest plugins loaded (an installed copy of this one included).
# Bytecode and pytest's cache would land in the source tree; each test gets
# a temporary directory of its own, so that parallel runs never meet.
set(NIMBRAVA_PYTHON_ENVIRONMENT
  "NIMBRAVA_VM_LIBRARY=$<TARGET_FILE:nimbrava-vm>"
  "PYTHONPATH=${PROJECT_SOURCE_DIR}/python"
  "PYTEST_DISABLE_PLUGIN_AUTOLOAD=1"
  "PYTHONDONTWRITEBYTECODE=1")

function(nimbrava_add_python_test test_name file wrapper)
  if(NIMBRAVA_PYTHON_SKIP)
    set(command sh -c "echo \"skipped: $0\" && exit 77" "${NIMBRAVA_PYTHON_SKIP}")
  else()
    set(plugins -p nimbrava.pytest_plugin -p no:cacheprovider)
    if(file STREQUAL "pytest_plugin")
      list(APPEND plugins -p pytester)
    endif()
    set(command ${wrapper} ${NIMBRAVA_PYTEST_PYTHON} -m pytest -q ${plugins}
        --basetemp=${CMAKE_CURRENT_BINARY_DIR}/pytest-${test_name}
        ${NIMBRAVA_PYTHON_TEST_DIR}/test_${file}.py)
  endif()
  add_test(NAME ${test_name} COMMAND ${command})
  set(environment ${NIMBRAVA_PYTHON_ENVIRONMENT} ${ARGN})
  set_tests_properties(${test_name} PROPERTIES ${NIMBRAVA_TEST_PROPERTIES} ENVIRONMENT "${environment}")
endfunction()

foreach(file IN LISTS NIMBRAVA_PYTHON_TESTS)
  nimbrava_add_python_test(python.${file} ${file} "")
endforeach()
foreach(file IN LISTS NIMBRAVA_PYTHON_NOKVM_TESTS)
  nimbrava_add_python_test(nokvm.python.${file} ${file} ${CMAKE_CURRENT_SOURCE_DIR}/hide_kvm.sh
    NIMBRAVA_TEST_KVM_HIDDEN=1)
endforeach()
# The test kernel's shell on the system interpreter; it skips until
# `make linux-test` has built the kernel and the initramfs, and that target
# runs it once they are there.
nimbrava_add_python_test(python.linux_shell linux_shell ""
  NIMBRAVA_TEST_KERNEL=${CMAKE_BINARY_DIR}/linux/bzImage
  NIMBRAVA_TEST_INITRD=${CMAKE_BINARY_DIR}/linux/initramfs.cpio.gz)
set_tests_properties(python.linux_shell PROPERTIES SKIP_REGULAR_EXPRESSION "[0-9]+ skipped")

# The interpreter fills the 64 KiB output ring in about 2 ms, and the large
# writes keep it filling after write() returns: a reader held off its CPU
# that long by the rest of a parallel suite loses echo.  Run alone, as the
# runner's interpreter pipelines do.
set_tests_properties(nokvm.python.dialogue PROPERTIES RUN_SERIAL TRUE)

# `python -m nimbrava` through the console tools' shared cases
# (console_tools.cmake), with the same expected bytes as nimbrava-run.
function(nimbrava_add_python_module_test test_name case wrapper)
  if(NIMBRAVA_PYTHON_SKIP)
    set(command sh -c "echo \"skipped: $0\" && exit 77" "${NIMBRAVA_PYTHON_SKIP}")
  else()
    set(command ${wrapper} ${NIMBRAVA_CONSOLE_DRIVER} ${case} python-module ${NIMBRAVA_PYTEST_PYTHON})
  endif()
  add_test(NAME ${test_name} COMMAND ${command})
  set_tests_properties(${test_name} PROPERTIES ${NIMBRAVA_TEST_PROPERTIES}
    ENVIRONMENT "${NIMBRAVA_PYTHON_ENVIRONMENT}")
endfunction()
foreach(case IN LISTS NIMBRAVA_CONSOLE_CASES)
  nimbrava_add_python_module_test(python_module.${case} ${case} "")
endforeach()
foreach(case IN LISTS NIMBRAVA_CONSOLE_NOKVM_CASES)
  nimbrava_add_python_module_test(nokvm.python_module.${case} ${case} ${CMAKE_CURRENT_SOURCE_DIR}/hide_kvm.sh)
endforeach()
foreach(case IN LISTS NIMBRAVA_CONSOLE_SERIAL_NOKVM_CASES)
  set_tests_properties(nokvm.python_module.${case} PROPERTIES RUN_SERIAL TRUE)
endforeach()

# The package installed into a virtual environment, against an installed and
# moved tree (tests/check_install.sh, like the other installed-tree checks).
if(NIMBRAVA_PYTEST_PYTHON)
  set(NIMBRAVA_INSTALL_PYTHON ${NIMBRAVA_PYTEST_PYTHON})
else()
  set(NIMBRAVA_INSTALL_PYTHON python3)
endif()
add_test(NAME install.python_package_runs_against_moved_prefix
  COMMAND ${NIMBRAVA_CHECK_INSTALL} python-package)
set_tests_properties(install.python_package_runs_against_moved_prefix PROPERTIES
  TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS install
  ENVIRONMENT "${NIMBRAVA_INSTALL_TEST_ENVIRONMENT};NIMBRAVA_PYTHON=${NIMBRAVA_INSTALL_PYTHON}")
