# zavik_fixture_executable(NAME <exe> SOURCES <file>... [LIBS <lib>...])
#   A reference fixture built twice: <exe> and <exe>-asan, the same under
#   AddressSanitizer for the bad-input tests, each linking the fixtures'
#   common code in the matching variant, output in bin/.
function(zavik_fixture_executable)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  foreach(variant "" "-asan")
    set(t ${F_NAME}${variant})
    add_executable(${t} ${F_SOURCES})
    if(variant STREQUAL "-asan")
      target_link_libraries(${t} PRIVATE zavik_fixture_common_asan)
    else()
      target_link_libraries(${t} PRIVATE zavik_fixture_common)
    endif()
    target_link_libraries(${t} PRIVATE ${F_LIBS})
    target_compile_options(${t} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
    set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endforeach()
endfunction()

# zavik_fixture_tests(PREFIX <name> SCRIPT <py> EXE <exe> ENV <var> TIMEOUT <s>
#                     GROUPS <class>:<base port>:<-|asan>...)
#   One CTest test per group: the fixture's own test script runs the test
#   class on its own loopback ports, against <exe> or <exe>-asan, which the
#   script finds in the environment variable <var>.
function(zavik_fixture_tests)
  cmake_parse_arguments(F "" "PREFIX;SCRIPT;EXE;ENV;TIMEOUT" "GROUPS" ${ARGN})
  foreach(g ${F_GROUPS})
    string(REPLACE ":" ";" gp ${g})
    list(GET gp 0 cls)
    list(GET gp 1 base)
    list(GET gp 2 variant)
    if(variant STREQUAL "asan")
      set(name ${F_PREFIX}_asan_${cls})
      set(exe $<TARGET_FILE:${F_EXE}-asan>)
    else()
      set(name ${F_PREFIX}_${cls})
      set(exe $<TARGET_FILE:${F_EXE}>)
    endif()
    add_test(NAME ${name} COMMAND python3 ${F_SCRIPT} --base ${base} ${cls})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${F_TIMEOUT}
      ENVIRONMENT "${F_ENV}=${exe};PYTHONDONTWRITEBYTECODE=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
  endforeach()
endfunction()
