# Build helpers for TTCN-3/ASN.1 modules compiled by Titan's compiler.
#
# titan_module(NAME <module> SOURCE <file> [SPLIT <n>] LIBS <lib>... [TEST])
#   Registers a module. Without SPLIT the generated <module>.cc goes into the
#   single library LIBS. With SPLIT n the compiler writes <module>.cc and
#   <module>_part_1.cc .. <module>_part_<n-1>.cc; LIBS then names n libraries,
#   main piece first. TEST marks modules that belong to the test executable only.
#
# titan_extlib(NAME <lib> SOURCES <file>... [TEST])
#   A library of hand-written C++ (external-function bodies, test ports)
#   compiled against the generated headers.
#
# titan_finalize()
#   Emits one compiler run per split count and creates every library and the
#   executables: zavik (deliverables) and zavik_tests (deliverables + tests).

find_program(TITAN_COMPILER compiler REQUIRED)
set(TITAN_INCLUDE_DIR /usr/include/titan)
set(TITAN_LIB_DIR /usr/lib/titan)
set(TITAN_RUNTIME ${TITAN_LIB_DIR}/libttcn3-parallel-dynamic.so)

define_property(GLOBAL PROPERTY TITAN_MODULES BRIEF_DOCS "modules" FULL_DOCS "modules")
define_property(GLOBAL PROPERTY TITAN_EXTLIBS BRIEF_DOCS "ext libs" FULL_DOCS "ext libs")

function(titan_module)
  cmake_parse_arguments(M "TEST" "NAME;SOURCE;SPLIT" "LIBS" ${ARGN})
  if(NOT M_SPLIT)
    set(M_SPLIT 0)
  endif()
  get_filename_component(src "${M_SOURCE}" ABSOLUTE)
  set_property(GLOBAL APPEND PROPERTY TITAN_MODULES "${M_NAME}")
  set_property(GLOBAL PROPERTY TITAN_MOD_${M_NAME}_SRC "${src}")
  set_property(GLOBAL PROPERTY TITAN_MOD_${M_NAME}_SPLIT "${M_SPLIT}")
  set_property(GLOBAL PROPERTY TITAN_MOD_${M_NAME}_LIBS "${M_LIBS}")
  set_property(GLOBAL PROPERTY TITAN_MOD_${M_NAME}_TEST "${M_TEST}")
endfunction()

function(titan_extlib)
  cmake_parse_arguments(L "TEST" "NAME" "SOURCES" ${ARGN})
  set(abs "")
  foreach(s ${L_SOURCES})
    get_filename_component(a "${s}" ABSOLUTE)
    list(APPEND abs "${a}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TITAN_EXTLIBS "${L_NAME}")
  set_property(GLOBAL PROPERTY TITAN_EXT_${L_NAME}_SRCS "${abs}")
  set_property(GLOBAL PROPERTY TITAN_EXT_${L_NAME}_TEST "${L_TEST}")
endfunction()

function(_titan_lib_target lib sources gendir)
  if(NOT TARGET ${lib})
    add_library(${lib} SHARED)
    target_include_directories(${lib} PRIVATE ${gendir} ${TITAN_INCLUDE_DIR} ${TITAN_EXTRA_INCLUDES})
    target_compile_definitions(${lib} PRIVATE LINUX _GNU_SOURCE)
    target_compile_options(${lib} PRIVATE -Wno-unused -Wno-deprecated-declarations)
    # Symbols are bound when the executable loads every library into one
    # scope; no library names another (or the runtime) as needed.
    target_link_options(${lib} PRIVATE -Wl,--allow-shlib-undefined)
    set_target_properties(${lib} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  endif()
  target_sources(${lib} PRIVATE ${sources})
endfunction()

function(titan_finalize)
  get_property(mods GLOBAL PROPERTY TITAN_MODULES)
  set(all_srcs "")
  set(splits "")
  foreach(m ${mods})
    get_property(src GLOBAL PROPERTY TITAN_MOD_${m}_SRC)
    get_property(sp GLOBAL PROPERTY TITAN_MOD_${m}_SPLIT)
    list(APPEND all_srcs "${src}")
    list(APPEND splits "${sp}")
  endforeach()
  list(REMOVE_DUPLICATES splits)

  set(deliverables "")
  set(testlibs "")
  foreach(sp ${splits})
    set(gendir ${CMAKE_BINARY_DIR}/gen/U${sp})
    set(outputs "")
    set(args "")
    foreach(m ${mods})
      get_property(src GLOBAL PROPERTY TITAN_MOD_${m}_SRC)
      get_property(msp GLOBAL PROPERTY TITAN_MOD_${m}_SPLIT)
      if(src MATCHES "\\.asn$")
        list(APPEND args -A ${src})
      else()
        list(APPEND args -T ${src})
      endif()
      if(msp EQUAL sp)
        list(APPEND outputs ${gendir}/${m}.cc ${gendir}/${m}.hh)
        if(sp GREATER 1)
          math(EXPR last "${sp} - 1")
          foreach(i RANGE 1 ${last})
            list(APPEND outputs ${gendir}/${m}_part_${i}.cc)
          endforeach()
        endif()
      endif()
    endforeach()
    if(sp EQUAL 0)
      set(uopt -U none)
    else()
      set(uopt -U ${sp})
    endif()
    # The compiler rewrites only changed files: touch the outputs afterwards.
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gendir}
      COMMAND ${TITAN_COMPILER} -q -D -f ${uopt} -o ${gendir} ${args}
      COMMAND ${CMAKE_COMMAND} -E touch ${outputs}
      DEPENDS ${all_srcs}
      COMMENT "Titan compiler (split ${sp})"
      VERBATIM)
    add_custom_target(titan_gen_U${sp} DEPENDS ${outputs})

    foreach(m ${mods})
      get_property(msp GLOBAL PROPERTY TITAN_MOD_${m}_SPLIT)
      if(NOT msp EQUAL sp)
        continue()
      endif()
      get_property(libs GLOBAL PROPERTY TITAN_MOD_${m}_LIBS)
      get_property(istest GLOBAL PROPERTY TITAN_MOD_${m}_TEST)
      set(files ${gendir}/${m}.cc)
      if(sp GREATER 1)
        math(EXPR last "${sp} - 1")
        foreach(i RANGE 1 ${last})
          list(APPEND files ${gendir}/${m}_part_${i}.cc)
        endforeach()
      endif()
      list(LENGTH libs nlibs)
      list(LENGTH files nfiles)
      if(NOT nlibs EQUAL nfiles AND NOT nlibs EQUAL 1)
        message(FATAL_ERROR "module ${m}: ${nfiles} generated files but ${nlibs} libraries")
      endif()
      math(EXPR lastf "${nfiles} - 1")
      foreach(i RANGE 0 ${lastf})
        list(GET files ${i} f)
        if(nlibs EQUAL 1)
          list(GET libs 0 lib)
        else()
          list(GET libs ${i} lib)
        endif()
        _titan_lib_target(${lib} ${f} ${gendir})
        add_dependencies(${lib} titan_gen_U${sp})
        if(istest)
          list(APPEND testlibs ${lib})
        else()
          list(APPEND deliverables ${lib})
        endif()
      endforeach()
    endforeach()
  endforeach()

  get_property(exts GLOBAL PROPERTY TITAN_EXTLIBS)
  foreach(l ${exts})
    get_property(srcs GLOBAL PROPERTY TITAN_EXT_${l}_SRCS)
    get_property(istest GLOBAL PROPERTY TITAN_EXT_${l}_TEST)
    _titan_lib_target(${l} "${srcs}" ${CMAKE_BINARY_DIR}/gen/U0)
    foreach(sp ${splits})
      add_dependencies(${l} titan_gen_U${sp})
    endforeach()
    if(istest)
      list(APPEND testlibs ${l})
    else()
      list(APPEND deliverables ${l})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES deliverables)
  if(testlibs)
    list(REMOVE_DUPLICATES testlibs)
  endif()
  set(TITAN_DELIVERABLES ${deliverables} PARENT_SCOPE)
  set(TITAN_TESTLIBS ${testlibs} PARENT_SCOPE)

  foreach(exe zavik zavik_tests)
    add_executable(${exe} ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
    set(linked ${deliverables})
    if(exe STREQUAL zavik_tests)
      list(APPEND linked ${testlibs})
    endif()
    target_link_libraries(${exe} PRIVATE "-Wl,--no-as-needed" ${linked} ${TITAN_RUNTIME}
      ${TITAN_EXTRA_LIBS} pthread dl rt crypt xml2 ssl crypto)
    set_target_properties(${exe} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
      BUILD_RPATH "${CMAKE_BINARY_DIR}/lib;${TITAN_LIB_DIR}")
  endforeach()
endfunction()

# zavik_ttcn_test(NAME <test> CFG <cfg> [TIMEOUT s] [LABELS l...] [ARGS a...])
#   A CTest test running zavik_tests under ttcn3_start with the given
#   configuration; ARGS go to scripts/ttcn_run.py (--expect, test cases).
function(zavik_ttcn_test)
  cmake_parse_arguments(T "" "NAME;CFG;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  get_filename_component(cfg "${T_CFG}" ABSOLUTE BASE_DIR ${CURRENT_PART_DIR})
  add_test(NAME ${T_NAME}
    COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/ttcn_run.py
      --exe $<TARGET_FILE:zavik_tests> --cfg ${cfg}
      --workdir ${CMAKE_BINARY_DIR}/testrun/${T_NAME} --timeout ${T_TIMEOUT} ${T_ARGS})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
