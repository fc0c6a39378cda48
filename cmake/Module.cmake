# gRPC's package adds these to its users' flags; every target gets them, so
# that all compile alike.
add_compile_options(-pthread)
add_compile_definitions(NOMINMAX)

# The fastest linker at hand for the test programs: lld, else gold, else
# the compiler's default. The program keeps the default linker, which packs
# its relocations (lld 14 cannot).
include(CheckLinkerFlag)
set(TAVRIK_FAST_LINKER "")
foreach(_ld lld gold)
  check_linker_flag(CXX "-fuse-ld=${_ld}" TAVRIK_HAS_LD_${_ld})
  if(TAVRIK_HAS_LD_${_ld})
    set(TAVRIK_FAST_LINKER "-fuse-ld=${_ld}")
    break()
  endif()
endforeach()

function(tavrik_fast_link target)
  if(TAVRIK_FAST_LINKER)
    target_link_options(${target} PRIVATE ${TAVRIK_FAST_LINKER})
  endif()
endfunction()

# A unity build: each library's files compiled a few to one unit, which
# parses their headers and instantiates their templates once.
option(TAVRIK_UNITY "Compile each library's files together, a few at a time" ON)
if(TAVRIK_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A file's own types in an anonymous namespace are used by its other types;
  # in a unit of several files GCC takes the file for a header and warns.
  add_compile_options(-Wno-subobject-linkage)
endif()

# tavrik_module(<name> [DEPS targets...] [TEST_DEPS targets...] [TEST_SHARDS n])
#
# Builds the folder's *.cpp (less *_test.cpp) into the static library
# tavrik_<name>, and its *_test.cpp into the test program <name>_test.
function(tavrik_module name)
  cmake_parse_arguments(M "" "TEST_SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_srcs)
  set(_tests)
  foreach(_f IN LISTS _all)
    if(_f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${_f})
    else()
      list(APPEND _srcs ${_f})
    endif()
  endforeach()
  if(_srcs)
    add_library(tavrik_${name} STATIC ${_srcs})
    set_target_properties(tavrik_${name} PROPERTIES UNITY_BUILD ${TAVRIK_UNITY})
    target_include_directories(tavrik_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(tavrik_${name} PUBLIC ${M_DEPS})
  else()
    add_library(tavrik_${name} INTERFACE)
    target_include_directories(tavrik_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(tavrik_${name} INTERFACE ${M_DEPS})
  endif()
  if(_tests)
    tavrik_test(${name}_test SOURCES ${_tests} DEPS tavrik_${name} ${M_TEST_DEPS}
                SHARDS ${M_TEST_SHARDS})
  endif()
endfunction()

# tavrik_test_runs(<test> <targets>...): the test program runs the targets'
# files. Under Ninja only its link waits for them, so that its files compile
# while they build; Make knows no order across targets but theirs.
function(tavrik_test_runs target)
  if(CMAKE_GENERATOR MATCHES "Ninja")
    foreach(_t IN LISTS ARGN)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${_t}>)
    endforeach()
  else()
    add_dependencies(${target} ${ARGN})
  endif()
endfunction()

# Every test program names a case that runs past its limit and stops
# (testing/casewatch): TAVRIK_CASE_TIMEOUT seconds a case. A shard's own
# limit, the backstop, grows with its share of the program's cases.
if(TAVRIK_SANITIZE)
  set(TAVRIK_CASE_TIMEOUT 300)
  set(TAVRIK_CASE_BUDGET 30)
else()
  set(TAVRIK_CASE_TIMEOUT 120)
  set(TAVRIK_CASE_BUDGET 10)
endif()
add_library(tavrik_case_watch OBJECT ${CMAKE_SOURCE_DIR}/testing/casewatch/case_watch.cpp)
target_link_libraries(tavrik_case_watch PRIVATE GTest::gtest)

# tavrik_test(<target> SOURCES files... DEPS targets... [SHARDS n])
#
# A test program runs as n tests of CTest (1 unless given), each a process
# running every n-th of its cases (GoogleTest's sharding): a case's
# fixtures that the program shares, such as the test CA, are made once per
# process, and a long program's cases still run side by side.
function(tavrik_test target)
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  add_executable(${target} ${T_SOURCES})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${TAVRIK_UNITY})
  tavrik_fast_link(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${T_DEPS} tavrik_case_watch GTest::gmock GTest::gtest_main
                        Threads::Threads)
  # The cases a shard runs, counted from the sources' TEST lines.
  set(_cases 0)
  foreach(_src IN LISTS T_SOURCES)
    file(STRINGS ${_src} _lines REGEX "^[ \t]*TEST(_F|_P)?\\(")
    list(LENGTH _lines _n)
    math(EXPR _cases "${_cases} + ${_n}")
  endforeach()
  math(EXPR _share "(${_cases} + ${T_SHARDS} - 1) / ${T_SHARDS}")
  math(EXPR _timeout "${TAVRIK_CASE_TIMEOUT} + ${_share} * ${TAVRIK_CASE_BUDGET}")
  if(_timeout LESS 300)
    set(_timeout 300)
  endif()
  set(_env ";TAVRIK_CASE_TIMEOUT=${TAVRIK_CASE_TIMEOUT}")
  if(TAVRIK_SANITIZE)
    string(APPEND _env ";LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/testing/sanitizer/lsan.supp")
    string(APPEND _env ";UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  math(EXPR _last "${T_SHARDS} - 1")
  foreach(_i RANGE ${_last})
    set(_name ${target})
    if(T_SHARDS GREATER 1)
      set(_name ${target}/${_i})
    endif()
    add_test(NAME ${_name} COMMAND ${target})
    # COST: CTest starts the heavier programs' shards first.
    set_tests_properties(${_name} PROPERTIES
      TIMEOUT ${_timeout}
      COST ${T_SHARDS}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${_i}${_env}")
  endforeach()
endfunction()
