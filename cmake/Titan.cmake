# Build helpers for TTCN-3/ASN.1 modules compiled by Titan's compiler.
#
# titan_module(NAME <module> SOURCE <file> [SPLIT <n> [RUN <u>]] LIBS <lib>...
#              [AMEND <script>] [TEST])
#   Registers a module. Without SPLIT the generated <module>.cc goes into the
#   single library LIBS. A split module gets a compiler run of its own, over
#   its import closure, with -U <u> (default n): the compiler writes
#   <module>.cc and <module>_part_1.cc .. <module>_part_<u-1>.cc, cutting at
#   (largest module of the run) / u characters. File i goes into library i of
#   LIBS (main piece first); files past the last library go into the last.
#   RUN lets a small module that imports a large one be cut into n pieces.
#   AMEND: after every compiler run that writes the module's files (the
#   module's own run and each run that compiles it for an importer, whose
#   directory holds its header too), `python3 <script> <its .cc/.hh files>`
#   changes them in place. It always gets fresh compiler output, so an
#   unchanged result leaves the compiled files alone.
#   TEST marks modules that belong to the test executable only.
#
# Each compiler run writes into a staging directory (gen/stage/<run>); the
# amended result is copied into gen/<run> only where it differs, so an edit
# recompiles just the generated files it changes, and whatever includes a
# header that changed (cmake/gen_sync.py).
#
# titan_extlib(NAME <lib> SOURCES <file>... [TEST])
#   A library of hand-written C++ (external-function bodies, test ports)
#   compiled against the generated headers.
#
# titan_finalize()
#   Emits the compiler runs and creates every library and the executables:
#   zavik (deliverables) and zavik_tests (deliverables + tests).

find_program(TITAN_COMPILER compiler REQUIRED)
set(TITAN_INCLUDE_DIR /usr/include/titan)
set(TITAN_LIB_DIR /usr/lib/titan)
set(TITAN_RUNTIME ${TITAN_LIB_DIR}/libttcn3-parallel-dynamic.so)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TITAN_HELPER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TITAN_GEN_SYNC ${TITAN_HELPER_DIR}/gen_sync.py)

define_property(GLOBAL PROPERTY TITAN_MODULES BRIEF_DOCS "modules" FULL_DOCS "modules")
define_property(GLOBAL PROPERTY TITAN_EXTLIBS BRIEF_DOCS "ext libs" FULL_DOCS "ext libs")

function(titan_module)
  cmake_parse_arguments(M "TEST" "NAME;SOURCE;SPLIT;RUN;AMEND" "LIBS" ${ARGN})
  if(NOT M_SPLIT)
    set(M_SPLIT 0)
  endif()
  if(NOT M_RUN)
    set(M_RUN ${M_SPLIT})
  endif()
  get_filename_component(src "${M_SOURCE}" ABSOLUTE)
  set_property(GLOBAL APPEND PROPERTY TITAN_MODULES "${M_NAME}")
  set_property(GLOBAL PROPERTY TITAN_MOD_${M_NAME}_SRC "${src}")
  set_property(GLOBAL PROPERTY TITAN_MOD_${M_NAME}_SPLIT "${M_SPLIT}")
  set_property(GLOBAL PROPERTY TITAN_MOD_${M_NAME}_RUN "${M_RUN}")
  set_property(GLOBAL PROPERTY TITAN_MOD_${M_NAME}_LIBS "${M_LIBS}")
  set_property(GLOBAL PROPERTY TITAN_MOD_${M_NAME}_TEST "${M_TEST}")
  set(amend "")
  if(M_AMEND)
    get_filename_component(amend "${M_AMEND}" ABSOLUTE)
  endif()
  set_property(GLOBAL PROPERTY TITAN_MOD_${M_NAME}_AMEND "${amend}")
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

# Modules that <module> imports, directly or not, itself included.
function(_titan_closure module out)
  set(todo ${module})
  set(done "")
  while(todo)
    list(POP_FRONT todo m)
    if(m IN_LIST done)
      continue()
    endif()
    get_property(src GLOBAL PROPERTY TITAN_MOD_${m}_SRC)
    if(NOT src)
      continue()
    endif()
    list(APPEND done ${m})
    file(STRINGS ${src} lines REGEX "import[ \t]+from[ \t]+[A-Za-z0-9_]+")
    foreach(l ${lines})
      string(REGEX MATCH "import[ \t]+from[ \t]+([A-Za-z0-9_]+)" _ "${l}")
      list(APPEND todo ${CMAKE_MATCH_1})
    endforeach()
  endwhile()
  set(${out} ${done} PARENT_SCOPE)
endfunction()

# One compiler run over the sources of <mods>, writing into <gendir> the
# files of <outmods>; defines target titan_gen_<tag>. The stamp file is the
# command's output and the generated files its by-products: Ninja (restat)
# then rebuilds only what depends on a file that changed.
function(_titan_run tag uopt gendir mods outmods)
  set(args "")
  set(srcs "")
  set(amends "")
  foreach(m ${mods})
    get_property(src GLOBAL PROPERTY TITAN_MOD_${m}_SRC)
    list(APPEND srcs ${src})
    if(src MATCHES "\\.asn$")
      list(APPEND args -A ${src})
    else()
      list(APPEND args -T ${src})
    endif()
    get_property(amend GLOBAL PROPERTY TITAN_MOD_${m}_AMEND)
    if(amend)
      list(APPEND amends --amend ${m}=${amend})
      list(APPEND srcs ${amend})
    endif()
  endforeach()
  set(outputs "")
  foreach(m ${outmods})
    _titan_files(${m} ${gendir} files)
    list(APPEND outputs ${files} ${gendir}/${m}.hh)
  endforeach()
  get_filename_component(gen "${gendir}" DIRECTORY)
  set(stage ${gen}/stage/${tag})
  set(stamp ${gen}/${tag}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${TITAN_GEN_SYNC} --stage ${stage} --out ${gendir}
      --stamp ${stamp} ${amends}
      -- ${TITAN_COMPILER} -q -D ${uopt} -o ${stage} ${args}
    DEPENDS ${srcs} ${TITAN_GEN_SYNC}
    COMMENT "Titan compiler (${tag})"
    VERBATIM)
  add_custom_target(titan_gen_${tag} DEPENDS ${stamp})
endfunction()

function(_titan_files m gendir out)
  get_property(run GLOBAL PROPERTY TITAN_MOD_${m}_RUN)
  set(files ${gendir}/${m}.cc)
  if(run GREATER 1)
    math(EXPR last "${run} - 1")
    foreach(i RANGE 1 ${last})
      list(APPEND files ${gendir}/${m}_part_${i}.cc)
    endforeach()
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(titan_finalize)
  get_property(mods GLOBAL PROPERTY TITAN_MODULES)
  set(unsplit "")
  set(split "")
  foreach(m ${mods})
    get_property(sp GLOBAL PROPERTY TITAN_MOD_${m}_SPLIT)
    if(sp GREATER 1)
      list(APPEND split ${m})
    else()
      list(APPEND unsplit ${m})
    endif()
  endforeach()

  if(unsplit)
    _titan_run(U0 "-U;none" ${CMAKE_BINARY_DIR}/gen/U0 "${mods}" "${unsplit}")
  endif()
  foreach(m ${split})
    get_property(run GLOBAL PROPERTY TITAN_MOD_${m}_RUN)
    _titan_closure(${m} closure)
    _titan_run(${m} "-U;${run}" ${CMAKE_BINARY_DIR}/gen/${m} "${closure}" "${m}")
  endforeach()

  set(deliverables "")
  set(testlibs "")
  foreach(m ${mods})
    get_property(sp GLOBAL PROPERTY TITAN_MOD_${m}_SPLIT)
    get_property(libs GLOBAL PROPERTY TITAN_MOD_${m}_LIBS)
    get_property(istest GLOBAL PROPERTY TITAN_MOD_${m}_TEST)
    if(sp GREATER 1)
      set(tag ${m})
    else()
      set(tag U0)
    endif()
    set(gendir ${CMAKE_BINARY_DIR}/gen/${tag})
    _titan_files(${m} ${gendir} files)
    list(LENGTH libs nlibs)
    math(EXPR lastlib "${nlibs} - 1")
    set(i 0)
    foreach(f ${files})
      if(i GREATER lastlib)
        list(GET libs ${lastlib} lib)
      else()
        list(GET libs ${i} lib)
      endif()
      _titan_lib_target(${lib} ${f} ${gendir})
      add_dependencies(${lib} titan_gen_${tag})
      if(istest)
        list(APPEND testlibs ${lib})
      else()
        list(APPEND deliverables ${lib})
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()

  get_property(exts GLOBAL PROPERTY TITAN_EXTLIBS)
  foreach(l ${exts})
    get_property(srcs GLOBAL PROPERTY TITAN_EXT_${l}_SRCS)
    get_property(istest GLOBAL PROPERTY TITAN_EXT_${l}_TEST)
    _titan_lib_target(${l} "${srcs}" ${CMAKE_BINARY_DIR}/gen/U0)
    add_dependencies(${l} titan_gen_U0)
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
    add_executable(${exe} ${TITAN_HELPER_DIR}/empty.cc)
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
