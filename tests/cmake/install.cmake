# The installed tree, the examples and the Debian package, each checked by
# tests/check_install.sh in a temporary directory of its own, from a build
# made like this one.
set(NIMBRAVA_INSTALL_TESTS
  install.pkg_config_build_of_console_runs_against_moved_prefix
  install.cmake_package_build_of_console_runs_against_moved_prefix
  install.python_console_example_runs_against_built_library
  install.debian_package_holds_library_header_and_metadata)
set(NIMBRAVA_CHECK_INSTALL ${CMAKE_CURRENT_SOURCE_DIR}/check_install.sh)

add_test(NAME install.pkg_config_build_of_console_runs_against_moved_prefix
  COMMAND ${NIMBRAVA_CHECK_INSTALL} pkg-config)
add_test(NAME install.cmake_package_build_of_console_runs_against_moved_prefix
  COMMAND ${NIMBRAVA_CHECK_INSTALL} cmake)
add_test(NAME install.python_console_example_runs_against_built_library
  COMMAND ${NIMBRAVA_CHECK_INSTALL} python $<TARGET_FILE:nimbrava-vm>)
add_test(NAME install.debian_package_holds_library_header_and_metadata
  COMMAND ${NIMBRAVA_CHECK_INSTALL} deb)
set(NIMBRAVA_INSTALL_TEST_ENVIRONMENT
  "NIMBRAVA_SOURCE_DIR=${PROJECT_SOURCE_DIR};NIMBRAVA_CC=${CMAKE_C_COMPILER};NIMBRAVA_CXX=${CMAKE_CXX_COMPILER};NIMBRAVA_BUILD_TYPE=${CMAKE_BUILD_TYPE};NIMBRAVA_SANITIZE=${NIMBRAVA_SANITIZE}")
set_tests_properties(${NIMBRAVA_INSTALL_TESTS} PROPERTIES
  TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS install ENVIRONMENT "${NIMBRAVA_INSTALL_TEST_ENVIRONMENT}")
