# qr_unity_build(TARGET) compiles the target's files in batches of sixteen.
# Which files share a batch moves as files are added, so the test
# style.file_local_names compares the file-local names of every file of a
# target with every other file's: a clash fails it at once.
# GCC's -Wsubobject-linkage is meant for types defined in headers; in a batch
# every file is included by the batch source, so a test fixture in an
# anonymous namespace would warn as if it sat in a header.  Built file by
# file (QR_UNITY_BUILD=OFF) the warning stays on.
# A target that a CMakeLists.txt batches by this call is checked too, when
# its files are the `file(GLOB ...)` its add_library or add_executable names.
function(qr_unity_build target)
  if(NOT QR_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# qr_subsystem_library(NAME DEPS...) builds QuarlDB2/<NAME>/*.cpp as the static
# library qr_<NAME>, with the engine's include root public.
function(qr_subsystem_library name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qr_${name} STATIC ${_src})
  target_include_directories(qr_${name} PUBLIC ${PROJECT_SOURCE_DIR}/QuarlDB2)
  target_link_libraries(qr_${name} PUBLIC ${ARGN})
  # Batches of files share the parse of the common headers (see the test
  # programs below).
  if(QR_UNITY_BUILD)
    qr_unity_build(qr_${name})
  endif()
endfunction()

# qr_library_rooms(NAME ROOM...) adds the .cpp files of sub-folders ("rooms")
# of QuarlDB2/<NAME>/ to the library qr_<NAME>: a room groups the files of one
# concern, the library stays one.
function(qr_library_rooms name)
  foreach(room ${ARGN})
    file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${room}/*.cpp)
    target_sources(qr_${name} PRIVATE ${_src})
  endforeach()
endfunction()

# qr_test_rooms(NAME ROOM...) adds the .cpp files of sub-folders ("rooms")
# of tests/<NAME>/ to the test program test_<NAME>, batched with its other
# files: a test folder keeps the rooms of the library it tests.  Call it after
# qr_subsystem_tests(NAME ...).
function(qr_test_rooms name)
  foreach(room ${ARGN})
    file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${room}/*.cpp)
    target_sources(test_${name} PRIVATE ${_src})
  endforeach()
endfunction()

# qr_subsystem_tests(NAME DEPS...) builds tests/<NAME>/*.cpp into one GoogleTest
# program registered with CTest under the label NAME, one CTest test per test
# suite (see discover_suites.cmake).  Tests whose full name holds "Fuzz" (the
# long randomized runs) carry the label fuzz as well, so `ctest -LE fuzz` is
# the quick run.  Every suite carries the label sanitize (see below).
function(qr_subsystem_tests name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${_src})
  # Test helpers are included by their path from the top of the tree
  # ("tests/support/engine_errors.h"), never like an engine header.
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(test_${name} PRIVATE ${ARGN} qr_test_support GTest::gtest GTest::gtest_main)
  if(TARGET qr_leak_scan_pages)
    target_link_libraries(test_${name} PRIVATE qr_leak_scan_pages)
  endif()
  # The engine under test keeps its optimisation; the tests' own code is
  # mostly assertion macros and templates, whose optimisation cost most of
  # the compile (a third of it in the plain build, two thirds under the
  # sanitizers) and bought the runs nothing.
  # The tests' own line tables go too: a failure names its file and line
  # through GoogleTest's macros, sanitizer reports still name the test
  # functions, and the engine's frames keep file and line.  The plain build
  # compiles them at -Og, not -O0: GCC's uninitialised-read warnings, which
  # CI turns into errors, need its flow analysis, and no sanitizer proves
  # them.  -Og cost a quarter less than -O1 (the transport tests: 52 against
  # 68 CPU-seconds).  What -O1 warned of beyond that in test code (a use
  # after free, a dangling pointer, an index past an array's end) the
  # sanitizer build finds in the same tests as they run; the engine keeps
  # every warning at -O2.
  if(QR_SANITIZE)
    target_compile_options(test_${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0 -g0>)
  else()
    target_compile_options(test_${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og -g0>)
  endif()
  # Every test file includes GoogleTest and the heavy engine headers; parsed
  # once per batch of files instead of once per file, the SQL tests compile
  # in 78 CPU-seconds instead of 140.  File-local names must therefore differ
  # across the files of one test program (the batches shift as files are
  # added).
  # Batches of 32 rather than 16: each batch parses the headers again and
  # emits its own copy of every inline function and template it uses, which
  # cost the transport tests (18 files) a fifth more in two batches than in
  # one.  The largest batch (the SQL tests) peaks at 2 GB of memory.
  if(QR_UNITY_BUILD)
    qr_unity_build(test_${name})
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
  endif()
  # The foundation's tests count allocations with an operator new of their own.
  if(QR_REPLACE_NEW AND NOT name STREQUAL "foundation")
    target_link_libraries(test_${name} PRIVATE qr_replace_new)
  endif()
  set(_listed ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_suites.cmake)
  # The list is written after each link: a change of how it is written links
  # the program again, so no folder keeps a list in the old form.
  set_property(TARGET test_${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/discover_suites.cmake)
  # The sanitizer builds run the heaviest loops smaller (QR_SMALL_SCALE, see
  # qr_sanitizer_slice below).
  if(QR_SANITIZE)
    set(_small 1)
  else()
    set(_small 0)
  endif()
  add_custom_command(TARGET test_${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:test_${name}> -D CTEST_FILE=${_listed}
            -D LABEL=${name} -D TIMEOUT=900 -D SMALL_SCALE=${_small}
            -P ${PROJECT_SOURCE_DIR}/cmake/discover_suites.cmake
    BYPRODUCTS ${_listed} VERBATIM)
  # CTest reads the list the last build wrote; before the first build a
  # placeholder test says the program is missing instead of running nothing.
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_include.cmake)
  file(WRITE ${_include} "if(EXISTS \"${_listed}\")\n"
       "  include(\"${_listed}\")\n"
       "else()\n"
       "  add_test(${name}.NOT_BUILT test_${name}_NOT_BUILT)\n"
       "  set_tests_properties(${name}.NOT_BUILT PROPERTIES LABELS \"${name};sanitize\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()

# The sanitizer build runs the tests labelled sanitize (`ctest -L sanitize`),
# the plain build every test.  Every GoogleTest suite has the label; the
# checks that run whole in the plain build only (shell checks, the SQL corpus,
# the randomized and crash loops) add a slice of themselves by this call: what
# reaches each qrtool command and each crash and fuzz loop once, at its
# smallest scale, under the sanitizers.
# In a sanitizer build the slice runs with QR_SMALL_SCALE=1: the crash, kill
# and damage loops and the heaviest GoogleTest cases, which run whole in the
# plain build, take each of their paths at a smaller size there
# (tests/support/fuzz_scale.h, tests/qrtool/check.sh).
function(qr_sanitizer_slice)
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS sanitize)
  if(QR_SANITIZE)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT QR_SMALL_SCALE=1)
  endif()
endfunction()
