// SPDX-License-Identifier: MIT
#include "HttpTestServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

namespace {

// Resets the connection of this server's port to the client's port. The server
// library shuts its connections down gracefully and does not show their
// sockets, so the socket is found among the process's descriptors; on Linux a
// connect to AF_UNSPEC aborts an established connection with a reset.
void ResetConnection(int serverPort, int clientPort) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != serverPort ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            ntohs(peer.sin_port) != clientPort) {
            continue;
        }
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        connect(fd, &unspecified, sizeof unspecified);
        return;
    }
    ADD_FAILURE() << "no connection from port " << clientPort;
}

} // namespace

THttpTestServer::THttpTestServer() : THttpTestServer(std::make_unique<httplib::Server>()) {}

THttpTestServer::THttpTestServer(std::unique_ptr<httplib::Server> server) : FServer(std::move(server)) {
    // Recorded before the reply goes out, so the client never finishes first.
    FServer->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FRequests.push_back(request.path);
        }
        if (FObserver) {
            FObserver(request);
        }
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
    FServer->Get(".*", [this, faultPath, fault](const httplib::Request& request, httplib::Response& response) {
        const auto file = FFiles.find(request.path);
        if (file == FFiles.end()) {
            response.status = 404;
            return;
        }
        const std::string& body = file->second;
        const THttpFault mine = request.path == faultPath ? fault : THttpFault::None;
        if (mine == THttpFault::None) {
            response.set_content(body, "application/octet-stream");
            return;
        }
        const size_t announced = body.size() + (mine == THttpFault::Short ? 100 : 0);
        response.set_content_provider(
            announced, "application/octet-stream",
            [this, &body, clientPort = request.remote_port, mine](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0) {
                    const size_t part = mine == THttpFault::Short ? body.size() : body.size() / 2;
                    sink.write(body.data(), part);
                    if (mine == THttpFault::Reset) {
                        ResetConnection(FPort, clientPort);
                    }
                    return true;
                }
                if (mine == THttpFault::Stall) {
                    // Until the client gives up or the test ends.
                    while (!FStopping && sink.is_writable()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                }
                return false; // the connection ends here
            });
    });
}

void THttpTestServer::Start() {
    FPort = FServer->bind_to_any_port("127.0.0.1");
    ASSERT_GT(FPort, 0) << "cannot listen on 127.0.0.1";
    FThread = std::thread([this] { FServer->listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang.
    while (!FServer->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void THttpTestServer::Stop() {
    FStopping = true;
    if (FThread.joinable()) {
        FServer->stop();
        FThread.join();
    }
}

std::string THttpTestServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + path;
}

std::vector<std::string> THttpTestServer::Requests() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FRequests;
}
