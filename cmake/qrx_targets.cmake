# Helpers so that a new library, test program, benchmark or fuzz target is one call.

set(QRX_TEST_TIMEOUT 300 CACHE STRING "Seconds before a test is taken as hung")
set_property(GLOBAL PROPERTY QRX_THREAD_TESTS "")

# qrx_add_library(<name> [SOURCES ...] [DEPS ...])
# One static library per top folder. Without SOURCES, every .cpp of the calling folder is taken.
function(qrx_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    # A folder whose first sources have not arrived yet still gives a target to link against.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # A folder may keep per-file flags (target attributes, rounding mode) in a fragment of its own.
  file(GLOB fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(fragment IN LISTS fragments)
    include(${fragment})
  endforeach()
endfunction()

# qrx_check_include_layers(<target> <top folder> RULES <sub>:<allowed,...> ...)
# States which subfolders of a top folder each subfolder may include, and checks it before <target> is
# built, so that an include against the direction fails the build. Every subfolder needs a rule. With
# "." for the folder, the rules name top folders, and only those are checked.
function(qrx_check_include_layers target folder)
  cmake_parse_arguments(ARG "" "" "RULES" ${ARGN})
  string(REPLACE ";" "|" rules "${ARG_RULES}")
  set(globs ${PROJECT_SOURCE_DIR}/${folder}/*.h ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  set(what "${folder}/'s folders")
  if(folder STREQUAL ".")
    set(what "the top folders")
    set(globs "")
    foreach(rule IN LISTS ARG_RULES)
      string(REGEX REPLACE ":.*" "" sub "${rule}")
      list(APPEND globs ${PROJECT_SOURCE_DIR}/${sub}/*.h ${PROJECT_SOURCE_DIR}/${sub}/*.cpp)
    endforeach()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${globs})
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_include_layers.cmake)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_include_layers.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DFOLDER=${folder} "-DRULES=${rules}" -DSTAMP=${stamp}
            -P ${script}
    DEPENDS ${sources} ${script}
    COMMENT "Checking the include direction of ${what}"
    VERBATIM)
  add_custom_target(${target}_include_layers DEPENDS ${stamp})
  add_dependencies(${target} ${target}_include_layers)
endfunction()

# qrx_add_test(<name> LABEL <top folder> [THREADS] SOURCES ... [DEPS ...] [ENVIRONMENT VAR=value ...])
function(qrx_add_test name)
  cmake_parse_arguments(ARG "THREADS" "LABEL" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qrx_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # The test programs' own code is built without optimisation under the sanitizers, which halves their
  # build; the libraries under test keep their flags, and the sanitizers check both alike.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Asan,Tsan>:-O0>)
  # Discovery hands properties on as a flat list, which cannot carry a list of labels; the area label
  # therefore comes from the folder, and only "threads" rides on the discovered tests.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABEL})
  set(properties TIMEOUT ${QRX_TEST_TIMEOUT})
  if(ARG_THREADS)
    list(APPEND properties LABELS threads)
    set_property(GLOBAL APPEND PROPERTY QRX_THREAD_TESTS ${name})
  endif()
  # Preferences never touch the machine's real stores: every test program gets its own roots inside
  # the build tree. The variables go through an `env` launcher because discovery cannot pass a list
  # of environment entries.
  set(prefs_root ${CMAKE_BINARY_DIR}/test-prefs/${name})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;QRX_PREFS_MACHINE_DIR=${prefs_root}/machine;QRX_PREFS_USER_DIR=${prefs_root}/user;${ARG_ENVIRONMENT}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${properties})
endfunction()

# qrx_add_test_folder(<top folder> DEPS ... [ENVIRONMENT VAR=value ...])
# Every *_test.cpp of the calling folder joins one program <folder>_tests; every *_mt_test.cpp joins
# <folder>_mt_tests, which also runs under ThreadSanitizer. Fragments (*.cmake) add special programs.
function(qrx_add_test_folder label)
  cmake_parse_arguments(ARG "" "" "DEPS;ENVIRONMENT" ${ARGN})
  string(REPLACE "/" "_" stem "${label}")
  file(GLOB_RECURSE mt_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_mt_test.cpp)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(plain_sources ${all_sources})
  if(mt_sources)
    list(REMOVE_ITEM plain_sources ${mt_sources})
  endif()
  if(plain_sources)
    qrx_add_test(${stem}_tests LABEL ${label} SOURCES ${plain_sources} DEPS ${ARG_DEPS} ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  if(mt_sources)
    qrx_add_test(${stem}_mt_tests LABEL ${label} THREADS SOURCES ${mt_sources} DEPS ${ARG_DEPS} ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  file(GLOB fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(fragment IN LISTS fragments)
    include(${fragment})
  endforeach()
endfunction()

# qrx_add_benchmark(<name> LABEL <area> SOURCES ... [DEPS ...])
# The test run executes each program once, briefly, as a smoke test; figures come from the release preset.
function(qrx_add_benchmark name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  add_test(NAME bench.${name} COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(bench.${name} PROPERTIES LABELS "${ARG_LABEL};bench" TIMEOUT ${QRX_TEST_TIMEOUT})
endfunction()

# qrx_add_fuzz_target(<name> LABEL <area> SOURCES ... [DEPS ...])
# Under the fuzz preset a libFuzzer program; otherwise a replay program that CTest runs over the seeds
# in fuzz/corpus/<name>/.
function(qrx_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(QRX_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  else()
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    add_test(NAME fuzz.${name} COMMAND ${name}_replay ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "${ARG_LABEL};fuzz" TIMEOUT ${QRX_TEST_TIMEOUT})
  endif()
endfunction()

function(qrx_finish_threads_target)
  get_property(programs GLOBAL PROPERTY QRX_THREAD_TESTS)
  add_custom_target(qrx_threads_tests)
  if(programs)
    add_dependencies(qrx_threads_tests ${programs})
  endif()
endfunction()
