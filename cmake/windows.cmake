# The Windows launcher, QuillhavenLauncher.exe: one executable that imports
# only Windows' own DLLs. libcurl (HTTP and HTTPS through Schannel),
# OpenSSL's libcrypto, libarchive, minizip, zlib and ISA-L, cross-built from
# Debian's source packages by scripts/windows-libs.sh in <build>/deps, are
# linked in with libstdc++, libgcc and winpthread. Its resources are the icon
# and the version (launcher/self/launcher.rc.in).
set(QUILLHAVEN_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps CACHE PATH "the folder scripts/windows-libs.sh prepared")
set(deps ${QUILLHAVEN_WINDOWS_DEPS})
include(cmake/shipped-key.cmake)
enable_language(RC)

# Each library under the target name the Linux build finds it by.
function(windows_library target file)
  if(NOT EXISTS ${deps}/${file})
    message(FATAL_ERROR "${deps}/${file} is missing: run scripts/windows-libs.sh ${deps} first")
  endif()
  add_library(${target} STATIC IMPORTED)
  string(REGEX REPLACE "/.*" "" name ${file})
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${deps}/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${deps}/${name}/include)
endfunction()
windows_library(zlib zlib/lib/libz.a)
windows_library(PkgConfig::MINIZIP minizip/lib/libminizip.a)
target_link_libraries(PkgConfig::MINIZIP INTERFACE zlib)
windows_library(CURL::libcurl curl/lib/libcurl.a)
target_link_libraries(CURL::libcurl INTERFACE ws2_32 crypt32 secur32 bcrypt advapi32)
windows_library(PkgConfig::LIBARCHIVE archive/lib/libarchive.a)
windows_library(PkgConfig::ISAL isal/lib/libisal.a)
windows_library(OpenSSL::Crypto openssl/lib/libcrypto.a)
target_link_libraries(OpenSSL::Crypto INTERFACE crypt32 bcrypt advapi32 user32)
# The static libraries' headers declare DLL imports unless told otherwise.
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
target_compile_definitions(PkgConfig::LIBARCHIVE INTERFACE LIBARCHIVE_STATIC)
# Header-only: its own folder, so the host's other headers stay out of sight.
if(NOT EXISTS ${deps}/json/include/nlohmann/json.hpp)
  message(FATAL_ERROR "${deps}/json is missing: run scripts/windows-libs.sh ${deps} first")
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/json/include)

# What the platform layer calls: the shell's folders and shortcuts (COM), the
# native window and its common controls, and the network.
set(QUILLHAVEN_WINDOWS_LIBRARIES ws2_32 shell32 ole32 uuid comctl32 user32 gdi32 advapi32 kernel32)

# -O2 as the tested builds: at -O3 g++ 12 warns falsely (-Wrestrict) on
# string concatenation.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
add_compile_options(-ffunction-sections -fdata-sections)
# -static takes libstdc++, libgcc and winpthread from their archives, so the
# executable needs no MinGW DLL beside it; -s strips.
add_link_options(-static -Wl,--gc-sections -s)

# The launchers' resources, compiled once for every launcher of the build:
# the icon, the version and the manifest.
function(windows_resources)
  # The icon, drawn from the SVG file in the sizes Explorer picks from; the
  # largest stays a PNG inside the .ico, as Windows reads it.
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  find_program(ICOTOOL icotool REQUIRED)
  set(dir ${CMAKE_BINARY_DIR}/resources)
  set(pngs)
  foreach(size 16 32 48 256)
    add_custom_command(OUTPUT ${dir}/icon-${size}.png
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${dir}/icon-${size}.png ${ICON_SVG}
      DEPENDS ${ICON_SVG} VERBATIM)
    list(APPEND pngs ${dir}/icon-${size}.png)
  endforeach()
  set(icon ${dir}/quillhaven.ico)
  list(POP_BACK pngs largest)
  add_custom_command(OUTPUT ${icon} COMMAND ${ICOTOOL} -c -o ${icon} ${pngs} -r ${largest}
    DEPENDS ${pngs} ${largest} VERBATIM)

  # FILEVERSION takes four numbers up to 65535: those the version starts
  # with, else zeros ("dev"). The texts show the version as it is.
  set(version "${QUILLHAVEN_LAUNCHER_VERSION}")
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" numbers "${version}")
  string(REPLACE "." ";" numbers "${numbers}")
  list(APPEND numbers 0 0 0 0)
  list(SUBLIST numbers 0 4 numbers)
  foreach(number IN LISTS numbers)
    string(LENGTH "${number}" digits)
    if(digits GREATER 5 OR number GREATER 65535)
      set(numbers 0 0 0 0)
    endif()
  endforeach()
  list(JOIN numbers "," numbers)
  # In the resource script's strings a backslash escapes and "" is a quote.
  string(REPLACE "\\" "\\\\" version "${version}")
  string(REPLACE "\"" "\"\"" version "${version}")
  string(REPLACE "\n" "\\n" version "${version}")
  string(REPLACE "\r" "\\r" version "${version}")
  set(manifest ${CMAKE_SOURCE_DIR}/launcher/self/launcher.manifest)
  foreach(path icon manifest)
    string(REPLACE "\\" "\\\\" ${path} "${${path}}")
    string(REPLACE "\"" "\"\"" ${path} "${${path}}")
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/launcher/self/launcher.rc.in ${dir}/launcher.rc @ONLY)
  set_property(SOURCE ${dir}/launcher.rc APPEND PROPERTY OBJECT_DEPENDS ${dir}/quillhaven.ico
    ${CMAKE_SOURCE_DIR}/launcher/self/launcher.manifest)
  add_library(quillhaven-resources OBJECT ${dir}/launcher.rc ${dir}/quillhaven.ico)
endfunction()
