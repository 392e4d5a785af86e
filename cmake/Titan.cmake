# Build helpers for TTCN-3/ASN.1 modules compiled by Titan's compiler.
#
# titan_module(NAME <module> SOURCE <file> [SPLIT <n> [RUN <u>]] LIBS <lib>...
#              [AMEND <script>] [TEST])
#   Registers a module. Without SPLIT the generated <module>.cc goes into the
#   single library LIBS. A split module gets a compiler run of its own, over
#   its import closure (read from the sources when the run starts), with
#   -U <u> (default n): the compiler writes <module>.cc and
#   <module>_part_1.cc .. <module>_part_<u-1>.cc, cutting at (largest module
#   of the run) / u characters. File i goes into library i of LIBS (main
#   piece first); files past the last library go into the last.
#   RUN lets a small module that imports a large one be cut into n pieces.
#   AMEND: after every compiler run that publishes the module's files (the
#   U0 run, which all modules' headers come from, and a split module's own
#   run), `python3 <script> <its .cc/.hh files>` changes them in place. It
#   always gets fresh compiler output, so an unchanged result leaves the
#   compiled files alone.
#   TEST marks modules that belong to the test executable only.
#
# Runs: U0 compiles every module unsplit and publishes all headers and the
# .cc files of the modules not split; each split module's run publishes its
# own pieces and header. A split module's pieces include their own header
# from gen/<module>, whatever they import from gen/U0 (the split run's copy
# of an imported header only adds declarations of that module's internals).
# Every published file is a declared by-product of its run.
#
# Each compiler run writes into a staging directory (gen/stage/<run>); the
# amended result is copied into gen/<run> only where it differs, so an edit
# recompiles just the generated files it changes, and whatever includes a
# header that changed (cmake/gen_sync.py). A source saved while its run goes
# on is built by the next build.
#
# titan_extlib(NAME <lib> SOURCES <file>... [TEST])
#   A library of hand-written C++ (external-function bodies, test ports)
#   compiled against the generated headers.
#
# titan_finalize()
#   Emits the compiler runs and creates every library and the executables:
#   zavik (deliverables) and zavik_tests (deliverables + tests).
#
# After every configure the next build removes what earlier builds made and
# this configuration no longer makes: objects of sources that a library no
# longer has (a module un-split, re-split or moved to another library, a
# generated file that is gone), their dependency files, and the outputs of
# targets that are gone (cmake/prune_dead.py), so that the build tree holds
# the files of a clean build.

# Paths in a custom command's depfile are taken as the build sees them.
if(POLICY CMP0116)
  cmake_policy(SET CMP0116 NEW)
endif()

find_program(TITAN_COMPILER compiler REQUIRED)
# the compiler reads etc/CaseFolding.txt below TTCN3_DIR (case-insensitive
# patterns); only the compiler is given it: ttcn3_start would look for its
# programs there
find_path(TITAN_DATA_DIR etc/CaseFolding.txt PATHS /usr/share/titan NO_DEFAULT_PATH)
set(TITAN_COMPILER_ENV)
if(TITAN_DATA_DIR)
  set(TITAN_COMPILER_ENV ${CMAKE_COMMAND} -E env TTCN3_DIR=${TITAN_DATA_DIR})
endif()
set(TITAN_INCLUDE_DIR /usr/include/titan)
set(TITAN_LIB_DIR /usr/lib/titan)
set(TITAN_RUNTIME ${TITAN_LIB_DIR}/libttcn3-parallel-dynamic.so)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TITAN_HELPER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TITAN_GEN_SYNC ${TITAN_HELPER_DIR}/gen_sync.py)
set(TITAN_PRUNE ${TITAN_HELPER_DIR}/prune_dead.py)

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
    # A split module's pieces take their own header from their run, the
    # headers of what they import from the U0 run.
    target_include_directories(${lib} PRIVATE ${gendir} ${CMAKE_BINARY_DIR}/gen/U0
      ${TITAN_INCLUDE_DIR} ${TITAN_EXTRA_INCLUDES})
    target_compile_definitions(${lib} PRIVATE LINUX _GNU_SOURCE)
    target_compile_options(${lib} PRIVATE -Wno-unused -Wno-deprecated-declarations)
    # Symbols are bound when the executable loads every library into one
    # scope; no library names another (or the runtime) as needed.
    target_link_options(${lib} PRIVATE -Wl,--allow-shlib-undefined)
    set_target_properties(${lib} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  endif()
  target_sources(${lib} PRIVATE ${sources})
endfunction()

# One compiler run over the sources of <mods> (with CLOSURE, over the import
# closure of <outmods>, found when the run starts), publishing into <gendir>
# the headers of <hhmods> and the .cc files of <outmods>; defines target
# titan_gen_<tag>. Two steps: the compiler writes the staging directory
# (its files and <tag>.staged are the outputs; a closure run lists the
# sources it read in a depfile), then the changed files are copied into
# <gendir>: that step's stamp is its output and the published files its
# by-products, so Ninja (restat) rebuilds only what depends on a file that
# changed.
function(_titan_run tag uopt gendir mods outmods hhmods closure)
  set(args "")
  set(srcs "")
  foreach(m ${mods})
    get_property(src GLOBAL PROPERTY TITAN_MOD_${m}_SRC)
    list(APPEND args --source ${m}=${src})
  endforeach()
  foreach(m ${hhmods})
    get_property(amend GLOBAL PROPERTY TITAN_MOD_${m}_AMEND)
    if(amend)
      list(APPEND args --amend ${m}=${amend})
    endif()
  endforeach()
  set(outputs "")
  foreach(m ${outmods})
    _titan_files(${m} ${gendir} files)
    list(APPEND outputs ${files})
  endforeach()
  foreach(m ${hhmods})
    list(APPEND outputs ${gendir}/${m}.hh)
  endforeach()
  get_filename_component(gen "${gendir}" DIRECTORY)
  set(stage ${gen}/stage/${tag})
  set(staged ${gen}/${tag}.staged)
  set(stamp ${gen}/${tag}.stamp)
  set(names "")
  set(staged_files "")
  foreach(f ${outputs})
    get_filename_component(n ${f} NAME)
    list(APPEND names --publish ${n})
    list(APPEND staged_files ${stage}/${n})
  endforeach()
  set(depfile "")
  if(closure)
    set(depfile ${gen}/${tag}.d)
    list(APPEND args --closure ${outmods} --depfile ${depfile})
    set(mods ${outmods})
    set(depfile DEPFILE ${depfile})
  endif()
  foreach(m ${mods})
    get_property(src GLOBAL PROPERTY TITAN_MOD_${m}_SRC)
    get_property(amend GLOBAL PROPERTY TITAN_MOD_${m}_AMEND)
    list(APPEND srcs ${src} ${amend})
  endforeach()
  add_custom_command(
    OUTPUT ${staged} ${staged_files}
    COMMAND ${TITAN_COMPILER_ENV} ${Python3_EXECUTABLE} ${TITAN_GEN_SYNC} --stage ${stage} --stamp ${staged}
      ${args} ${names} -- ${TITAN_COMPILER} -q -D ${uopt} -o ${stage}
    DEPENDS ${srcs} ${TITAN_GEN_SYNC}
    ${depfile}
    COMMENT "Titan compiler (${tag})"
    VERBATIM)
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${TITAN_GEN_SYNC} --stage ${stage} --out ${gendir}
      --stamp ${stamp} ${names}
    DEPENDS ${staged} ${staged_files} ${TITAN_GEN_SYNC}
    COMMENT "Changed files of the Titan compiler (${tag})"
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

# Removes what an earlier configuration built for compiler runs and libraries
# that this one no longer has (a removed or no longer split module): the
# generated and staging directories, stamp and depfile, the library and its
# objects. Only what the earlier configuration recorded is touched; the rest
# (objects of libraries that stay, CMake's depfile of a dropped run) goes in
# the first build after this configure (titan_prune).
function(_titan_drop_stale tags libs)
  set(record ${CMAKE_BINARY_DIR}/CMakeFiles/titan_outputs.cmake)
  set(_titan_old_tags "")
  set(_titan_old_libs "")
  if(EXISTS ${record})
    include(${record})
  endif()
  set(gen ${CMAKE_BINARY_DIR}/gen)
  foreach(t ${_titan_old_tags})
    if(NOT t IN_LIST tags)
      file(REMOVE_RECURSE ${gen}/${t} ${gen}/stage/${t})
      file(REMOVE ${gen}/${t}.staged ${gen}/${t}.stamp ${gen}/${t}.d)
    endif()
  endforeach()
  foreach(l ${_titan_old_libs})
    if(NOT l IN_LIST libs)
      file(REMOVE ${CMAKE_BINARY_DIR}/lib/${CMAKE_SHARED_LIBRARY_PREFIX}${l}${CMAKE_SHARED_LIBRARY_SUFFIX})
      file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/CMakeFiles/${l}.dir)
    endif()
  endforeach()
  file(WRITE ${record} "set(_titan_old_tags \"${tags}\")\nset(_titan_old_libs \"${libs}\")\n")
endfunction()

# Target titan_prune: run by the first build after each configure (the file
# it depends on is written anew by every configure), it removes the outputs
# of earlier builds that the new manifest neither builds nor reads.
function(_titan_prune)
  if(NOT CMAKE_GENERATOR STREQUAL "Ninja")
    add_custom_target(titan_prune)
    return()
  endif()
  set(configured ${CMAKE_BINARY_DIR}/CMakeFiles/titan_configured)
  set(pruned ${CMAKE_BINARY_DIR}/CMakeFiles/titan_pruned)
  file(WRITE ${configured} "")
  add_custom_command(
    OUTPUT ${pruned}
    COMMAND ${Python3_EXECUTABLE} ${TITAN_PRUNE} --build ${CMAKE_BINARY_DIR}
      --ninja ${CMAKE_MAKE_PROGRAM} --stamp ${pruned}
    DEPENDS ${configured} ${TITAN_PRUNE}
    COMMENT "Removing what earlier builds made and this configuration does not"
    VERBATIM)
  add_custom_target(titan_prune ALL DEPENDS ${pruned})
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

  _titan_run(U0 "-U;none" ${CMAKE_BINARY_DIR}/gen/U0 "${mods}" "${unsplit}" "${mods}" FALSE)
  set(tags U0)
  foreach(m ${split})
    get_property(run GLOBAL PROPERTY TITAN_MOD_${m}_RUN)
    _titan_run(${m} "-U;${run}" ${CMAKE_BINARY_DIR}/gen/${m} "${mods}" "${m}" "${m}" TRUE)
    list(APPEND tags ${m})
  endforeach()
  # A compiler run writes files of modules that it does not publish, which
  # may be outputs of an earlier configuration: it starts once they are pruned.
  foreach(t ${tags})
    add_dependencies(titan_gen_${t} titan_prune)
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
      add_dependencies(${lib} titan_gen_${tag} titan_gen_U0)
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
  _titan_drop_stale("${tags}" "${deliverables};${testlibs}")
  _titan_prune()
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
    # A build of only what `make run` needs prunes too.
    add_dependencies(${exe} titan_prune)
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
