# SPDX-License-Identifier: MIT
# The helper that registers a GoogleTest executable with CTest.

include(GoogleTest)
find_package(GTest REQUIRED)

# nvt_add_test(name SOURCES ... LIBS ... [QT]): one test executable registered
# with CTest. QT tests get a QApplication from the shared main and run on the
# offscreen platform.
function(nvt_add_test name)
    cmake_parse_arguments(T "QT" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    nvt_apply_flags(${name})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    if(T_QT)
        target_link_libraries(${name} PRIVATE ${T_LIBS} nvt_qt_test_main GTest::gtest GTest::gmock)
        set(env QT_QPA_PLATFORM=offscreen ${T_ENVIRONMENT})
    else()
        target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
        set(env ${T_ENVIRONMENT})
    endif()
    # Nothing a test runs may touch the machine's real shared folders.
    list(APPEND env NORVANTA_COMMON_APPDATA=${CMAKE_BINARY_DIR}/test-appdata
         NVT_SOURCE_DIR=${PROJECT_SOURCE_DIR} NVT_BINARY_DIR=${CMAKE_BINARY_DIR}
         LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/src/icons
         LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp
         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
    # gtest_discover_tests flattens a list given as a test property, so the
    # environment reaches the tests (and their discovery) through env(1).
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${env}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
