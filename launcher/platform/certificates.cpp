#include "launcher/platform/certificates.h"

#include <sys/stat.h>

#include <cstdlib>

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

bool hasMode(const std::string& path, mode_t type) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

std::optional<CertificateSource> findCertificates(const CertificateProbe& probe) {
    const char* file = probe.getenv("SSL_CERT_FILE");
    const char* dir = probe.getenv("SSL_CERT_DIR");
    if ((file && *file) || (dir && *dir)) return CertificateSource{file ? file : "", dir ? dir : ""};
    for (const char* f : kBundleFiles)
        if (probe.isFile(f)) return CertificateSource{f, ""};
    for (const char* d : kCertificateDirs)
        if (probe.isDir(d)) return CertificateSource{"", d};
    return std::nullopt;
}

std::optional<CertificateSource> systemCertificates() {
    return findCertificates({
        .getenv = [](const char* name) -> const char* { return std::getenv(name); },
        .isFile = [](const std::string& p) { return hasMode(p, S_IFREG); },
        .isDir = [](const std::string& p) { return hasMode(p, S_IFDIR); },
    });
}

}  // namespace quillhaven
