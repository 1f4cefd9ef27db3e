// SPDX-License-Identifier: MIT
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How a test server misbehaves on one path (see ServeFiles).
enum class THttpFault {
    None,
    Drop,  // closes the connection halfway through the body
    Reset, // resets the connection halfway through the body
    Short, // announces more bytes than it sends, then closes
    Stall, // sends half the body and then nothing, keeping the connection open
};

// An HTTP (or HTTPS) server on 127.0.0.1 on a free port, serving on its own
// thread from Start() until the object goes, so a failed assertion never
// leaves it running. Declare it after whatever its handlers use.
class THttpTestServer final {
public:
    THttpTestServer();
    explicit THttpTestServer(std::unique_ptr<httplib::Server> server);
    ~THttpTestServer();
    THttpTestServer(const THttpTestServer&) = delete;
    THttpTestServer& operator=(const THttpTestServer&) = delete;

    // The routes, to be set before Start().
    httplib::Server& Routes() { return *FServer; }
    // Called on the server's thread with each request before it is answered.
    void OnRequest(std::function<void(const httplib::Request&)> observer) { FObserver = std::move(observer); }
    // Serves a folder's files under "/".
    void ServeFolder(const std::string& folder);
    // Serves files from memory (path -> body); the one at faultPath misbehaves as told.
    void ServeFiles(std::map<std::string, std::string> files, const std::string& faultPath = "",
                    THttpFault fault = THttpFault::None);

    // Binds a free port and serves; fails the running test when it cannot.
    void Start();
    void Stop();

    int Port() const { return FPort; }
    // "http://127.0.0.1:PORT" followed by the path.
    std::string Url(const std::string& path = "") const;
    // The paths asked for so far, in order.
    std::vector<std::string> Requests() const;
    // True once the server is stopping: a handler that waits ends then.
    bool Stopping() const { return FStopping; }

private:
    std::unique_ptr<httplib::Server> FServer;
    std::thread FThread;
    int FPort = 0;
    std::atomic<bool> FStopping{false};
    mutable std::mutex FMutex;
    std::vector<std::string> FRequests;
    std::map<std::string, std::string> FFiles;
    std::function<void(const httplib::Request&)> FObserver;
};
