# The Windows tests, all run under Wine: the unit tests that hold on every
# system, and the integration tests driving the launcher as a player's
# Windows would, with a game and a PowerShell stand-in of their own.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(WINE wine REQUIRED)

set(WINDOWS_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/windows)
foreach(program fake-game powershell)
  string(REPLACE "-" "_" source ${program})
  add_executable(${program} ${WINDOWS_TESTS}/${source}.c)
  target_link_options(${program} PRIVATE -municode)
endforeach()

file(READ ${CMAKE_CURRENT_SOURCE_DIR}/integration/keys/test.pub TEST_KEY)
string(STRIP "${TEST_KEY}" TEST_KEY)
set(TEST_URL "http://127.0.0.1:9/manifest.json")
quillhaven_launcher(test-launcher "2" "${TEST_KEY}" "${TEST_URL}")
quillhaven_launcher(test-launcher-v3 "3" "${TEST_KEY}" "${TEST_URL}")

# GoogleTest from Debian's sources, built here for Windows.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# The unit tests that don't drive POSIX itself.
set(PORTABLE_UNIT_TESTS advice build_index error manifest options settings_record signing)
list(TRANSFORM PORTABLE_UNIT_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/unit/)
list(TRANSFORM PORTABLE_UNIT_TESTS APPEND _test.cpp)
add_executable(unit_tests ${PORTABLE_UNIT_TESTS})
target_link_libraries(unit_tests PRIVATE quillhaven gtest_main)
quillhaven_settings(unit_tests "2" "${TEST_KEY}" "${QUILLHAVEN_MANIFEST_URL}")
target_compile_definitions(unit_tests PRIVATE
  TEST_PRIVATE_KEY="${CMAKE_CURRENT_SOURCE_DIR}/integration/keys/test.key.pem"
  UNIT_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/unit/fixtures")

# One prefix for every run of this build, made once.
set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
add_test(NAME windows.prefix COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh ${WINE_PREFIX})
set_tests_properties(windows.prefix PROPERTIES FIXTURES_SETUP wine LABELS windows)

# The two share the prefix's one server, whose desktop keeps the display of
# whoever started it: one at a time, so the window tests start their own.
set(WINE_ENV "WINEPREFIX=${WINE_PREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
add_test(NAME windows.unit COMMAND ${WINE} $<TARGET_FILE:unit_tests>)
set_tests_properties(windows.unit PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wineserver LABELS windows TIMEOUT 600
  ENVIRONMENT "${WINE_ENV}")

# The patch tests index their builds with the Linux build's publisher: this
# build makes only Windows programs.
set(QUILLHAVEN_PUBLISHER ${CMAKE_SOURCE_DIR}/build/quillhaven-publish CACHE FILEPATH
  "quillhaven-publish of the Linux build, for the Windows patch tests")
add_test(NAME windows.integration COMMAND ${Python3_EXECUTABLE} -m unittest -v test_wine
  WORKING_DIRECTORY ${WINDOWS_TESTS})
set_tests_properties(windows.integration PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wineserver LABELS windows TIMEOUT 900
  ENVIRONMENT "QH_WINDOWS_BUILD=${CMAKE_BINARY_DIR};QH_WINEPREFIX=${WINE_PREFIX};QH_SOURCE=${CMAKE_SOURCE_DIR};QH_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots;QH_PUBLISHER=${QUILLHAVEN_PUBLISHER}")
