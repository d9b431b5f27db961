#include "launcher/platform/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <optional>

#include "launcher/base/settings.h"
#include "launcher/platform/certificates.h"
#include "launcher/platform/interrupt.h"

namespace quillhaven {

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    // Found once per client; none means HTTPS can't be verified, so it fails.
    std::optional<CertificateSource> certificates;
    ~Shared() { curl_share_cleanup(share); }
};

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 10;
constexpr long kBufferSize = 256 * 1024;

// curl's global set-up runs once, before the first transfer; a function-local
// static is initialised exactly once even when threads race to it.
CURLcode initCurlOnce() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

// Safety rests on these options, so libcurl refusing one (an older or
// differently built library) is an error, never ignored.
template <class T>
Result<> setOption(CURL* c, CURLoption option, T value, const char* name) {
    CURLcode code = curl_easy_setopt(c, option, value);
    if (code != CURLE_OK) return fail("can't set " + std::string(name) + ": " + curl_easy_strerror(code));
    return {};
}
#define SET(c, option, value) TRY(setOption(c, option, value, #option))

// A URL from the manifest must never reach file:// or another scheme, neither
// directly nor through a redirect. libcurl before 7.85 knows only the
// bitmask form of these options, which is deprecated since.
Result<> allowWebOnly(CURL* c) {
    constexpr const char* kWeb = "http,https";
    CURLcode code = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kWeb);
    if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, kWeb);
    if (code != CURLE_UNKNOWN_OPTION) {
        if (code != CURLE_OK) return fail(std::string("can't limit the protocols: ") + curl_easy_strerror(code));
        return {};
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    constexpr long kWebMask = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    SET(c, CURLOPT_PROTOCOLS, kWebMask);
    SET(c, CURLOPT_REDIR_PROTOCOLS, kWebMask);
#pragma GCC diagnostic pop
    return {};
}

// Peer and host name are always verified, against the system's certificates,
// over TLS 1.2 or later. On Windows, Schannel takes them from the system's
// store unless given a file, and knows no certificate folder.
Result<> secureTls(CURL* c, const std::optional<CertificateSource>& certificates) {
    SET(c, CURLOPT_SSL_VERIFYPEER, 1L);
    SET(c, CURLOPT_SSL_VERIFYHOST, 2L);
    SET(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (certificates) {
        const char* file = certificates->file.empty() ? nullptr : certificates->file.c_str();
        const char* dir = certificates->dir.empty() ? nullptr : certificates->dir.c_str();
        SET(c, CURLOPT_CAINFO, file);
        if (kTargetOs != "windows") SET(c, CURLOPT_CAPATH, dir);
    }
    // A revocation server out of reach (a firewall, a captive portal) would
    // otherwise fail every connection; a certificate that is known revoked
    // still fails.
    if (kTargetOs == "windows") SET(c, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_REVOKE_BEST_EFFORT));
    return {};
}

bool isHttps(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    return true;
}

// The standard reason phrases, for status lines that carry none (HTTP/2).
std::string_view standardReason(long code) {
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

// The state of one GET, reached from curl's callbacks.
struct Transfer {
    CURL* curl;
    const HttpClient::OnResponse& onResponse;
    const HttpClient::OnData& onData;
    // Of the latest status line seen: over HTTP/1 everything after the
    // protocol (code and reason phrase as sent); empty over HTTP/2.
    std::string statusText;
    // Of the latest response seen, like statusText.
    std::string contentRange;
    bool responded = false;
    std::optional<Error> callbackError;
    // Set by another thread when this transfer is no longer wanted.
    const std::atomic<bool>* abandoned = nullptr;

    Result<> respond() {
        responded = true;
        Response r;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        r.contentLength = length;
        if (statusText.empty()) r.statusText = std::to_string(r.status) + " " + std::string(standardReason(r.status));
        else r.statusText = statusText;
        r.contentRange = contentRange;
        return onResponse(r);
    }
};

// The value of a header line ("Name: value\r\n") when it is the named
// header (name in lower case), white space around it dropped.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    return value;
}

// Keeps the status text of every status line, and the Content-Range of the
// response it begins; redirects and interim responses each bring one, so the
// last one seen belongs to the final response.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        // "HTTP/1.1 404 Not Found": the text is all after the protocol, taken
        // as sent, so an empty reason phrase leaves "404 " or "404". HTTP/2
        // has no phrase: the standard one is used then.
        t->statusText.clear();
        t->contentRange.clear();
        size_t space = line.find(' ');
        if (line.starts_with("HTTP/1") && space != std::string_view::npos) {
            std::string_view rest = line.substr(space + 1);
            while (rest.starts_with(' ')) rest.remove_prefix(1);
            t->statusText = rest;
        }
    } else if (auto value = headerValue(line, "content-range")) {
        t->contentRange = *value;
    }
    return size * count;
}

// Returning less than was given makes curl stop the transfer at once.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->responded) {
        if (auto r = t->respond(); !r) {
            t->callbackError = std::move(r.error());
            return 0;
        }
    }
    if (auto r = t->onData(std::string_view(data, size * count)); !r) {
        t->callbackError = std::move(r.error());
        return 0;
    }
    return size * count;
}

// The transport failures a player can act on; the others keep no kind.
std::error_code failureKind(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return HttpFailure::noConnection;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return HttpFailure::untrustedCertificate;
    default:
        return {};
    }
}

class HttpFailureCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "http"; }
    std::string message(int value) const override {
        switch (static_cast<HttpFailure>(value)) {
        case HttpFailure::noConnection: return "no connection to the server";
        case HttpFailure::untrustedCertificate: return "the server's certificate is not trusted";
        case HttpFailure::serverStatus: return "the server refused the request";
        case HttpFailure::notFound: return "the server has no such file";
        }
        return "HTTP failure";
    }
};

int stopTransfer(void* transfer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const std::atomic<bool>* abandoned = static_cast<Transfer*>(transfer)->abandoned;
    return stopSignal() != 0 || (abandoned && abandoned->load());
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What every request of a client has in common.
struct RequestSettings {
    CURLSH* share;
    const std::optional<CertificateSource>& certificates;
    long timeoutSeconds;
    long floorBytesPerSecond;
    long floorSeconds;
};

Result<> configure(CURL* c, const RequestSettings& settings, const std::string& url, curl_slist* headers,
                   Transfer* transfer, char* errorText) {
    if (settings.share) SET(c, CURLOPT_SHARE, settings.share);
    SET(c, CURLOPT_URL, url.c_str());
    SET(c, CURLOPT_HTTPGET, 1L);
    SET(c, CURLOPT_HTTPHEADER, headers);
    TRY(allowWebOnly(c));
    TRY(secureTls(c, settings.certificates));
    SET(c, CURLOPT_FOLLOWLOCATION, 1L);
    SET(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    SET(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    SET(c, CURLOPT_TIMEOUT, settings.timeoutSeconds);
    SET(c, CURLOPT_LOW_SPEED_LIMIT, settings.floorBytesPerSecond);
    SET(c, CURLOPT_LOW_SPEED_TIME, settings.floorSeconds);
    SET(c, CURLOPT_BUFFERSIZE, kBufferSize);
    SET(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name-resolution timeouts
    SET(c, CURLOPT_ERRORBUFFER, errorText);
    SET(c, CURLOPT_HEADERFUNCTION, onHeader);
    SET(c, CURLOPT_HEADERDATA, transfer);
    SET(c, CURLOPT_WRITEFUNCTION, onBody);
    SET(c, CURLOPT_WRITEDATA, transfer);
    // Called at least once a second, data or not: a stop ends the transfer.
    SET(c, CURLOPT_NOPROGRESS, 0L);
    SET(c, CURLOPT_XFERINFOFUNCTION, stopTransfer);
    SET(c, CURLOPT_XFERINFODATA, transfer);
    return {};
}

}  // namespace

// One connection cache for every request of a client and its copies, so the
// manifest, its signature and the downloads reuse connections.
std::shared_ptr<HttpClient::Shared> HttpClient::newShared(std::optional<CertificateSource> certificates) {
    auto shared = std::make_shared<Shared>();
    shared->certificates = std::move(certificates);
    shared->share = curl_share_init();
    if (shared->share) {
        curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    return shared;
}

HttpClient::HttpClient(long timeoutSeconds, std::optional<CertificateSource> certificates)
    : shared_(newShared(std::move(certificates))), timeoutSeconds_(timeoutSeconds) {}

HttpClient::HttpClient(Answer answer)
    : shared_(std::make_shared<Shared>()), answer_(std::make_shared<const Answer>(std::move(answer))) {}

HttpClient HttpClient::withoutTimeout() const {
    HttpClient copy = *this;
    copy.timeoutSeconds_ = 0;
    return copy;
}

HttpClient HttpClient::abandonedWhen(const std::atomic<bool>& flag) const {
    HttpClient copy = *this;
    copy.abandoned_ = &flag;
    return copy;
}

HttpClient HttpClient::withOwnConnections() const {
    HttpClient copy = *this;
    if (!answer_) copy.shared_ = newShared(shared_->certificates);
    return copy;
}

Result<> HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                         const OnResponse& onResponse, const OnData& onData) const {
    if (answer_) return (*answer_)(url, headers, onResponse, onData);
    // Declared before the handle, which may still write to it while it is
    // cleaned up.
    char errorText[CURL_ERROR_SIZE] = "";
    if (initCurlOnce() != CURLE_OK) return fail("GET " + url + ": can't start an HTTP transfer");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("GET " + url + ": can't start an HTTP transfer");
    if (!shared_->certificates && isHttps(url))
        return fail(Error("GET " + url + ": no CA certificates found (set SSL_CERT_FILE to a certificate bundle)",
                          HttpFailure::untrustedCertificate));
    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    for (const std::string& h : headers) {
        curl_slist* next = curl_slist_append(headerList.get(), h.c_str());
        if (!next) return fail("GET " + url + ": out of memory");
        (void)headerList.release();
        headerList.reset(next);
    }

    Transfer t{curl.get(), onResponse, onData, {}, {}, false, std::nullopt, abandoned_};
    RequestSettings settings{shared_->share, shared_->certificates, timeoutSeconds_, floorBytesPerSecond_,
                             floorSeconds_};
    if (auto r = configure(curl.get(), settings, url, headerList.get(), &t, errorText); !r)
        return fail("GET " + url + ": " + r.error().text());

    CURLcode code = curl_easy_perform(curl.get());
    if (t.callbackError) return fail(std::move(*t.callbackError));
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        TRY(checkStop());
        if (abandoned_ && abandoned_->load()) return fail("GET " + url + ": abandoned");
    }
    if (code != CURLE_OK) {
        std::string text = "GET " + url + ": " + curl_easy_strerror(code);
        if (errorText[0]) text += " (" + std::string(errorText) + ")";
        return fail(Error(std::move(text), failureKind(code)));
    }
    // An empty body never reaches onBody.
    if (!t.responded) TRY(t.respond());
    return {};
}

HttpClient defaultClient(std::optional<CertificateSource> certificates) {
    return HttpClient(15, std::move(certificates));
}

std::error_code make_error_code(HttpFailure failure) {
    static const HttpFailureCategory category;
    return {static_cast<int>(failure), category};
}

Error statusFailure(std::string text) { return Error(std::move(text), HttpFailure::serverStatus); }

Error statusFailure(long status, std::string text) {
    constexpr long kNotFound = 404;
    return Error(std::move(text), status == kNotFound ? HttpFailure::notFound : HttpFailure::serverStatus);
}

}  // namespace quillhaven
