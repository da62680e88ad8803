# Test properties of a binary that runs Firebird's embedded engine in its own
# process (or starts the service on it), in NIMBO_PROPIEDADES_MOTOR_EMBEBIDO.
# Under the thread sanitizer the engine's nested locks overflow the deadlock
# detector's fixed tables (it stops with "CHECK failed:
# sanitizer_deadlock_detector.h"): such a test runs with that detector off
# and every other check on. Elsewhere the list is empty.
set(NIMBO_PROPIEDADES_MOTOR_EMBEBIDO "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(NIMBO_PROPIEDADES_MOTOR_EMBEBIDO
      ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append::detect_deadlocks=0")
endif()

# Test properties of a binary whose embedded engine fails to attach or to
# create a database, in NIMBO_PROPIEDADES_ENGANCHE_FALLIDO. Under the address
# sanitizer, the leak check at exit walks each thread's dynamic TLS; after
# such a failure the engine leaves there a stale block of a module it has
# unloaded, and the walk crashes ("Tracer caught signal 11", a DTLS range
# starting near 0). Such a test runs with the TLS walk off: memory kept only
# in TLS is then reported as a leak instead of being taken as reachable, so
# the check is only stricter. Elsewhere the list is empty.
set(NIMBO_PROPIEDADES_ENGANCHE_FALLIDO "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=address")
  set(NIMBO_PROPIEDADES_ENGANCHE_FALLIDO
      ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=string_append::use_tls=0")
endif()

# nimbo_test(<name> LIBS <libs...> SOURCES <files...> [LABELS <labels...>]
#            [MOTOR_EMBEBIDO])
# One GoogleTest binary per library; each test case is registered with ctest.
# LABELS netns: the tests bind the protocol's ports or broadcast, so the test
# script runs them inside a private network namespace.
# MOTOR_EMBEBIDO: the tests run the embedded engine (see above).
function(nimbo_test name)
  cmake_parse_arguments(T "MOTOR_EMBEBIDO" "" "LIBS;SOURCES;LABELS" ${ARGN})
  if(NOT NIMBO_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(propiedades TIMEOUT 300)
  if(T_MOTOR_EMBEBIDO)
    list(APPEND propiedades ${NIMBO_PROPIEDADES_MOTOR_EMBEBIDO})
  endif()
  if(T_LABELS)
    # They share the protocol's fixed ports: one at a time.
    list(APPEND propiedades LABELS "${T_LABELS}" RESOURCE_LOCK puertos_protocolo)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${propiedades})
endfunction()

# nimbo_con_simgsm(<target>): <target> starts the GSM modem simulator
# (prueba_simgsm.h): SIMGSM names the program, which is built first.
function(nimbo_con_simgsm target)
  target_compile_definitions(${target} PRIVATE SIMGSM="$<TARGET_FILE:simgsm>")
  add_dependencies(${target} simgsm)
endfunction()

# nimbo_version_note(<target>): embeds the project version in an ELF note of <target>.
function(nimbo_version_note target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/common/nota_version.cpp)
  target_compile_definitions(${target} PRIVATE
    NIMBO_V_MAJOR=${PROJECT_VERSION_MAJOR} NIMBO_V_MINOR=${PROJECT_VERSION_MINOR}
    NIMBO_V_RELEASE=${PROJECT_VERSION_PATCH} NIMBO_V_BUILD=${PROJECT_VERSION_TWEAK})
endfunction()

# nimbo_fuzz(<name> LIBS <libs...> SOURCES <files...> CORPUS <folder>)
# A libFuzzer target (only with NIMBO_FUZZ, a clang build with
# -fsanitize=fuzzer-no-link) and its ctest test, label "fuzz": the target runs
# from the committed seed corpus <folder> for NIMBO_FUZZ_SEGUNDOS seconds
# (15 unless set in the environment), see cmake/correr_fuzz.sh.
function(nimbo_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "LIBS;SOURCES" ${ARGN})
  if(NOT NIMBO_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(nimbo_fuzz ${name})
  add_test(NAME Fuzz.${name}
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/correr_fuzz.sh $<TARGET_FILE:${name}>
                   ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS} ${CMAKE_BINARY_DIR}/fuzz/${name})
  # No ctest time limit (none is set without include(CTest)): the run ends
  # itself, after as long as was asked for.
  set_tests_properties(Fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
