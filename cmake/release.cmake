# The launcher as it is handed to players: one executable that runs on
# glibc 2.17 (CentOS 7, Ubuntu 18.04, RHEL 8) and every later one, and needs no
# library but glibc's own. libcurl (HTTP and HTTPS only, built from Debian's
# source package), OpenSSL, ISA-L, libarchive, minizip, zlib, libstdc++ and
# libgcc are linked in. It is linked against a Debian 11 root, yet asks for
# nothing newer than glibc 2.17: what came later is looked up at run time or
# defined in launcher/release/glibc_compat.cpp. scripts/release-libs.sh
# prepares the root and the libraries that Debian ships only shared, in
# <build>/deps.
set(QUILLHAVEN_RELEASE_DEPS ${CMAKE_BINARY_DIR}/deps CACHE PATH "the folder scripts/release-libs.sh prepared")
option(QUILLHAVEN_RELEASE_TESTS "test the release in the Debian 11 root (needs root and nginx)" OFF)
set(deps ${QUILLHAVEN_RELEASE_DEPS})
foreach(needed sysroot/.complete curl/lib/libcurl.a isal/lib/libisal.a)
  if(NOT EXISTS ${deps}/${needed})
    message(FATAL_ERROR "${deps}/${needed} is missing: run scripts/release-libs.sh ${deps} first")
  endif()
endforeach()

include(cmake/shipped-key.cmake)

foreach(lib archive minizip z crypto ssl)
  find_library(STATIC_${lib} lib${lib}.a REQUIRED)
endforeach()
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${STATIC_crypto}
  INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};pthread")
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${deps}/curl/lib/libcurl.a
  IMPORTED_LOCATION_RELEASE ${deps}/curl/lib/libcurl.a IMPORTED_LOCATION_DEBUG ${deps}/curl/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/curl/include
  INTERFACE_LINK_LIBRARIES "${STATIC_ssl};${STATIC_crypto};pthread")
# Only the gzip filter and the tar format are registered, so with unused
# sections dropped libarchive needs none of its other compression libraries.
set_target_properties(PkgConfig::LIBARCHIVE PROPERTIES INTERFACE_LINK_LIBRARIES "${STATIC_archive};${STATIC_z}")
set_target_properties(PkgConfig::MINIZIP PROPERTIES INTERFACE_LINK_LIBRARIES "${STATIC_minizip};${STATIC_z}")
set(QUILLHAVEN_ISAL_STATIC ${deps}/isal/lib/libisal.a CACHE FILEPATH "the static ISA-L (libisal.a) the release links")
if(NOT EXISTS "${QUILLHAVEN_ISAL_STATIC}")
  message(FATAL_ERROR "QUILLHAVEN_ISAL_STATIC must name a static ISA-L, libisal.a, for the release to link")
endif()
set_target_properties(PkgConfig::ISAL PROPERTIES INTERFACE_LINK_LIBRARIES "${QUILLHAVEN_ISAL_STATIC}")

# -O2 as the tested builds: at -O3 g++ 12 warns falsely (-Wrestrict) on
# string concatenation.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
target_compile_options(quillhaven PRIVATE -ffunction-sections -fdata-sections)

# A program linked as the launcher is, to check that exceptions still work.
add_executable(release-exceptions ${CMAKE_SOURCE_DIR}/tests/release/exceptions.cpp)
target_link_libraries(release-exceptions PRIVATE nlohmann_json::nlohmann_json pthread)

foreach(target quillhaven-launcher release-exceptions)
  # Replaces libstdc++'s copy, whose only import from ld.so would make the
  # executable name ld-linux-x86-64.so.2 (the file says why).
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/launcher/release/eh_globals.cpp
    ${CMAKE_SOURCE_DIR}/launcher/release/glibc_compat.cpp)
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  # g++ looks in the host's library folders before the sysroot's; -B and -L
  # put the Debian 11 root's start files and glibc first. --exclude-libs keeps
  # the static libraries' symbols out of the dynamic table. -s strips.
  set(lib ${deps}/sysroot/usr/lib/x86_64-linux-gnu)
  target_link_options(${target} PRIVATE --sysroot=${deps}/sysroot -B${lib}/ -L${lib}
    -L${deps}/sysroot/lib/x86_64-linux-gnu -static-libstdc++ -static-libgcc
    -Wl,--gc-sections -Wl,--as-needed -Wl,--exclude-libs,ALL -s)
endforeach()

enable_testing()
add_test(NAME release.portable
  COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-release.sh $<TARGET_FILE:quillhaven-launcher>
    $<TARGET_FILE:release-exceptions>)
set_tests_properties(release.portable PROPERTIES LABELS release)
if(QUILLHAVEN_RELEASE_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME release.debian11 COMMAND ${Python3_EXECUTABLE} -m unittest -v test_debian11
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/release)
  set_tests_properties(release.debian11 PROPERTIES LABELS release TIMEOUT 600
    ENVIRONMENT "QH_RELEASE=$<TARGET_FILE:quillhaven-launcher>;QH_SYSROOT=${deps}/sysroot;QH_SOURCE=${CMAKE_SOURCE_DIR}")
endif()
