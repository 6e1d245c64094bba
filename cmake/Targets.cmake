# Helpers that give every target the same warnings, sanitizers, include root and output folders.

set(DV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
option(DV_FUZZ "build the fuzz targets with clang's libFuzzer (make fuzz)" OFF)
if(DV_FUZZ)
  # Every library gets the fuzzer's coverage hooks and both sanitizers; only the fuzz
  # targets link libFuzzer itself. clang's warnings differ from g++'s, which gates.
  set(DV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
  set(DV_FUZZ_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${DV_FUZZ_FLAGS} -fsanitize=fuzzer-no-link)
  add_link_options(${DV_FUZZ_FLAGS})
  # Boost 1.74's Asio looks for co_await on clang only in <experimental/coroutine>.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
elseif(SANITIZE STREQUAL "thread")
  # -O1: unoptimised code runs several times slower again under ThreadSanitizer.
  # g++ warns (-Wtsan) that it cannot see atomic_thread_fence, which Boost.Asio uses.
  set(DV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${DV_SAN_FLAGS} -O1)
  list(APPEND DV_WARNINGS -Wno-tsan)
  add_link_options(${DV_SAN_FLAGS})
elseif(SANITIZE)
  set(DV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${DV_SAN_FLAGS})
  # g++ reports false maybe-uninitialized warnings in Boost and libstdc++ under ASan.
  list(APPEND DV_WARNINGS -Wno-maybe-uninitialized)
  add_link_options(${DV_SAN_FLAGS})
  # A position-independent program under ASan starts with millions of relative relocations
  # (its instrumented globals): over a second a start, which tests that start the programs
  # many times pay again and again. Linked at a fixed address, they are resolved by the linker.
  add_link_options(-no-pie)
endif()

# lld links the many test binaries several times faster than the default linker; use it
# when the toolchain has it (scripts/setup.sh installs it).
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" DV_HAVE_LLD)
if(DV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Files compiled on their own in a unity build (DV_UNITY): each defines, in its unnamed
# namespace, a name that another file of its target also defines; e2e.cpp, hpke.cpp,
# net/client.cpp, h3client.cpp and fakeplatform.cpp give classes of their headers members
# of such types (g++'s -Wsubobject-linkage in a batch), and tcp_acked.cpp needs
# <linux/tcp.h>, which clashes with the <netinet/tcp.h> that Asio brings.
set(DV_UNITY_SKIP
  artifact/sealed_test.cpp client/app/main/server.cpp client/app/main/start.cpp
  client/app/platform.cpp client/app/store_test.cpp client/app/unpack_test.cpp
  client/app/update_test.cpp client/local/presets_test.cpp client/local/routing_test.cpp
  client/local/runner_test.cpp client/share/machine.cpp client/share/machine_test.cpp
  client/share/manager.cpp client/tests/cli_test.cpp dravok/controller/accounts/merge_test.cpp
  dravok/controller/accounts/signup_test.cpp dravok/controller/core/keys_test.cpp
  dravok/controller/core/tls_test.cpp dravok/node/media/sdfront.cpp
  dravok/node/meter/proxy_test.cpp dravok/node/models/speed.cpp dravok/tests/seal_test.cpp
  dravok/tests/verifier_test.cpp dravok/verifier/service_test.cpp dravok/verifier/snp_test.cpp
  dravok/verifier/tdx_test.cpp e2e/e2e.cpp e2e/hpke.cpp fit/manifest.cpp net/client.cpp
  net/tcp_acked.cpp pki/renew.cpp platform/system_test.cpp relay/selector_test.cpp
  testing/h3client/h3client.cpp testing/platform/fakeplatform.cpp)

function(dv_common target)
  target_compile_options(${target} PRIVATE ${DV_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(DV_UNITY)
    get_target_property(srcs ${target} SOURCES)
    foreach(src IN LISTS srcs)
      get_filename_component(abs ${src} ABSOLUTE)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      if(rel IN_LIST DV_UNITY_SKIP)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# Test binaries are compiled for build speed: optimising GoogleTest's expanded macros
# costs about half of a test file's compile time and buys nothing, and line tables are
# enough for a failure's backtrace. The libraries under test keep the build's flags.
set(DV_TEST_FLAGS "-O1;-g1" CACHE STRING "compile options of test binaries (after the build type's)")
function(dv_test_flags target)
  if(NOT DV_FUZZ AND NOT SANITIZE)
    target_compile_options(${target} PRIVATE ${DV_TEST_FLAGS})
  endif()
endfunction()

# dv_library(name SOURCES a.cpp ... DEPS lib ...)
function(dv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  dv_common(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# dv_program(name SOURCES ... DEPS ...): a program we ship; lands in build/bin.
function(dv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  dv_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DV_BIN_DIR})
  set_property(GLOBAL APPEND PROPERTY DV_PROGRAMS ${name})
endfunction()

# dv_test_program(name SOURCES ... DEPS ...): a helper program or fake that tests start;
# lands in build/tests beside the test binaries.
function(dv_test_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  dv_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DV_TESTS_DIR})
endfunction()

# Makes the folder's tests see DV_SOURCE_DIR, DV_BUILD_DIR, DV_BIN_DIR and DV_TESTS_DIR, also when CTest
# runs from inside this folder's build directory.
function(dv_test_env)
  set(f ${CMAKE_BINARY_DIR}/dv_test_env.cmake)
  get_property(incs DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  if(NOT f IN_LIST incs)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${f})
  endif()
endfunction()

# dv_test(name LABEL lib SOURCES ... DEPS ... [ENV VAR=value ...] [TIMEOUT s] [SERIAL case ...]):
# a GoogleTest binary in build/tests whose cases are discovered when CTest runs, each
# labelled with the library's name so `ctest -L lib` runs one library's tests. SERIAL
# names cases (Suite.Case) that move tens of MiB and so run while no other test does:
# on a loaded machine their per-request time limits would otherwise be missed.
function(dv_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS;ENV;SERIAL" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(A_ENV_PROP)
  if(A_ENV)
    set(A_ENV_PROP ENVIRONMENT "${A_ENV}")
  endif()
  add_executable(${name} ${A_SOURCES})
  dv_common(${name})
  dv_test_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DV_TESTS_DIR})
  dv_test_env()
  set(filter)
  if(A_SERIAL)
    list(JOIN A_SERIAL ":" serial)
    set(filter TEST_FILTER "-${serial}")
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      TEST_FILTER "${serial}"
      TEST_LIST ${name}_SERIAL_TESTS
      PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT} RUN_SERIAL TRUE
                 ${A_ENV_PROP})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    ${filter}
    PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
               ${A_ENV_PROP})
endfunction()

# dv_bench(name SOURCES ... DEPS ...): lands in build/bench.
# Benchmarks are not part of the default build, which `make test` builds: target `benches`
# (made by `make build` and `make bench`) builds them all.
function(dv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY DV_BENCHES ${name})
  dv_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DV_BENCH_DIR})
endfunction()

# dv_glob_library(name [DEPS ...] [TEST_DEPS ...] [TEST_ENV ...]): the folder's *.cpp files
# (minus *_test.cpp) form library `name`; its *_test.cpp files together form one test binary
# `name_test` labelled `name`, linked with the library and TEST_DEPS. One binary per library
# rather than per file: each link pulls in much the same libraries, so this saves most of the
# links and their disk.
function(dv_glob_library name)
  cmake_parse_arguments(A "" "TIMEOUT" "DEPS;TEST_DEPS;TEST_ENV;SERIAL" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM srcs ${tests} "")
  dv_library(${name} SOURCES ${srcs} DEPS ${A_DEPS})
  if(tests)
    dv_test(${name}_test LABEL ${name} SOURCES ${tests} DEPS ${name} ${A_TEST_DEPS}
            ENV ${A_TEST_ENV} TIMEOUT ${A_TIMEOUT} SERIAL ${A_SERIAL})
  endif()
endfunction()

# dv_test_needs(test prog ...): the test binary runs these programs, so they are built first.
# dv_test_links(test lib ...): the test binary also links these. Both do nothing when the
# binary is not built (the fuzz build has no tests).
function(dv_test_needs target)
  if(TARGET ${target})
    add_dependencies(${target} ${ARGN})
  endif()
endfunction()
function(dv_test_links target)
  if(TARGET ${target})
    target_link_libraries(${target} PRIVATE ${ARGN})
  endif()
endfunction()
