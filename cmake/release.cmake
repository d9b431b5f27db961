# The launcher as it is handed to players: libarchive, minizip, zlib,
# OpenSSL's libcrypto, libstdc++ and libgcc are linked in, so it names no
# library but libc.so.6 and libcurl.so.4, which every desktop distribution
# has. glibc must be as new as the build machine's (2.36 from Debian 12; it
# holds libm, libdl and libpthread): build on the oldest system to support.

# A launcher with a broken key would refuse to start on every machine.
string(LENGTH "${QUILLHAVEN_MANIFEST_KEY}" key_length)
if(NOT key_length EQUAL 44 OR NOT QUILLHAVEN_MANIFEST_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "QUILLHAVEN_MANIFEST_KEY must be the 44-character base64 public key that `quillhaven-publish keygen` prints")
endif()

foreach(lib archive minizip z crypto)
  find_library(STATIC_${lib} lib${lib}.a REQUIRED)
endforeach()
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${STATIC_crypto} INTERFACE_LINK_LIBRARIES "")
# Only the gzip filter and the tar format are registered, so with unused
# sections dropped libarchive needs none of its other compression libraries.
set_target_properties(PkgConfig::LIBARCHIVE PROPERTIES INTERFACE_LINK_LIBRARIES "${STATIC_archive};${STATIC_z}")
set_target_properties(PkgConfig::MINIZIP PROPERTIES INTERFACE_LINK_LIBRARIES "${STATIC_minizip};${STATIC_z}")
set(QUILLHAVEN_ISAL_STATIC "" CACHE FILEPATH "the static ISA-L (libisal.a) the release links")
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
target_link_libraries(release-exceptions PRIVATE nlohmann_json::nlohmann_json)

foreach(target quillhaven-launcher release-exceptions)
  # Replaces libstdc++'s copy, whose only import from ld.so would make the
  # executable name ld-linux-x86-64.so.2 (the file says why).
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/launcher/release/eh_globals.cpp)
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  # --exclude-libs keeps the static OpenSSL's symbols out of the dynamic
  # table, where they would clash with the shared copy that libcurl loads.
  # -s strips.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
    -Wl,--gc-sections -Wl,--as-needed -Wl,--exclude-libs,ALL -s)
endforeach()

enable_testing()
add_test(NAME release.portable
  COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-release.sh $<TARGET_FILE:quillhaven-launcher>
    $<TARGET_FILE:release-exceptions>)
set_tests_properties(release.portable PROPERTIES LABELS release)
