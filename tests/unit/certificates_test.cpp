/*
 * Checks which certificate bundle or folder findCertificates() settles on for a given machine.
 * Each case describes a machine by its variables, files and folders; search() loads these into a
 * RecordingSystem, so the certificates of the computer running the tests play no part. On Linux
 * the variables come before the known bundles and those before a folder, while Windows has a
 * result even when nothing is named.
 */
#include "launcher/platform/certificates.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tests/unit/recording_system.h"

using namespace quillhaven;

namespace {

struct Machine {
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    std::set<std::string> dirs;
};

std::optional<CertificateSource> search(const Machine& m, std::string_view os = "linux") {
    RecordingSystem sys;
    // Both variables start out unset, so a case has only those it names.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) sys.variables[name] = std::nullopt;
    for (const auto& [name, value] : m.env) sys.variables[name] = value;
    sys.files = m.files;
    sys.folders = m.dirs;
    return findCertificates(sys, os);
}

TEST(Certificates, SearchOrder) {
    // The files are kept in a set, so the order a case lists them in means nothing: which bundle
    // wins is up to findCertificates().
    struct Case {
        const char* name;
        Machine machine;
        std::string file, dir;  // both empty: none found
    } cases[] = {
        {"Debian bundle", {{}, {"/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs"}},
         "/etc/ssl/certs/ca-certificates.crt", ""},
        {"Fedora bundle", {{}, {"/etc/pki/tls/certs/ca-bundle.crt"}, {"/etc/pki/tls/certs"}},
         "/etc/pki/tls/certs/ca-bundle.crt", ""},
        {"first bundle wins", {{}, {"/etc/ssl/cert.pem", "/etc/ssl/ca-bundle.pem"}, {}}, "/etc/ssl/ca-bundle.pem", ""},
        {"Alpine bundle", {{}, {"/etc/ssl/cert.pem"}, {}}, "/etc/ssl/cert.pem", ""},
        {"folder only", {{}, {}, {"/etc/pki/tls/certs"}}, "", "/etc/pki/tls/certs"},
        {"nothing", {}, "", ""},
        {"SSL_CERT_FILE wins", {{{"SSL_CERT_FILE", "/opt/ca.pem"}}, {"/etc/ssl/certs/ca-certificates.crt"}, {}},
         "/opt/ca.pem", ""},
        {"SSL_CERT_DIR alone", {{{"SSL_CERT_DIR", "/opt/certs"}}, {"/etc/ssl/certs/ca-certificates.crt"}, {}}, "",
         "/opt/certs"},
        {"both variables", {{{"SSL_CERT_FILE", "/a.pem"}, {"SSL_CERT_DIR", "/d"}}, {}, {}}, "/a.pem", "/d"},
        {"empty variable ignored", {{{"SSL_CERT_FILE", ""}}, {}, {"/etc/ssl/certs"}}, "", "/etc/ssl/certs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = search(c.machine);
        if (c.file.empty() && c.dir.empty()) {
            EXPECT_FALSE(found);
            // There is no source to look into here, and the checks below would dereference an
            // empty optional.
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(found->file, c.file);
        EXPECT_EQ(found->dir, c.dir);
    }
}

// Schannel takes the system's store unless SSL_CERT_FILE names a file, and
// has no use for a folder.
TEST(Certificates, WindowsTakesItsStoreOrSslCertFile) {
    // A bundle and a folder that the Linux search would take, to show that Windows passes them
    // over.
    const std::set<std::string> bundle{"/etc/ssl/certs/ca-certificates.crt"};
    struct Case {
        const char* name;
        Machine machine;
        std::string file;
    } cases[] = {
        {"the store", {{}, bundle, {"/etc/ssl/certs"}}, ""},
        {"SSL_CERT_FILE", {{{"SSL_CERT_FILE", "C:/ca.pem"}, {"SSL_CERT_DIR", "C:/certs"}}, {}, {}}, "C:/ca.pem"},
        {"SSL_CERT_DIR alone", {{{"SSL_CERT_DIR", "C:/certs"}}, {}, {}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = search(c.machine, "windows");
        // A source with both fields empty stands for the system's store. That differs from no
        // source at all, which is how the Linux search says it found nothing.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->file, c.file);
        EXPECT_EQ(found->dir, "");
    }
}

}  // namespace
