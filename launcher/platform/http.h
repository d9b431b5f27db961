// The HTTP(S) client on libcurl: one per run, connections kept alive between
// its requests, redirects followed (at most 10), no transfer compression.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/platform/certificates.h"

namespace quillhaven {

// The kinds of HTTP failure a player can do something about, kept as the
// error's code so that they stay recognisable however the error is wrapped:
// error.code() == HttpFailure::noConnection.
enum class HttpFailure {
    // No network, the server's name unknown, no connection, or one that
    // broke off or stalled.
    noConnection = 1,
    // The server's certificate can't be verified with this system's
    // certificates, or there are none.
    untrustedCertificate,
    // The server answered with a status other than 200.
    serverStatus,
    // The server answered 404: it has no such file. Only statusFailure's
    // form that is given the status tells it from serverStatus.
    notFound,
};
std::error_code make_error_code(HttpFailure failure);

struct Response {
    long status = 0;
    // "404 Not Found": the code and the reason phrase as sent (an empty
    // phrase stays empty); over HTTP/2, which has none, the standard phrase.
    std::string statusText;
    // The declared body length, -1 when none is declared.
    int64_t contentLength = -1;
    // The Content-Range header's value as sent ("bytes 100-199/200"), empty
    // when there is none.
    std::string contentRange;
};

class HttpClient {
public:
    using OnResponse = std::function<Result<>(const Response&)>;
    using OnData = std::function<Result<>(std::string_view)>;

    // timeoutSeconds limits each request as a whole (connect, redirects and
    // body); 0 means no overall limit. Servers are trusted through the given
    // CA certificates, and none without them.
    HttpClient(long timeoutSeconds, std::optional<CertificateSource> certificates);

    // A client that never touches the network: answer receives every request
    // (its URL, its extra header lines and the two callbacks) and plays the
    // server's part.
    using Answer = std::function<Result<>(const std::string& url, const std::vector<std::string>& headers,
                                          const OnResponse&, const OnData&)>;
    explicit HttpClient(Answer answer);

    // A copy sharing this client's connections and settings but without the
    // overall limit.
    HttpClient withoutTimeout() const;

    // A copy with the same settings but a connection cache of its own, for
    // another thread: a client's connections are shared without locks.
    HttpClient withOwnConnections() const;

    // A copy whose transfers end, within a second, once flag is set (by
    // another thread); such a transfer fails with "GET <url>: abandoned".
    // The flag must outlive the copy. The stand-in's requests ignore it.
    HttpClient abandonedWhen(const std::atomic<bool>& flag) const;

    // A transfer slower than bytesPerSecond for this many seconds on end
    // fails, so neither a silent server nor one trickling bytes holds it.
    void setSpeedFloor(long bytesPerSecond, long seconds) {
        floorBytesPerSecond_ = bytesPerSecond;
        floorSeconds_ = seconds;
    }

    // GET with the given extra header lines ("Name: value"). onResponse runs
    // once when the final response's headers are in, before any body byte; an
    // error from it ends the transfer and is returned. onData receives the
    // body in chunks of at most 256 KiB; an error from it stops the transfer
    // at once and is returned. A failure to get a response, or a body cut
    // short of its declared length, is returned as the transport's error.
    Result<> get(const std::string& url, const std::vector<std::string>& headers, const OnResponse& onResponse,
                 const OnData& onData) const;

private:
    struct Shared;
    static std::shared_ptr<Shared> newShared(std::optional<CertificateSource> certificates);
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const Answer> answer_;
    long timeoutSeconds_ = 0;
    const std::atomic<bool>* abandoned_ = nullptr;
    long floorBytesPerSecond_ = 1024;
    long floorSeconds_ = 60;
};

// The run's client: an overall limit of 15 seconds per request.
HttpClient defaultClient(std::optional<CertificateSource> certificates);

// The failure of a response whose status isn't 200, with the given text.
Error statusFailure(std::string text);
// The same, with a 404 as HttpFailure::notFound, for a caller to whom a
// file the server doesn't have means something else than a failing server.
Error statusFailure(long status, std::string text);

}  // namespace quillhaven

template <>
struct std::is_error_code_enum<quillhaven::HttpFailure> : std::true_type {};
