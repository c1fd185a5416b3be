# Test helpers shared by every package. ctest runs them all.
#
#   nimb_add_gtest(NAME n SOURCES s... [LIBRARIES l...] [ROS] [BUNDLE] [NET] [OWN_MAIN] [TIMEOUT sec] [LABELS ...])
#   nimb_add_pytest(NAME n FILE f [ROS] [BUNDLE] [NET] [TIMEOUT sec])
#   nimb_add_command_test(NAME n COMMAND c... [ROS] [BUNDLE] [NET] [TIMEOUT sec])
#
# ROS: the test runs under its own ROS master on a free port, stopped by its process id afterwards.
# NET: the test runs in a network namespace of its own (loopback only, multicast routed on it).
# BUNDLE: the test runs in a private mount namespace where a fresh copy of the installed bundle is
#         mounted on the bundle root, so it may use the fixed paths without touching the machine's own.

enable_testing()
include(NimbSanitize)
find_package(GTest CONFIG REQUIRED)
find_package(Threads REQUIRED)

get_filename_component(NIMB_BUNDLE_ROOT "${CMAKE_INSTALL_PREFIX}" DIRECTORY)
set(NIMB_TEST_BUNDLE_DESTDIR "${CMAKE_BINARY_DIR}/test-bundle")
set(NIMB_TEST_BUNDLE "${NIMB_TEST_BUNDLE_DESTDIR}${NIMB_BUNDLE_ROOT}")
set(NIMB_TESTING_SCRIPTS "${CMAKE_SOURCE_DIR}/testing/scripts")

# The bundle that BUNDLE tests copy: installed once per test run, before them.
add_test(NAME bundle_install
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${NIMB_TEST_BUNDLE_DESTDIR}
          ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR})
set_tests_properties(bundle_install PROPERTIES FIXTURES_SETUP bundle)

function(_nimb_register_test name)
  cmake_parse_arguments(T "ROS;BUNDLE;NET" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  set(cmd ${T_COMMAND})
  if(T_ROS)
    set(cmd /usr/bin/python3 ${NIMB_TESTING_SCRIPTS}/with_ros_master.py -- ${cmd})
  endif()
  # Outside the master, so that the master shares the private loopback.
  if(T_NET)
    set(cmd /bin/bash ${NIMB_TESTING_SCRIPTS}/private_net.sh -- ${cmd})
  endif()
  if(T_BUNDLE)
    set(cmd /bin/bash ${NIMB_TESTING_SCRIPTS}/private_bundle.sh ${NIMB_TEST_BUNDLE} -- ${cmd})
  endif()
  # Outermost, so that reports of every program the test starts are collected.
  if(NIMB_SANITIZE)
    set(cmd /bin/bash ${NIMB_TESTING_SCRIPTS}/sanitized.sh ${NIMB_SANITIZE} -- ${cmd})
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${NIMB_TEST_TIMEOUT_SCALE}")
  set(env
    "NIMB_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "NIMB_BUILD_DIR=${CMAKE_BINARY_DIR}"
    "NIMB_TEST_BUNDLE=${NIMB_TEST_BUNDLE}"
    "NIMB_TESTING_SCRIPTS=${NIMB_TESTING_SCRIPTS}"
    "PYTHONPATH=${CMAKE_SOURCE_DIR}/testing/python:${CATKIN_DEVEL_PREFIX}/lib/python3/dist-packages:/usr/lib/python3/dist-packages"
    "ROS_PACKAGE_PATH=${CMAKE_SOURCE_DIR}:/usr/share"
    "ROS_HOSTNAME=127.0.0.1"
    "PATH=/usr/bin:/bin:/usr/sbin:/sbin")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_BUNDLE)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED bundle)
  endif()
endfunction()

# The wrapper flags given to the calling function, to pass on to _nimb_register_test.
macro(_nimb_flags out)
  set(${out})
  foreach(flag ROS BUNDLE NET)
    if(T_${flag})
      list(APPEND ${out} ${flag})
    endif()
  endforeach()
endmacro()

function(nimb_add_gtest)
  cmake_parse_arguments(T "ROS;BUNDLE;NET;OWN_MAIN" "NAME;TIMEOUT" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_OWN_MAIN)
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest ${T_LIBRARIES} Threads::Threads)
  else()
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main ${T_LIBRARIES} Threads::Threads)
  endif()
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(catkin_EXPORTED_TARGETS)
    add_dependencies(${T_NAME} ${catkin_EXPORTED_TARGETS})
  endif()
  # Unit tests of the listed packages also run under ThreadSanitizer; a test that needs the
  # installed bundle would need every program built, so it stays out.
  if(PROJECT_NAME IN_LIST NIMB_TSAN_PROJECTS AND NOT T_BUNDLE)
    list(APPEND T_LABELS tsan)
    add_dependencies(nimb_tsan_tests ${T_NAME})
  endif()
  _nimb_flags(flags)
  _nimb_register_test(${T_NAME} ${flags} TIMEOUT "${T_TIMEOUT}" LABELS ${T_LABELS}
    COMMAND $<TARGET_FILE:${T_NAME}>)
endfunction()

function(nimb_add_pytest)
  cmake_parse_arguments(T "ROS;BUNDLE;NET" "NAME;FILE;TIMEOUT" "LABELS" ${ARGN})
  _nimb_flags(flags)
  _nimb_register_test(${T_NAME} ${flags} TIMEOUT "${T_TIMEOUT}" LABELS ${T_LABELS}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${T_FILE})
endfunction()

function(nimb_add_command_test)
  cmake_parse_arguments(T "ROS;BUNDLE;NET" "NAME;TIMEOUT" "COMMAND;LABELS" ${ARGN})
  _nimb_flags(flags)
  _nimb_register_test(${T_NAME} ${flags} TIMEOUT "${T_TIMEOUT}" LABELS ${T_LABELS} COMMAND ${T_COMMAND})
endfunction()
