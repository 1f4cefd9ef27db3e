// SPDX-License-Identifier: MIT
#include "HttpNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "HttpTestServer.h"
#include "PlatformNvt.h"
#include "TempDir.h"
#include "TransferEvents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

using ::testing::HasSubstr;

namespace {

// kBody is 1000 bytes, and the failure cases are worked out from that size: "/truncated" sends 400
// of them, so 600 remain, and "/stall" sends 1 byte.
const std::string kBody = Pattern(1000);

// Fixture that starts one test server for each test, with routes for whole, chunked, redirected,
// failing, cut and stalled replies, and that records the Cache-Control header of every request it
// receives.
class HttpNvt : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy of the machine's environment must not stand between the test and its server.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        auto& routes = FServer.Routes();
        // Recorded before the reply goes out, so the client never finishes first.
        FServer.OnRequest([this](const httplib::Request& req) {
            // The hook runs on the server's thread while the test thread reads FCacheControl, so
            // both sides take FMutex.
            std::lock_guard<std::mutex> lock(FMutex);
            FCacheControl.push_back(req.get_header_value("Cache-Control"));
        });
        // set_content gives the reply a known length, so the cases that use this route expect the
        // transfer to announce the full size.
        routes.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kBody, "application/octet-stream");
        });
        // The route's path is the UTF-8 form of a name with a blank. The test asks for the same
        // name in CP1252, so the download reaches this route only if the transfer converts the
        // name and escapes the blank.
        routes.Get("/\xC3\xB1 a.txt",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("accented", "text/plain"); });
        routes.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            // A chunked reply has no length, so the client cannot announce a size and reports 0
            // when it begins.
            res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                // At offsets 0, 250, 500 and 750 this writes 250 bytes each, then ends at 1000.
                // kBody's size must stay a multiple of 250, or the last write would read past its
                // end.
                if (offset < kBody.size()) {
                    sink.write(kBody.data() + offset, 250);
                } else {
                    sink.done();
                }
                return true;
            });
        });
        routes.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            // A 302 with a body of its own: the client has to follow it to "/file" and write only
            // the second reply, which is why this case counts two requests.
            res.status = 302;
            res.set_header("Location", "/file");
            res.set_content("this body is not the file", "text/plain");
        });
        // The route redirects to itself, so only the client's redirect limit ends the exchange;
        // the failure test expects 10 in the error text.
        routes.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        routes.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
            // The error page must not reach the local file: the failure case expects the file to
            // be empty afterwards.
            res.status = 500;
            res.set_content("server error page", "text/plain");
        });
        routes.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
            // The reply promises 1000 bytes but sends only the first 400. Returning false on the
            // next call closes the connection, and the client then reports 600 bytes remaining.
            res.set_content_provider(kBody.size(), "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             sink.write(kBody.data(), 400);
                                             return true;
                                         }
                                         return false; // the connection drops
                                     });
        });
        routes.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // The reply sends a single byte, then keeps the connection open without sending more.
            // It polls every 20 ms until the server stops or the client goes away, so only the
            // client's low-speed limit can end the download.
            res.set_content_provider(kBody.size(), "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             sink.write(kBody.data(), 1);
                                             return true;
                                         }
                                         while (!FServer.Stopping() && sink.is_writable()) {
                                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         }
                                         return false;
                                     });
        });
        // Tests may still add routes after Start, as the trickle, gzip and proxy tests do.
        FServer.Start();
    }

    std::string Url(const std::string& path) const { return FServer.Url(path); }
    // The list is returned as a copy taken under the lock, so the caller can compare it while the
    // server keeps appending.
    std::vector<std::string> CacheControlSeen() {
        std::lock_guard<std::mutex> lock(FMutex);
        return FCacheControl;
    }

    // Temporary folder for the local files of each test.
    TTempDir FTemp;
    std::mutex FMutex;
    std::vector<std::string> FCacheControl;
    // FServer is declared last, so it is destroyed first, before the mutex and the list that its
    // handlers use.
    THttpTestServer FServer; // stops before what its handlers use goes
};

} // namespace

// Each case starts from a 5000-byte local file and downloads a shorter body. Afterwards the file
// must hold only the new body, with none of the old bytes left past its end.
TEST_F(HttpNvt, DownloadWritesTheBodyOverTheOldFile) {
    struct TCase {
        const char* Path;
        std::string Body;
        // Announced is whether the reply carries a length. Requests is how many requests the case
        // reaches the server with.
        bool Announced;
        size_t Requests;
    };
    // The "/moved" case makes two requests but begins only one body, of 1000 bytes. The chunked
    // case begins with size 0, since it announces no length.
    const TCase cases[] = {
        {"/file", kBody, true, 1},
        {"/chunked", kBody, false, 1},
        {"/moved", kBody, true, 2},
        {"/\xF1 a.txt", "accented", true, 1}, // a CP1252 name with a blank
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        const std::string local = FTemp.File("file.bin");
        // The file is longer than any body, so leftover bytes from the old file would show.
        WriteWholeFile(local, std::string(5000, 'x'));
        THttpTransfer transfer;
        TEvents events(transfer);
        transfer.CreateHttpClient();
        // FCacheControl grows across the cases, so only the entries added after this count belong
        // to the current case.
        const size_t before = CacheControlSeen().size();
        // Both strings start as "old", so the test shows that a successful download empties them.
        std::string explanation = "old", errorText = "old";

        ASSERT_TRUE(transfer.DownloadFile(Url(c.Path), local, explanation, errorText)) << errorText;
        EXPECT_EQ(explanation, "");
        EXPECT_EQ(errorText, "");
        EXPECT_EQ(ReadWholeFile(local), c.Body);
        // One body is the file: a redirect's own reply raises no events.
        EXPECT_EQ(events.Begins, std::vector<int64_t>{c.Announced ? static_cast<int64_t>(c.Body.size()) : 0});

        const std::vector<std::string> seen = CacheControlSeen();
        // Every request of the case, including a redirect's first leg, must ask for no cached
        // copy.
        ASSERT_EQ(seen.size() - before, c.Requests);
        for (size_t i = before; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i], "no-cache");
        }

        ASSERT_FALSE(events.Counts.empty());
        EXPECT_EQ(events.Counts.back(), static_cast<int64_t>(c.Body.size()));
        // The progress counts never decrease, and the last one equals the body size.
        EXPECT_TRUE(std::is_sorted(events.Counts.begin(), events.Counts.end()));
        EXPECT_EQ(events.Ends, 1);
    }
}

TEST_F(HttpNvt, FailuresKeepTheLocalFileAndNameTheCause) {
    // A port that is bound but not listening refuses connections.
    const int closedSocket = socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one
    // it chose. Nothing listens on it, so connecting is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closedSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(closedSocket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/file";

    struct TCase {
        std::string Url;
        std::string Error; // the error text, or a part of it
        // Exact compares the whole error text; otherwise the text need only contain Error.
        bool Exact;
        // FileAfter is what the local file holds after the failure. The older content is always
        // gone, and only the bytes that did arrive are kept, as with the 400 bytes from
        // "/truncated".
        std::string FileAfter;
    };
    // "/missing" has no route, so the server answers 404.
    const TCase cases[] = {
        {Url("/missing"), "HTTP/1.1 404 Not Found", true, ""},
        {Url("/fail"), "HTTP/1.1 500 Internal Server Error", true, ""},
        {Url("/truncated"), "transfer closed with 600 bytes remaining", false, kBody.substr(0, 400)},
        {Url("/loop"), "Maximum (10) redirects followed", false, ""},
        {refusedUrl, "Failed to connect to 127.0.0.1", false, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        const std::string local = FTemp.File("file.bin");
        // The file is refilled before each case, so each case shows on its own that the old
        // content is replaced.
        WriteWholeFile(local, "an older download");
        THttpTransfer transfer;
        TEvents events(transfer);
        transfer.CreateHttpClient();
        std::string explanation, errorText;

        EXPECT_FALSE(transfer.DownloadFile(c.Url, local, explanation, errorText));
        // Every failure case gives the same explanation, kExplanation, and only the error text
        // tells the causes apart.
        EXPECT_EQ(explanation, kExplanation);
        if (c.Exact) {
            EXPECT_EQ(errorText, c.Error);
        } else {
            EXPECT_THAT(errorText, HasSubstr(c.Error));
        }
        EXPECT_TRUE(FileExists(local));
        EXPECT_EQ(ReadWholeFile(local), c.FileAfter);
        // A transfer whose body began also ends, so the bar goes back to 0.
        EXPECT_EQ(events.Ends, static_cast<int>(events.Begins.size()));
    }
    // The socket is closed only after the loop, so the port stays bound and no other program can
    // start listening on it during the refused case.
    close(closedSocket);
}

TEST_F(HttpNvt, StalledServerFailsAfterTheLowSpeedLimit) {
    THttpOptions options;
    // Only the time is set. The expected text shows that the speed floor stays at 1024 bytes per
    // second.
    options.LowSpeedTimeSeconds = 1;
    THttpTransfer transfer(options);
    transfer.CreateHttpClient();
    std::string explanation, errorText;
    const auto start = std::chrono::steady_clock::now();

    EXPECT_FALSE(transfer.DownloadFile(Url("/stall"), FTemp.File("stall.bin"), explanation, errorText));
    // The 30-second bound shows that the low-speed limit ended the transfer, not some much longer
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(explanation, kExplanation);
    EXPECT_EQ(errorText, Cp("La transferencia se mantuvo por debajo de 1024 bytes por segundo durante 1 segundos."));
    // The one byte that did arrive stays in the file.
    EXPECT_EQ(ReadWholeFile(FTemp.File("stall.bin")), kBody.substr(0, 1));
}

TEST_F(HttpNvt, TricklingServersAndLateFilesAreGivenUp) {
    // 500 bytes every 25 ms: 20 KB/s, far above the floor of one case and far below the other's.
    FServer.Routes().Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
        // At this rate one million bytes would take about 50 seconds, longer than either case lets
        // the download run.
        const size_t size = 1000 * 1000;
        res.set_content_provider(
            size, "application/octet-stream", [this](size_t offset, size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                const std::string piece = Pattern(500);
                // The provider stops once the server is stopping or a write fails. The offset
                // check ends the body at its announced size.
                return !FServer.Stopping() && offset < size && sink.write(piece.data(), piece.size());
            });
    });
    struct TCase {
        const char* Name;
        // Floor becomes LowSpeedLimitBytes. Deadline is the first member of the limits passed to
        // DownloadFile; with 0 the first case fails by the floor instead.
        long Floor;
        long Deadline;
        std::string Reason;
    };
    // The server sends about 20000 bytes per second. That is below the 100000 floor, so the first
    // case fails after 1 second; it is above 1024 but far too slow for one million bytes in 2
    // seconds, so the second case fails by its deadline.
    const TCase cases[] = {
        {"below the floor", 100000, 0,
         Cp("La transferencia se mantuvo por debajo de 100000 bytes por segundo durante 1 segundos.")},
        {"above the floor, past the deadline", 1024, 2, Cp("El archivo no llegó completo en 2 segundos.")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpOptions options;
        options.LowSpeedLimitBytes = c.Floor;
        options.LowSpeedTimeSeconds = 1;
        THttpTransfer transfer(options);
        transfer.CreateHttpClient();
        std::string explanation, errorText;
        EXPECT_FALSE(
            transfer.DownloadFile(Url("/trickle"), FTemp.File("t.bin"), explanation, errorText, {c.Deadline, 0}));
        EXPECT_EQ(explanation, kExplanation);
        EXPECT_EQ(errorText, c.Reason);
    }
}

TEST_F(HttpNvt, ABodyTheLimitsOrTheDiskCannotTakeLeavesNoPartialFile) {
    const std::string folder = FTemp.Path().string();
    struct TCase {
        const char* Name;
        // "/file" announces its length, so the transfer can refuse before writing. "/chunked" does
        // not, so the transfer must check while the body arrives.
        const char* Path; // "/file" announces its length, "/chunked" does not
        uint64_t MaxBytes;
        // The margin is UINT64_MAX / 4, so no disk has enough room beyond it. Adding 1000 needed
        // bytes to it still cannot overflow 64 bits.
        uint64_t Margin;
        // Reason is only the start of the message, because the number of bytes left on the disk
        // follows "quedan ".
        std::string Reason;
    };
    // The first case allows 999 bytes against a 1000-byte body. The chunked case's message has no
    // "se necesitan" part, since the size is not known in advance.
    const TCase cases[] = {
        {"larger than allowed", "/file", 999, 0,
         Cp("El archivo \"") + FTemp.File("x.bin") + Cp("\" es mayor que el máximo de 999 bytes.")},
        {"announced, no room", "/file", 0, UINT64_MAX / 4,
         Cp("No hay espacio suficiente en \"") + folder + "\" para \"" + FTemp.File("x.bin") +
             "\": se necesitan 1000 bytes, quedan "},
        {"not announced, no room", "/chunked", 0, UINT64_MAX / 4,
         Cp("No hay espacio suficiente en \"") + folder + "\" para \"" + FTemp.File("x.bin") + "\": quedan "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpOptions options;
        options.FreeSpaceMargin = c.Margin;
        THttpTransfer transfer(options);
        transfer.CreateHttpClient();
        std::string explanation, errorText;
        // The limits are {deadline, maximum bytes}, with no deadline.
        EXPECT_FALSE(transfer.DownloadFile(Url(c.Path), FTemp.File("x.bin"), explanation, errorText, {0, c.MaxBytes}));
        EXPECT_EQ(explanation, kExplanation);
        // rfind with position 0 succeeds only at 0, so this checks that the error text starts with
        // Reason.
        EXPECT_EQ(errorText.rfind(c.Reason, 0), 0u) << errorText;
        EXPECT_FALSE(std::filesystem::exists(FTemp.Path() / "x.bin")) << "no partial file keeps the disk full";
    }
    // Within the limits the same bodies arrive whole.
    THttpTransfer transfer;
    // Default options and a maximum of exactly 1000 bytes: a body equal to the limit is accepted.
    transfer.CreateHttpClient();
    std::string explanation, errorText;
    EXPECT_TRUE(transfer.DownloadFile(Url("/chunked"), FTemp.File("x.bin"), explanation, errorText, {0, 1000}))
        << errorText;
    EXPECT_EQ(ReadWholeFile(FTemp.File("x.bin")), kBody);
}

TEST_F(HttpNvt, AReplyInAnEncodingNotAskedForFails) {
    // The transfer did not ask for gzip, so a gzip reply must be rejected; an "identity" encoding
    // is accepted.
    FServer.Routes().Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        // The length 4 is passed explicitly because the bytes include a zero, which would end a C
        // string.
        res.set_content(std::string("\x1f\x8b\x08\x00", 4), "text/plain");
    });
    FServer.Routes().Get("/identity", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "identity");
        res.set_content("[Modulos]", "text/plain");
    });
    THttpTransfer transfer;
    transfer.CreateHttpClient();
    std::string explanation, errorText;
    EXPECT_FALSE(transfer.DownloadFile(Url("/gzip"), FTemp.File("ABC.ini"), explanation, errorText));
    EXPECT_EQ(explanation, kExplanation);
    EXPECT_EQ(errorText, Cp("El servidor envió el archivo con la codificación \"gzip\", que no se pidió."));
    // The same transfer and the same output strings are reused after the failure, and the second
    // download still succeeds.
    EXPECT_TRUE(transfer.DownloadFile(Url("/identity"), FTemp.File("ABC.ini"), explanation, errorText)) << errorText;
    EXPECT_EQ(ReadWholeFile(FTemp.File("ABC.ini")), "[Modulos]");
}

TEST_F(HttpNvt, LocalFileThatCannotBeCreatedFailsBeforeAnyRequest) {
    const std::string readOnly = FTemp.File("readonly.bin");
    WriteWholeFile(readOnly, "keep me");
    ASSERT_TRUE(SetReadOnly(readOnly, true));
    std::filesystem::create_directory(FTemp.Path() / "folder");
    // Three targets that cannot be created: a name in a folder that does not exist, a read-only
    // file and an existing folder.
    const std::string targets[] = {FTemp.File("missing/file.bin"), readOnly, FTemp.File("folder")};

    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        THttpTransfer transfer;
        transfer.CreateHttpClient();
        std::string explanation, errorText;
        // DownloadFile takes local names in CP1252, so the UTF-8 temp paths are converted first.
        EXPECT_FALSE(transfer.DownloadFile(Url("/file"), Utf8ToCp1252(target), explanation, errorText));
        EXPECT_EQ(explanation, kExplanation);
        EXPECT_THAT(errorText, HasSubstr("No se puede crear el archivo"));
    }
    // The read-only file keeps its content, and no request reaches the server. This shows that the
    // local file is opened before anything is downloaded.
    EXPECT_EQ(ReadWholeFile(readOnly), "keep me");
    EXPECT_TRUE(CacheControlSeen().empty());
}

TEST_F(HttpNvt, BodyThatCannotBeWrittenFails) {
    // A file size limit stands in for a full disk: writes past it fail with EFBIG.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which would kill the test process. With the signal
    // ignored, the write fails with EFBIG instead.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 300;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    THttpTransfer transfer;
    transfer.CreateHttpClient();
    std::string explanation, errorText;
    const bool ok = transfer.DownloadFile(Url("/file"), FTemp.File("big.bin"), explanation, errorText);
    // The old limit and signal handler are restored right after the download, before any
    // expectation, so the rest of the run can write files again.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(explanation, kExplanation);
    EXPECT_THAT(errorText, HasSubstr("No se puede escribir el archivo"));
    EXPECT_THAT(errorText, HasSubstr("big.bin"));
    // The first 300 bytes, the most the limit allowed, stay in the file.
    EXPECT_EQ(ReadWholeFile(FTemp.File("big.bin")), kBody.substr(0, 300));
}

TEST_F(HttpNvt, ProxyOfTheEnvironmentCarriesTheRequest) {
    // The test server stands in for the proxy: it receives the request for the other host.
    FServer.Routes().Get("http://update.invalid/proxied", [](const httplib::Request&, httplib::Response& res) {
        // A request sent through a proxy names the whole URL, so this route is registered under
        // the full URL of the other host.
        res.set_content("through the proxy", "text/plain");
    });
    // The proxy is the test server itself. no_proxy is emptied because SetUp set it to bypass
    // 127.0.0.1.
    setenv("http_proxy", Url("").c_str(), 1);
    setenv("no_proxy", "", 1);
    THttpTransfer transfer;
    transfer.CreateHttpClient();
    std::string explanation, errorText;
    const bool ok = transfer.DownloadFile("http://update.invalid/proxied", FTemp.File("p.txt"), explanation, errorText);
    // http_proxy is removed right after the download; the next test's SetUp sets no_proxy again.
    unsetenv("http_proxy");

    EXPECT_TRUE(ok) << errorText;
    EXPECT_EQ(ReadWholeFile(FTemp.File("p.txt")), "through the proxy");
}

namespace {

// The same file is the server's certificate and, passed as CaFile, the one the client trusts.
const std::string kCertificate = NVT_TRANSFER_DATA "/server.pem"; // self-signed, for 127.0.0.1 only

} // namespace

// The update site over TLS, and a plain server beside it.
class HttpNvtTls : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        auto& plain = FPlain.Routes();
        // The counter is atomic because the server's thread increments it while the test reads it.
        FPlain.OnRequest([this](const httplib::Request&) { ++FPlainRequests; });
        plain.Get("/file",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
        plain.Get("/up", [this](const httplib::Request&, httplib::Response& res) {
            // The port is read when a request arrives, after both servers have started.
            res.set_redirect("https://127.0.0.1:" + std::to_string(FTls.Port()) + "/file");
        });
        auto& tls = FTls.Routes();
        tls.Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content(kBody, "text/plain"); });
        tls.Get("/down", [this](const httplib::Request&, httplib::Response& res) {
            // Sends the client from the TLS server down to plain HTTP, a redirect the client has
            // to refuse.
            res.set_redirect("http://127.0.0.1:" + std::to_string(FPlain.Port()) + "/file");
        });
        FPlain.Start();
        FTls.Start();
    }

    // The host is a parameter, so the same server can be reached under a name its certificate does
    // not cover, such as "localhost".
    std::string TlsUrl(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(FTls.Port()) + path;
    }

    TTempDir FTemp;
    // Counts requests to the plain server, so the refused downgrade can be shown to have sent
    // nothing to it.
    std::atomic<int> FPlainRequests{0};
    THttpTestServer FPlain;
    // The TLS server is built from the certificate and key in NVT_TRANSFER_DATA.
    THttpTestServer FTls{std::make_unique<httplib::SSLServer>(kCertificate.c_str(), NVT_TRANSFER_DATA "/server.key")};
};

TEST_F(HttpNvtTls, CertificatesAndHostNamesAreVerifiedAndNeverDowngraded) {
    struct TCase {
        const char* Name;
        std::string CaFile;
        std::string Url;
        std::string Error; // empty: the download succeeds
    };
    const TCase cases[] = {
        {"trusted", kCertificate, TlsUrl("127.0.0.1", "/file"), ""},
        {"plain to secure", kCertificate, "http://127.0.0.1:" + std::to_string(FPlain.Port()) + "/up", ""},
        {"not in the system's store", "", TlsUrl("127.0.0.1", "/file"), "certificate"},
        {"other host name", kCertificate, TlsUrl("localhost", "/file"), "localhost"},
        {"secure to plain", kCertificate, TlsUrl("127.0.0.1", "/down"), Cp("Se rechazó la redirección")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpOptions options;
        options.CaFile = c.CaFile;
        THttpTransfer transfer(options);
        transfer.CreateHttpClient();
        const std::string local = FTemp.File("file.bin");
        std::string explanation, errorText;
        // Taken before the download: a refused case must leave the plain server's count unchanged.
        const int plainBefore = FPlainRequests;

        const bool ok = transfer.DownloadFile(c.Url, local, explanation, errorText);
        if (c.Error.empty()) {
            EXPECT_TRUE(ok) << errorText;
            EXPECT_EQ(ReadWholeFile(local), kBody);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(explanation, kExplanation);
            EXPECT_THAT(errorText, HasSubstr(c.Error));
            // A certificate, host-name or redirect failure leaves the local file empty.
            EXPECT_EQ(ReadWholeFile(local), "");
            EXPECT_EQ(FPlainRequests, plainBefore);
        }
    }
}
