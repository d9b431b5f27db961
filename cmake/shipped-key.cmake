# A launcher for players with a broken key list would refuse to start on
# every machine: the shipped builds stop here instead. The launcher trusts
# each key of the list, separated by commas: the publisher's key, and a
# backup kept offline for when the first is lost or leaks.
set(key_rule "QUILLHAVEN_MANIFEST_KEY must be 1 to 8 of the 44-character base64 public keys that `quillhaven-publish keygen` prints, separated by commas")
# An empty item (",," or a comma at either end) would vanish from a CMake list.
if(QUILLHAVEN_MANIFEST_KEY STREQUAL "" OR QUILLHAVEN_MANIFEST_KEY MATCHES "(^,|,,|,$)")
  message(FATAL_ERROR "${key_rule}")
endif()
string(REPLACE "," ";" shipped_keys "${QUILLHAVEN_MANIFEST_KEY}")
list(LENGTH shipped_keys key_count)
if(key_count GREATER 8)
  message(FATAL_ERROR "${key_rule}")
endif()
foreach(key IN LISTS shipped_keys)
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "${key_rule}: \"${key}\" is not one")
  endif()
endforeach()
list(REMOVE_DUPLICATES shipped_keys)
list(LENGTH shipped_keys distinct_count)
if(NOT distinct_count EQUAL key_count)
  message(FATAL_ERROR "${key_rule}: a key is listed twice")
endif()
