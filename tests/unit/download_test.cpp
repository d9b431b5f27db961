/*
 * Runs download and resumeDownload against a small HTTP server on the loopback interface, whose
 * replies each test scripts byte for byte. The server answers on its own thread and records the
 * requests, so a test can check both what ended up on disk and what was asked for. A fixture
 * supplies the client, a temporary folder and a progress recorder, and a second one adds a partly
 * filled file to continue. Failures are told apart by error code, and most of them must also leave
 * the folder empty.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/transfer/download.h"
#include "tests/unit/archive_fixtures.h"

using namespace quillhaven;

using namespace archivefx;

namespace {

// An HTTP server on 127.0.0.1 that answers each request with the next
// scripted reply (the last one again once they run out), then closes the
// connection or keeps it open without sending more. It keeps the requests.
class ScriptedServer {
public:
    // After the reply: close, keep the connection silent, or trickle 10
    // bytes every 50 ms (200 bytes a second) for 2.5 seconds, then close.
    enum class After { close, stall, trickle };

    ScriptedServer(std::string reply, After after) : ScriptedServer(std::vector{std::move(reply)}, after) {}
    // The socket listens before the constructor returns, so a client may connect at once: the
    // kernel queues the connection until the thread accepts it.
    ScriptedServer(std::vector<std::string> replies, After after) : replies_(std::move(replies)), after_(after) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays zero, which lets the kernel pick a free one; getsockname then tells
        // which, so parallel runs don't collide.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        // Started last, since serve() uses the listener and the stop pipe from its first step.
        thread_ = std::thread([this] { serve(); });
    }
    // The byte is never read from the pipe, so the pipe stays readable and every later wait in the
    // thread sees the stop as well. The descriptors are closed only after the join because the
    // thread still polls them until then.
    ~ScriptedServer() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    std::string url(const std::string& path = "/build.tgz") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The Range header of each request so far, "" for a request without one.
    std::vector<std::string> ranges() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const std::string& r : requests_) {
            // The searched text is 9 characters long, starting with the line break before the
            // header. For "Range: bytes=1000000-" the result is "bytes=1000000-", cut at the next
            // line break, which is looked for from at + 2 to skip the one already found.
            const size_t at = r.find("\r\nRange: ");
            found.push_back(at == std::string::npos ? "" : r.substr(at + 9, r.find("\r\n", at + 2) - at - 9));
        }
        return found;
    }

private:
    // True when the stop pipe was written to before fd became readable.
    bool waitFor(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        ::poll(fds, 2, -1);
        // If both descriptors are ready the stop wins, so the server ends without serving a
        // waiting connection.
        return fds[1].revents != 0;
    }
    // Serves one connection at a time and one request on each. A stalled connection therefore
    // holds up all later ones until the destructor ends it.
    void serve() {
        for (;;) {
            if (waitFor(listener_)) return;
            int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            std::string request;
            char buf[4096];
            // The head may arrive in several reads, so they are gathered until the blank line that
            // ends it. A client that hangs up early ends the loop too, and what came is still
            // recorded and answered.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                // The number of requests recorded before this one picks the reply: with two
                // replies, requests one to four get the first, then the second three times. The
                // list must hold at least one reply, or size() - 1 would wrap around.
                reply = replies_[std::min(requests_.size(), replies_.size() - 1)];
                requests_.push_back(request);
            }
            (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Waiting on the stop pipe itself returns only once the destructor has written to it,
            // so the connection stays open and silent until then.
            if (after_ == After::stall && waitFor(stop_[0])) {
                ::close(conn);
                return;
            }
            for (int i = 0; after_ == After::trickle && i < 50; ++i) {
                pollfd stop{stop_[0], POLLIN, 0};
                // The poll is both the pause and the check for a stop: 0 means that 50 ms passed
                // without one. The send fails once the client has hung up, and MSG_NOSIGNAL keeps
                // that from raising SIGPIPE, which would end the test program.
                if (::poll(&stop, 1, 50) != 0 || ::send(conn, "tttttttttt", 10, MSG_NOSIGNAL) != 10) break;
            }
            ::close(conn);
        }
    }

    std::vector<std::string> replies_;
    After after_;
    // Guards requests_, which the server thread extends while a test may read it through ranges().
    // The replies don't change after construction.
    std::mutex mutex_;
    std::vector<std::string> requests_;
    int listener_ = -1;
    // Read end first, write end second, as pipe2 fills them.
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};

// Without a declared length the body ends where the connection closes, so such a reply needs
// After::close.
std::string ok(const std::string& body, bool declareLength = true) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (declareLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

// Keeps each progress report in order, so that tests can look at the first, the last and the steps
// between. It isn't cleared between downloads of one test; tests that care do it themselves.
struct Recorder : Progress {
    std::vector<std::pair<int64_t, int64_t>> fractions;
    int statuses = 0;
    void fraction(int64_t done, int64_t total, Work) override { fractions.emplace_back(done, total); }
    void status(std::string_view) override { ++statuses; }
};

class Download : public ::testing::Test {
protected:
    // Short limits keep the failing cases quick. The server's trickle of 200 bytes a second stays
    // well below 1024, so it must be given up before its 2.5 seconds are over.
    Download() { client.setSpeedFloor(1024, 1); }
    Result<std::string> get(const ScriptedServer& server) { return download(client, server.url(), dir, progress); }

    TempDir tmp;
    // Declared after tmp because it is initialised from it; members are built in the order of
    // their declaration.
    std::string dir = tmp.path;
    HttpClient client{15, std::nullopt};
    Recorder progress;
};

TEST_F(Download, StreamsTheBodyIntoATemporaryFile) {
    // Counting lines make nearly every stretch of the body different, so lost or swapped parts
    // would show. The loop overshoots by a few bytes, and the resize brings it to exactly
    // 3,000,000.
    std::string body;
    for (int i = 0; body.size() < 3000000; ++i) body += std::to_string(i) + "\n";
    body.resize(3000000);
    ScriptedServer server(ok(body), ScriptedServer::After::close);
    auto path = get(server);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(dirName(*path), dir);
    EXPECT_TRUE(baseName(*path).starts_with("download-"));
    // The prefix "download-" has 9 characters, and nothing but digits may follow it.
    EXPECT_EQ(baseName(*path).substr(9).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(modeOf(*path), 0600u);
    EXPECT_EQ(readText(*path), body);
    ASSERT_FALSE(progress.fractions.empty());
    EXPECT_EQ(progress.fractions.back(), std::make_pair(int64_t(3000000), int64_t(3000000)));
    // Strictly greater: a report that repeats the previous count fails as well.
    for (size_t i = 1; i < progress.fractions.size(); ++i)
        EXPECT_GT(progress.fractions[i].first, progress.fractions[i - 1].first);
    EXPECT_EQ(progress.statuses, 0);
}

TEST_F(Download, DigestCoversExactlyTheBytesWritten) {
    // SHA-256 of 3,000,000 times "a", of no bytes, and of 100,000 times "u".
    struct Case { std::string what, body; bool sized; std::string sha256; } cases[] = {
        {"many chunks", std::string(3000000, 'a'), true,
         "2a152c894398719c0570f83fac34ac03a0f6e8e474b995c2403aa5434f7b9dd4"},
        {"empty body", "", true, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"no declared length", std::string(100000, 'u'), false,
         "591cd5c03bb652f6531599e95c0f504d521d27b16fe1d2061d3c64f3c22273dc"},
    };
    for (const auto& c : cases) {
        ScriptedServer server(ok(c.body, c.sized), ScriptedServer::After::close);
        // A digest object per case, since one that went on from the case before would cover both
        // bodies.
        Sha256 digest = *Sha256::start("test");
        auto path = download(client, server.url(), dir, progress, &digest);
        ASSERT_TRUE(path) << c.what << ": " << path.error().text();
        EXPECT_EQ(readText(*path), c.body) << c.what;
        EXPECT_EQ(digest.hex().value_or("failed"), c.sha256) << c.what;
        // Reads the finished file back, so the digest taken during the transfer is confirmed by
        // one taken from the disk.
        EXPECT_TRUE(checkSum(*path, c.sha256)) << c.what;
    }
}

TEST_F(Download, DigestTakesTheChunksInOrder) {
    // Uneven content, so that chunks hashed out of order or twice would show.
    const std::string body = noise(3000000, 7);
    // The expected digest comes from a single add() of the whole body, which doesn't depend on how
    // the transfer was split.
    Sha256 whole = *Sha256::start("test");
    whole.add(body);
    ScriptedServer server(ok(body), ScriptedServer::After::close);
    Sha256 digest = *Sha256::start("test");
    auto path = download(client, server.url(), dir, progress, &digest);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_TRUE(readText(*path) == body);
    EXPECT_EQ(*digest.hex(), *whole.hex());
}

TEST_F(Download, UnknownLengthAndEmptyBodies) {
    ScriptedServer unsized(ok(std::string(100000, 'u'), false), ScriptedServer::After::close);
    auto path = get(unsized);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(readText(*path).size(), 100000u);
    ASSERT_FALSE(progress.fractions.empty());
    // A total of -1 stands for a length the server didn't declare, and it must stay so in every
    // report.
    for (auto [done, total] : progress.fractions) EXPECT_EQ(total, -1);

    // The recorder is shared by both downloads, and the check below needs it empty to show that an
    // empty body reports nothing.
    progress.fractions.clear();
    ScriptedServer empty(ok(""), ScriptedServer::After::close);
    auto emptyPath = get(empty);
    ASSERT_TRUE(emptyPath) << emptyPath.error().text();
    EXPECT_EQ(readText(*emptyPath), "");
    EXPECT_TRUE(progress.fractions.empty());
}

TEST_F(Download, FailuresLeaveNoFileAndKeepTheirKind) {
    const std::error_code server = HttpFailure::serverStatus, connection = HttpFailure::noConnection;
    struct Case {
        std::string what, reply;
        ScriptedServer::After after;
        // The exact text expected. Empty leaves the text unchecked, and "too slow" is only
        // searched for within it.
        std::string error;
        std::error_code kind;
    } cases[] = {
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", ScriptedServer::After::close,
         "download: 404 Not Found", server},
        {"moved without a target", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", ScriptedServer::After::close,
         "download: 302 Found", server},
        {"closed without an answer", "", ScriptedServer::After::close, "", connection},
        {"dropped", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'd'),
         ScriptedServer::After::close, "", connection},
        // The client's stall limit (1 s here) ends a body that stops coming.
        {"stalled", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 's'),
         ScriptedServer::After::stall, "", connection},
        {"stalled before the body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n",
         ScriptedServer::After::stall, "", connection},
        // So does its floor speed (1 KB/s here) a body that comes too slowly.
        {"trickling", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", ScriptedServer::After::trickle,
         "too slow", connection},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.reply, c.after);
        auto r = get(server);
        ASSERT_FALSE(r) << c.what;
        if (c.error == "too slow") {
            EXPECT_NE(r.error().text().find("too slow"), std::string::npos) << r.error().text();
        } else if (!c.error.empty()) {
            EXPECT_EQ(r.error().text(), c.error) << c.what;
        }
        // The code separates an answer with a bad status from a connection that failed or broke
        // off, whatever the text says.
        EXPECT_EQ(r.error().code(), c.kind) << c.what << ": " << r.error().text();
        EXPECT_TRUE(listingIsEmpty(dir)) << c.what;
    }
    // Relies on nothing listening on loopback port 9, so that the connection is refused.
    auto refused = download(client, "http://127.0.0.1:9/x", dir, progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), connection) << refused.error().text();
}

TEST_F(Download, MissingFolderFailsOnlyOnceAnswered) {
    ScriptedServer server(ok("body"), ScriptedServer::After::close);
    auto r = download(client, server.url(), tmp / "missing", progress);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory)) << r.error().text();
    EXPECT_FALSE(exists(tmp / "missing"));

    // With no answer at all, the connection's error must come out and not the folder's, which
    // shows that the folder isn't touched before the server replies.
    auto refused = download(client, "http://127.0.0.1:9/x", tmp / "missing", progress);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().is(std::errc::no_such_file_or_directory)) << refused.error().text();
}

TEST_F(Download, WriteErrorRemovesThePartialFile) {
    ScriptedServer server(ok(std::string(2000000, 'w')), ScriptedServer::After::close);
    // A file-size limit makes the write fail as a full disk would.
    rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard one stays as it was, so the old value can be set
    // again without privileges.
    rlimit small = old;
    small.rlim_cur = 100000;
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with EFBIG instead.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = get(server);
    // The same while the digest is being computed beside the transfer.
    Sha256 digest = *Sha256::start("test");
    auto hashed = download(client, server.url(), dir, progress, &digest);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    // Checked only now that limit and handler are back: both hold for the whole process, and a
    // failed ASSERT returns from the test at once, which would leave them in force for the tests
    // that follow.
    for (const auto& result : {r, hashed}) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(std::errc::file_too_large)) << result.error().text();
    }
    EXPECT_TRUE(listingIsEmpty(dir));
}

// --- Continuing a download --------------------------------------------------

std::string partial(const std::string& body, size_t from, std::string range, bool declareLength = true) {
    // Builds a 206 reply with the body from the given offset on. The range text is sent as it is
    // and never compared with the body, so a case can make the two contradict each other; an empty
    // one leaves the header out. With from = 1,000,000 and a body of 3,000,000 the declared length
    // is 2,000,000.
    std::string head = "HTTP/1.1 206 Partial Content\r\nConnection: close\r\n";
    if (!range.empty()) head += "Content-Range: " + range + "\r\n";
    if (declareLength) head += "Content-Length: " + std::to_string(body.size() - from) + "\r\n";
    return head + "\r\n" + body.substr(from);
}

// Sends the body as one chunk, its size in hexadecimal: 2,000,000 bytes give "1e8480". A chunk of
// size zero then ends the body. The head must finish with a line break, since more headers are
// appended to it directly.
std::string chunked(std::string_view head, std::string_view body) {
    std::string out = std::string(head) + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return out + size + std::string(body) + "\r\n0\r\n\r\n";
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 digest = *Sha256::start("test");
    digest.add(bytes);
    return *digest.hex();
}

// Continues a download into a path that stays the same between calls, unlike the numbered names
// download() makes up. The path comes from tmp, which is part of the base class and so is built
// before it.
class ResumeDownload : public Download {
protected:
    // 3,000,000 uneven bytes, of which the file holds the first have.
    const std::string body = noise(3000000, 11);
    static constexpr size_t have = 1000000;
    const std::string path = tmp / "download-x.part";

    Result<> resume(ScriptedServer& server, Sha256* digest = nullptr) {
        return resumeDownload(client, server.url(), path, progress, digest);
    }
};

TEST_F(ResumeDownload, TakesOnlyTheRestFromAServerThatSendsIt) {
    // Both ends of a Content-Range are inclusive, so this covers 2,000,000 bytes, up to the last
    // of 3,000,000. The cases append the whole length. The chunked one also writes the header name
    // in lower case with extra spaces around its value, which must make no difference.
    const std::string range = "bytes 1000000-2999999/";
    struct Case { std::string what, reply; } cases[] = {
        {"the whole length given", partial(body, have, range + "3000000")},
        {"the whole length unknown", partial(body, have, range + "*")},
        {"no Content-Length", partial(body, have, range + "3000000", false)},
        {"chunked", chunked("HTTP/1.1 206 Partial Content\r\ncontent-range:  " + range + "3000000 \r\n",
                            body.substr(have))},
    };
    for (const Case& c : cases) {
        writeText(path, body.substr(0, have), 0600);
        progress.fractions.clear();
        ScriptedServer server(c.reply, ScriptedServer::After::close);
        Sha256 digest = *Sha256::start("test");
        auto r = resume(server, &digest);
        ASSERT_TRUE(r) << c.what << ": " << r.error().text();
        // A single request also shows that the reply was accepted and the download not started
        // over.
        EXPECT_EQ(server.ranges(), std::vector<std::string>{"bytes=1000000-"}) << c.what;
        EXPECT_TRUE(readText(path) == body) << c.what;
        // The bytes the file held count in the hash and in the progress.
        EXPECT_EQ(digest.hex().value_or("failed"), sha256Hex(body)) << c.what;
        ASSERT_FALSE(progress.fractions.empty()) << c.what;
        // Even the first report must exceed the bytes held before, so progress doesn't begin at
        // zero again.
        EXPECT_GT(progress.fractions.front().first, int64_t(have)) << c.what;
        EXPECT_EQ(progress.fractions.back(), std::make_pair(int64_t(3000000), int64_t(3000000))) << c.what;
        EXPECT_EQ(modeOf(path), 0600u) << c.what;
    }
}

TEST_F(ResumeDownload, StartsOverWhenTheServerCantContinue) {
    // The first reply of each case can't be appended, so a second request without a range has to
    // fetch everything; only a 200 to the first request already carries the whole body. "not to
    // the end" stops at byte 2,999,998 of 3,000,000, one short. In "length and range disagree" the
    // range covers 1,999,999 bytes while Content-Length says 2,000,000. The number too large
    // doesn't fit in 64 bits.
    struct Case {
        std::string what;
        std::vector<std::string> replies;
        std::vector<std::string> ranges;  // of the requests made
    } cases[] = {
        {"range ignored", {ok(body)}, {"bytes=1000000-"}},
        {"not satisfiable", {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */3000000\r\nContent-Length: 0\r\n\r\n", ok(body)},
         {"bytes=1000000-", ""}},
        {"another start", {partial(body, 999999, "bytes 999999-2999999/3000000"), ok(body)}, {"bytes=1000000-", ""}},
        {"not to the end", {partial(body.substr(0, 2999999), have, "bytes 1000000-2999998/3000000"), ok(body)},
         {"bytes=1000000-", ""}},
        {"another length", {partial(body, have, "bytes 1000000-2999999/4000000"), ok(body)}, {"bytes=1000000-", ""}},
        {"length and range disagree", {partial(body, have, "bytes 1000000-2999998/2999999"), ok(body)},
         {"bytes=1000000-", ""}},
        {"no Content-Range", {partial(body, have, ""), ok(body)}, {"bytes=1000000-", ""}},
        {"another unit", {partial(body, have, "items 1000000-2999999/3000000"), ok(body)}, {"bytes=1000000-", ""}},
        {"a number too large", {partial(body, have, "bytes 1000000-99999999999999999999/3000000"), ok(body)},
         {"bytes=1000000-", ""}},
    };
    for (const Case& c : cases) {
        // Bytes that are not the file's start: only a fresh start mends them.
        writeText(path, std::string(have, 'x'), 0600);
        progress.fractions.clear();
        ScriptedServer server(c.replies, ScriptedServer::After::close);
        Sha256 digest = *Sha256::start("test");
        auto r = resume(server, &digest);
        ASSERT_TRUE(r) << c.what << ": " << r.error().text();
        EXPECT_EQ(server.ranges(), c.ranges) << c.what;
        EXPECT_TRUE(readText(path) == body) << c.what;
        // The old bytes must be gone from the digest as well as from the file, even though they
        // may have been hashed before the server's answer was known.
        EXPECT_EQ(digest.hex().value_or("failed"), sha256Hex(body)) << c.what;
        EXPECT_EQ(progress.fractions.back(), std::make_pair(int64_t(3000000), int64_t(3000000))) << c.what;
    }
}

TEST_F(ResumeDownload, AnInterruptedDownloadKeepsWhatArrivedForTheNextCall) {
    // Dropped after 1,200,000 bytes, then the rest from there.
    ScriptedServer first("HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + body.substr(0, 1200000),
                         ScriptedServer::After::close);
    // No file exists yet, so this request asks for no range and gets a plain 200 that breaks off
    // early.
    auto broken = resume(first);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code(), std::error_code(HttpFailure::noConnection)) << broken.error().text();
    EXPECT_TRUE(readText(path) == body.substr(0, 1200000));
    EXPECT_EQ(first.ranges(), std::vector<std::string>{""});

    ScriptedServer rest(partial(body, 1200000, "bytes 1200000-2999999/3000000"), ScriptedServer::After::close);
    Sha256 digest = *Sha256::start("test");
    ASSERT_TRUE(resume(rest, &digest));
    // The offset asked for is the size the broken download left behind, 1,200,000 bytes.
    EXPECT_EQ(rest.ranges(), std::vector<std::string>{"bytes=1200000-"});
    EXPECT_TRUE(readText(path) == body);
    EXPECT_EQ(digest.hex().value_or("failed"), sha256Hex(body));
}

TEST_F(ResumeDownload, FailuresKeepTheFileUnlessAWriteFailed) {
    // Used with chunked(), which declares no Content-Length. The transfer itself is then complete
    // and correct, and only the comparison with the Content-Range can reveal a body that is too
    // long or too short.
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000000-2999999/3000000\r\n";
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        std::string what;
        size_t had;  // bytes the file holds before; none: there is no file
        std::vector<std::string> replies;
        // Empty leaves the text unchecked.
        std::string error;
        // A short body keeps what came: 1,000,000 bytes held and 500,000 received make 1,500,000.
        // A long one keeps 3,000,000, without the four extra bytes. Zero means that no file may be
        // left at all.
        size_t kept;  // bytes it holds afterwards
    } cases[] = {
        {"not found", have, {notFound}, "download: 404 Not Found", have},
        // A range the server can't send leaves bytes that are no start of its file.
        {"not satisfiable, then not found", have,
         {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", notFound}, "download: 404 Not Found", 0},
        // Not asked for a range, the server must send the whole file.
        {"a 206 unasked", 0, {partial(body, 0, "bytes 0-2999999/3000000")}, "download: 206 Partial Content", 0},
        {"dropped at once", 0, {"HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n"}, "", 0},
        {"a body past its range", have, {chunked(head, body.substr(have) + "more")},
         "download: the body runs past its Content-Range", 3000000},
        {"a body short of its range", have, {chunked(head, body.substr(have, 500000))},
         "download: the body ends before its Content-Range", 1500000},
    };
    for (const Case& c : cases) {
        // The case before may have left a file, so it is either overwritten with the right start
        // or removed.
        if (c.had > 0) writeText(path, body.substr(0, c.had), 0600);
        else ASSERT_TRUE(removeAll(path));
        ScriptedServer server(c.replies, ScriptedServer::After::close);
        auto r = resume(server);
        ASSERT_FALSE(r) << c.what;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().text(), c.error) << c.what;
        }
        // Each scripted reply must be used exactly once, so a failure brings no further attempt.
        EXPECT_EQ(server.ranges().size(), c.replies.size()) << c.what;
        // An empty one is not kept.
        if (c.kept == 0) EXPECT_TRUE(listingIsEmpty(dir)) << c.what;
        else EXPECT_TRUE(readText(path) == body.substr(0, c.kept)) << c.what;
    }

    // A file that can't be written is not the file's start any more.
    writeText(path, body.substr(0, have), 0600);
    ScriptedServer server(partial(body, have, "bytes 1000000-2999999/3000000"), ScriptedServer::After::close);
    rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Above the 1,000,000 bytes already held, so the file opens and takes some of the rest before
    // a write fails.
    small.rlim_cur = 1100000;
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    Sha256 digest = *Sha256::start("test");
    auto r = resume(server, &digest);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    // As in the test of the plain download, the assertions wait until the process-wide limit and
    // signal handler are restored.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::file_too_large)) << r.error().text();
    // After a failed write the whole file goes, including the 1,000,000 good bytes it held before
    // the call.
    EXPECT_TRUE(listingIsEmpty(dir));
}

}  // namespace
