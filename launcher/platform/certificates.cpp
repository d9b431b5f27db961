#include "launcher/platform/certificates.h"

#include "launcher/platform/system.h"

namespace quillhaven {

namespace {

// Debian, Ubuntu, Arch and Gentoo; Fedora and RHEL; openSUSE; older RHEL;
// the extracted RHEL bundle; Alpine.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kCertificateDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

}  // namespace

std::optional<CertificateSource> findCertificates(System& sys, std::string_view os) {
    const std::string file = sys.variable("SSL_CERT_FILE").value_or("");
    // The system's store, or the file that replaces it.
    if (os == "windows") return CertificateSource{file, ""};
    const std::string dir = sys.variable("SSL_CERT_DIR").value_or("");
    if (!file.empty() || !dir.empty()) return CertificateSource{file, dir};
    for (const char* f : kBundleFiles)
        if (sys.exists(f) && !sys.isDir(f)) return CertificateSource{f, ""};
    for (const char* d : kCertificateDirs)
        if (sys.isDir(d)) return CertificateSource{"", d};
    return std::nullopt;
}

}  // namespace quillhaven
