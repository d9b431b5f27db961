# A launcher for players with a broken key would refuse to start on every
# machine: the shipped builds stop here instead.
string(LENGTH "${QUILLHAVEN_MANIFEST_KEY}" key_length)
if(NOT key_length EQUAL 44 OR NOT QUILLHAVEN_MANIFEST_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "QUILLHAVEN_MANIFEST_KEY must be the 44-character base64 public key that `quillhaven-publish keygen` prints")
endif()
