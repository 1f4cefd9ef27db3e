// SPDX-License-Identifier: MIT
#include "HttpTestServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace {

// Resets the connection of this server's port to the client's port. The server
// library shuts its connections down gracefully and does not show their
// sockets, so the socket is found among the process's descriptors; on Linux a
// connect to AF_UNSPEC aborts an established connection with a reset.
void ResetConnection(int serverPort, int clientPort) {
    // Descriptors 0 to 4095 are probed. getsockname fails on a closed descriptor or one that is
    // not a socket, so these are skipped along with every other mismatch.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        // A match is an IPv4 socket bound to the server's port whose peer uses the client's port.
        // The listening socket has no peer, so getpeername rules it out.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != serverPort ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            ntohs(peer.sin_port) != clientPort) {
            continue;
        }
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        // The result of connect is not checked, and the first matching socket ends the search.
        connect(fd, &unspecified, sizeof unspecified);
        return;
    }
    // Reached only when no descriptor matched. The test is marked failed, but the reply goes on.
    ADD_FAILURE() << "no connection from port " << clientPort;
}

} // namespace

THttpTestServer::THttpTestServer() : THttpTestServer(std::make_unique<httplib::Server>()) {}

THttpTestServer::THttpTestServer(std::unique_ptr<httplib::Server> server) : FServer(std::move(server)) {
    // Recorded before the reply goes out, so the client never finishes first.
    FServer->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        {
            // FRequests is also read from the test's thread through Requests(), so FMutex guards
            // it. The observer is called after the lock is released.
            std::lock_guard<std::mutex> lock(FMutex);
            FRequests.push_back(request.path);
        }
        if (FObserver) {
            FObserver(request);
        }
        // Unhandled lets routing go on to the routes added by ServeFiles, ServeRanged, ServeFolder
        // or Routes().
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

THttpTestServer::~THttpTestServer() {
    Stop();
}

void THttpTestServer::ServeFolder(const std::string& folder) {
    ASSERT_TRUE(FServer->set_mount_point("/", folder)) << folder;
}

void THttpTestServer::ServeFiles(std::map<std::string, std::string> files, const std::string& faultPath,
                                 THttpFault fault) {
    FFiles = std::move(files);
    // ".*" matches every path, and a path missing from FFiles gets 404. FFiles is read on the
    // server's thread without FMutex, so it is filled before Start().
    FServer->Get(".*", [this, faultPath, fault](const httplib::Request& request, httplib::Response& response) {
        const auto file = FFiles.find(request.path);
        if (file == FFiles.end()) {
            response.status = 404;
            return;
        }
        // Only a request whose path equals faultPath gets the fault. Every other file is sent
        // whole.
        const THttpFault mine = request.path == faultPath ? fault : THttpFault::None;
        Send(response, file->second, "application/octet-stream", mine, request.remote_port);
    });
}

void THttpTestServer::Send(httplib::Response& response, std::string body, const std::string& contentType,
                           THttpFault fault, int clientPort) {
    if (fault == THttpFault::None) {
        response.set_content(std::move(body), contentType);
        return;
    }
    // Short announces 100 bytes more than it has. A 300-byte body is announced as 400, all 300
    // bytes are written, and then the connection closes. The other faults announce the true size.
    const size_t announced = body.size() + (fault == THttpFault::Short ? 100 : 0);
    response.set_content_provider(
        announced, contentType,
        [this, body = std::move(body), clientPort, fault](size_t offset, size_t, httplib::DataSink& sink) {
            // The provider is called again with the offset reached so far. Only the first call, at
            // offset 0, writes anything.
            if (offset == 0) {
                // Short writes the whole body. Drop, Reset and Stall write half of it, so 300
                // bytes gives 150.
                const size_t part = fault == THttpFault::Short ? body.size() : body.size() / 2;
                sink.write(body.data(), part);
                if (fault == THttpFault::Reset) {
                    ResetConnection(FPort, clientPort);
                }
                return true;
            }
            // Stall idles while the client still reads. Stop() sets FStopping first, so this loop
            // ends and the join in Stop() can finish.
            if (fault == THttpFault::Stall) {
                // Until the client gives up or the test ends.
                while (!FStopping && sink.is_writable()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            return false; // the connection ends here
        });
}

void THttpTestServer::ServeRanged(const std::string& path, TRangedFile file) {
    std::lock_guard<std::mutex> lock(FMutex);
    // Only the first call for a path adds a route. Later calls just replace the TRangedFile that
    // AnswerRanged copies on each request.
    const bool known = FRanged.count(path) > 0;
    FRanged[path] = std::move(file);
    if (!known) {
        std::string pattern;
        // The path becomes a regular expression: letters, digits and '/' stay as they are, and any
        // other character is escaped. So "/a.bin" gives "/a\.bin", where the dot matches only a
        // dot.
        for (char c : path) {
            pattern +=
                std::isalnum(static_cast<unsigned char>(c)) || c == '/' ? std::string(1, c) : "\\" + std::string(1, c);
        }
        FServer->Get(pattern, [this, path](const httplib::Request& request, httplib::Response& response) {
            AnswerRanged(path, request, response);
        });
    }
}

void THttpTestServer::AnswerRanged(const std::string& path, const httplib::Request& request,
                                   httplib::Response& response) {
    TRangedFile file;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // The file is copied under the lock, so a ServeRanged call during a reply cannot change
        // the bytes halfway.
        file = FRanged.at(path);
    }
    const std::string type = "application/octet-stream";
    const size_t size = file.Body.size();
    // The library would answer the ranges itself, without If-Range: they are
    // taken from the request (the library's own object) and answered here.
    httplib::Ranges asked;
    asked.swap(const_cast<httplib::Request&>(request).ranges);
    response.set_header("Accept-Ranges", "bytes");
    for (const auto& [name, value] : {std::pair{"ETag", file.ETag}, std::pair{"Last-Modified", file.LastModified}}) {
        if (!value.empty()) {
            response.set_header(name, value);
        }
    }
    bool partial = !asked.empty() && file.Answer != TRangeAnswer::Ignore;
    // An If-Range value that matches neither non-empty validator also falls back to the whole file
    // with 200.
    if (partial && request.has_header("If-Range")) {
        const std::string validator = request.get_header_value("If-Range");
        partial = (!file.ETag.empty() && validator == file.ETag) ||
                  (!file.LastModified.empty() && validator == file.LastModified);
    }
    if (!partial) {
        response.status = 200;
        Send(response, file.Body, type, file.Fault, request.remote_port);
        return;
    }
    std::vector<std::pair<size_t, size_t>> ranges; // first, last
    for (const auto& [first, last] : asked) {
        // A negative first holds a suffix length in last. "Last 100" of a 1000-byte file gives
        // 900-999, and of a 60-byte file gives 0-59.
        if (first < 0) { // the last bytes
            ranges.emplace_back(size - std::min(size, static_cast<size_t>(last)), size - 1);
        } else {
            // An open end runs to the last byte, and an end past the file is clamped. "10-" of 50
            // bytes gives 10-49.
            ranges.emplace_back(first, last < 0 ? size - 1 : std::min(size - 1, static_cast<size_t>(last)));
        }
        // An empty file, or a start past the end (80- of 50 bytes gives 80-49), answers 416 for
        // the whole request with no body.
        if (size == 0 || ranges.back().first > ranges.back().second) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
    }
    // Ranges are taken in request order, so 0-9 and 20-29 join into 0-29.
    if (file.Answer == TRangeAnswer::Joined) {
        ranges = {{ranges.front().first, ranges.back().second}};
    } else if (file.Answer == TRangeAnswer::FirstOnly) {
        ranges.resize(1);
    }
    const auto contentRange = [size](const std::pair<size_t, size_t>& range) {
        return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.second) + "/" + std::to_string(size);
    };
    response.status = 206;
    // A single range is a plain 206, with a Content-Range header such as "bytes 0-9/50".
    if (ranges.size() == 1) {
        response.set_header("Content-Range", contentRange(ranges.front()));
        Send(response, file.Body.substr(ranges.front().first, ranges.front().second - ranges.front().first + 1), type,
             file.Fault, request.remote_port);
        return;
    }
    const std::string boundary = "00000000000000000042";
    std::string body;
    // Each part is CRLF, the boundary line, its own headers, a blank line and the bytes. The
    // closing boundary ends in "--".
    for (const auto& range : ranges) {
        body += "\r\n--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + contentRange(range) +
                "\r\n\r\n" + file.Body.substr(range.first, range.second - range.first + 1);
    }
    body += "\r\n--" + boundary + "--\r\n";
    // The fault applies to the whole multipart body, so Drop can cut inside a part.
    Send(response, std::move(body), "multipart/byteranges; boundary=" + boundary, file.Fault, request.remote_port);
}

void THttpTestServer::Start() {
    // A failed bind fails the assertion and returns before any thread starts, so Stop() then has
    // nothing to join.
    FPort = FServer->bind_to_any_port("127.0.0.1");
    ASSERT_GT(FPort, 0) << "cannot listen on 127.0.0.1";
    FThread = std::thread([this] { FServer->listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang.
    while (!FServer->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void THttpTestServer::Stop() {
    // FStopping is set before stop() so that a stalled provider leaves its loop and the thread can
    // be joined.
    FStopping = true;
    if (FThread.joinable()) {
        FServer->stop();
        FThread.join();
    }
}

std::string THttpTestServer::Url(const std::string& path) const {
    // Before Start() succeeds, FPort is 0.
    return "http://127.0.0.1:" + std::to_string(FPort) + path;
}

std::vector<std::string> THttpTestServer::Requests() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FRequests;
}
