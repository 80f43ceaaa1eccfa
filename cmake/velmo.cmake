# velmo_package(NAME [DEPS target...] [TEST_DEPS target...])
#
# Declares package internal/NAME: a static library velmo_NAME (alias
# velmo::NAME) of every .cpp in the folder except *_test.cpp, and, when the
# folder has tests, an executable NAME_test registered with CTest. Headers
# are included as "NAME/file.hpp" from internal/.

# GCC 12 reports std::string copies inlined at -O2 as out of bounds or as
# overlapping (its bugs 105329 and 105651), more of them the more it
# inlines; the sanitizer build checks those for real. Sources compiled
# together (velmo_unity below) are headers to GCC, which then warns of every
# class with a member of a source's anonymous namespace.
# The project's own code builds without a warning, and a new one fails the
# build; a false alarm is silenced where it is raised, saying why.
option(VELMO_WERROR "Fail the build on a warning in the project's own code" ON)
set(VELMO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-subobject-linkage -Werror=unused-result
    $<$<BOOL:${VELMO_WERROR}>:-Werror> $<$<CONFIG:Release>:-Wno-array-bounds -Wno-stringop-overflow -Wno-restrict>)
# ccache caches compiles that use the precompiled header only with this.
set(VELMO_CACHE_FLAGS $<$<BOOL:${CCACHE}>:-fpch-preprocess>)
# UndefinedBehaviorSanitizer checks all but null and misaligned pointers:
# those two checks go round every load and store and made a third of the
# sanitizer build's compiling, while a null pointer that is followed still
# stops the program under AddressSanitizer with its stack, and this x86-64
# and arm64 code loads misaligned data correctly.
set(VELMO_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize=null,alignment -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)

# The warnings alone, for the project's code that builds without the
# sanitizers (programs that run at build time, modules loaded elsewhere).
function(velmo_warnings target)
  target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
endfunction()

function(velmo_target_options target)
  velmo_warnings(${target})
  target_compile_options(${target} PRIVATE ${VELMO_CACHE_FLAGS})
  if(VELMO_SANITIZE)
    target_compile_options(${target} PRIVATE ${VELMO_SAN_FLAGS})
    target_link_options(${target} PRIVATE ${VELMO_SAN_FLAGS})
  endif()
endfunction()

# One precompiled header of standard and fmt headers, shared by every target.
add_library(velmo_pch OBJECT "${CMAKE_SOURCE_DIR}/cmake/pch.cpp")
target_precompile_headers(velmo_pch PRIVATE "${CMAKE_SOURCE_DIR}/cmake/pch.hpp")
target_link_libraries(velmo_pch PRIVATE fmt::fmt)
velmo_target_options(velmo_pch)

function(velmo_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(lib velmo_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC "${CMAKE_SOURCE_DIR}/internal")
    target_link_libraries(${lib} PUBLIC ${P_DEPS} fmt::fmt Threads::Threads)
    target_precompile_headers(${lib} REUSE_FROM velmo_pch)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE "${CMAKE_SOURCE_DIR}/internal")
    target_link_libraries(${lib} INTERFACE ${P_DEPS} fmt::fmt Threads::Threads)
  endif()
  add_library(velmo::${name} ALIAS ${lib})
  set_property(GLOBAL APPEND PROPERTY VELMO_PACKAGES ${lib})
  if(srcs)
    velmo_target_options(${lib})
  endif()
  if(tests AND VELMO_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${lib} ${P_TEST_DEPS} velmo::testutil GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(${name}_test REUSE_FROM velmo_pch)
    velmo_target_options(${name}_test)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "VELMO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()

# velmo_static_libraries(VAR NAME...)
#
# Sets VAR to the paths of the archives libNAME.a that Debian ships, in the
# order given (each before the ones it uses). The engines link their
# libraries this way: a worker starts for every piece of work, and each
# shared library it maps costs that start a search, relocations and page
# faults.
function(velmo_static_libraries var)
  set(paths)
  foreach(n IN LISTS ARGN)
    find_library(VELMO_STATIC_${n} NAMES lib${n}.a REQUIRED)
    list(APPEND paths "${VELMO_STATIC_${n}}")
  endforeach()
  set(${var} ${paths} PARENT_SCOPE)
endfunction()

# velmo_engine(NAME DEPS target...)
#
# The engine half of package NAME, which only the engines' helper program
# and the tests link: a static library velmo_NAME_engine (alias
# velmo::NAME_engine) of internal/NAME/engine/*.cpp, and, with the tests, the
# worker they start, NAME_testworker from testdata/worker.cc, whose path
# NAME_test gets as the macro <NAME>_TESTWORKER.
function(velmo_engine name)
  cmake_parse_arguments(E "" "" "DEPS" ${ARGN})
  set(lib velmo_${name}_engine)
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/engine/*.cpp")
  add_library(${lib} STATIC ${srcs})
  add_library(velmo::${name}_engine ALIAS ${lib})
  target_link_libraries(${lib} PUBLIC ${E_DEPS})
  target_precompile_headers(${lib} REUSE_FROM velmo_pch)
  velmo_target_options(${lib})
  set_property(GLOBAL APPEND PROPERTY VELMO_PACKAGES ${lib})
  if(VELMO_TESTS)
    add_executable(${name}_testworker "${CMAKE_CURRENT_SOURCE_DIR}/testdata/worker.cc")
    target_link_libraries(${name}_testworker PRIVATE ${lib})
    velmo_target_options(${name}_testworker)
    add_dependencies(${name}_test ${name}_testworker)
    string(TOUPPER "${name}" macro)
    target_compile_definitions(${name}_test PRIVATE "${macro}_TESTWORKER=\"$<TARGET_FILE:${name}_testworker>\"")
  endif()
endfunction()

# velmo_unity(DIR)
#
# Compiles the C++ sources of every target defined in DIR and below it in
# batches of VELMO_UNITY_BATCH, each batch one translation unit (a file that
# includes its sources): the headers a batch shares are parsed, and the inline
# code it shares generated, once rather than once per file, which halves a
# cold build. A batch file includes its sources by paths relative to itself,
# so that ccache hashes it alike in every checkout. Sources with options or
# properties of their own compile alone; generated ones stay among the
# target's sources, as headers, so that they are made before the batch.
#
# GCC bounds what inlining adds to a unit as a whole: by a share of the
# unit's size (inline-unit-growth) or, when the unit is smaller, of a floor
# (large-unit-insns, 10,000 instructions), and IPA-CP's clones likewise.
# Each source alone had a floor to itself; a batch shared one, which left
# the request road calling std::string's members, strlen of literals and
# the logger out of line, and the program's text 14% smaller. So an
# optimised batch gets its sources' floors together. The precompiled header
# would undo that: a unit that loads it takes the header's inlining bounds,
# not its own command line's, so an optimised batch compiles without it,
# and parses the headers it would have saved once for the whole batch
# anyway. Unoptimised (sanitizer) builds inline nothing and keep it.
function(velmo_unity dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    velmo_unity_target(${t})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    velmo_unity("${d}")
  endforeach()
endfunction()

function(velmo_unity_target t)
  get_target_property(type ${t} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
    return()
  endif()
  get_target_property(srcs ${t} SOURCES)
  get_target_property(sdir ${t} SOURCE_DIR)
  get_target_property(bdir ${t} BINARY_DIR)
  set(alone)
  set(batched)
  set(generated)
  foreach(s IN LISTS srcs)
    if(s MATCHES "^\\$<" OR NOT s MATCHES "\\.(cpp|cc)$")
      list(APPEND alone "${s}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY "${sdir}" NORMALIZE OUTPUT_VARIABLE abs)
    set(own FALSE)
    foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
              SKIP_PRECOMPILE_HEADERS OBJECT_DEPENDS)
      get_source_file_property(v "${abs}" TARGET_DIRECTORY ${t} ${p})
      if(v)
        set(own TRUE)
      endif()
    endforeach()
    if(own)
      list(APPEND alone "${s}")
    else()
      list(APPEND batched "${abs}")
      get_source_file_property(made "${abs}" TARGET_DIRECTORY ${t} GENERATED)
      if(made)
        list(APPEND generated "${abs}")
      endif()
    endif()
  endforeach()
  list(LENGTH batched n)
  if(n LESS 2)
    return()
  endif()
  if(generated)
    set_source_files_properties(${generated} TARGET_DIRECTORY ${t} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
  set(udir "${bdir}/unity")
  set(units)
  set(content "")
  set(count 0)
  set(index 0)
  foreach(abs IN LISTS batched)
    file(RELATIVE_PATH rel "${udir}" "${abs}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR n "${n} - 1")
    if(count EQUAL VELMO_UNITY_BATCH OR n EQUAL 0)
      set(unit "${udir}/${t}_${index}.cpp")
      file(CONFIGURE OUTPUT "${unit}" CONTENT "${content}" @ONLY)
      list(APPEND units "${unit}")
      if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
        math(EXPR floor "${count} * 10000")
        math(EXPR cp_floor "${count} * 16000")
        set_source_files_properties("${unit}" TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
          COMPILE_OPTIONS "--param=large-unit-insns=${floor};--param=ipa-cp-large-unit-insns=${cp_floor}")
      endif()
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set_property(TARGET ${t} PROPERTY SOURCES ${alone} ${generated} ${units})
endfunction()
