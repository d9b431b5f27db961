// Where the launcher's TLS stack finds the system's CA certificates. Its own
// libcurl and OpenSSL carry no default location, and distributions keep the
// certificates in different places.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/base/settings.h"

namespace quillhaven {

struct CertificateSource {
    std::string file;  // a bundle of PEM certificates, or empty
    std::string dir;   // a hashed certificate folder, or empty
};

class System;

// SSL_CERT_FILE and SSL_CERT_DIR when either is set (only those given);
// otherwise the first usual bundle file that exists, else the first usual
// folder. None when there is nothing to trust. On "windows", SSL_CERT_FILE
// when it is set, else nothing named: the system's own certificate store.
std::optional<CertificateSource> findCertificates(System& sys, std::string_view os = kTargetOs);

}  // namespace quillhaven
