add_test(NAME abi.exported_symbols_are_exactly_the_documented_ones
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:nimbrava-vm>
          ${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols.txt)
add_test(NAME abi.header_compiles_as_strict_c11
  COMMAND ${CMAKE_C_COMPILER} -std=c11 -Wall -Wextra -pedantic -Werror -fsyntax-only
          -I${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/header_c11_check.c)
add_test(NAME abi.header_compiles_as_cxx
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -Wall -Wextra -pedantic -Werror -fsyntax-only -x c++
          -I${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/header_c11_check.c)
add_test(NAME abi.soname_is_major_version
  COMMAND sh -c "objdump -p \"$1\" | grep -q 'SONAME *libnimbrava-vm.so.1$'" soname $<TARGET_FILE:nimbrava-vm>)
