# Sanitizer builds, chosen per build folder with -DNIMB_SANITIZE=...
#
#   (empty)   plain build
#   address   AddressSanitizer and UndefinedBehaviorSanitizer, every target
#   thread    ThreadSanitizer; the target nimb_tsan_tests builds the unit tests run in this build
#
# Every target of the workspace is instrumented. Tests of a sanitizer build run through
# testing/scripts/sanitized.sh, which holds the runtime options and fails a test on any report,
# also one written by a program the test starts. NIMB_TEST_TIMEOUT_SCALE multiplies every test's
# time limit: instrumented programs run several times slower.

set(NIMB_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (with undefined) or thread")
set_property(CACHE NIMB_SANITIZE PROPERTY STRINGS "" address thread)

if(NIMB_SANITIZE STREQUAL "")
  set(_nimb_scale 1)
elseif(NIMB_SANITIZE STREQUAL "address")
  # vptr is off: libstdc++'s stream objects, whose type information lives in another shared
  # library, are reported as "not an object of type basic_ios".
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  # The static undefined-behaviour runtime: the shared one, loaded beside the address runtime,
  # ignores log_path and writes its reports only to the standard error stream.
  add_link_options(-fsanitize=address,undefined -static-libubsan)
  # Eigen stops assuming an aligned malloc under AddressSanitizer and then frees with its own
  # offset scheme, while the PCL library (built without it) allocated with plain malloc: every
  # cloud freed in our code would crash inside Eigen. Keep the assumption the library was built with.
  add_compile_definitions(EIGEN_MALLOC_ALREADY_ALIGNED=1)
  set(_nimb_scale 3)
elseif(NIMB_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(_nimb_scale 5)
else()
  message(FATAL_ERROR "NIMB_SANITIZE must be empty, address or thread, not '${NIMB_SANITIZE}'")
endif()

set(NIMB_TEST_TIMEOUT_SCALE ${_nimb_scale} CACHE STRING "Factor on every test's time limit")

# Packages whose unit tests (gtests that need no installed bundle) also run under ThreadSanitizer.
set(NIMB_TSAN_PROJECTS mission_server bt_engine dock_node)
add_custom_target(nimb_tsan_tests)
