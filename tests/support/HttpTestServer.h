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

// How a file served with ServeRanged answers a request for parts of it.
enum class TRangeAnswer {
    Parts,     // the parts asked for: one part, or multipart/byteranges for several
    Ignore,    // the whole file with 200, as a server that sends no parts
    Joined,    // one part from the first range's start to the last range's end
    FirstOnly, // the first range alone
};

// A file served with ranges: its validators, sent and compared with If-Range
// when not empty, how it answers and how its replies misbehave.
struct TRangedFile {
    std::string Body;
    std::string ETag;
    std::string LastModified;
    TRangeAnswer Answer = TRangeAnswer::Parts;
    THttpFault Fault = THttpFault::None;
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
    // Serves one file at path answering Range and If-Range as file says
    // (multipart bodies laid out as nginx lays them out). The first call for a
    // path comes before Start(); later ones change the file while it serves.
    void ServeRanged(const std::string& path, TRangedFile file);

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
    void AnswerRanged(const std::string& path, const httplib::Request& request, httplib::Response& response);
    // Sends body (status and headers already set), misbehaving as fault says.
    void Send(httplib::Response& response, std::string body, const std::string& contentType, THttpFault fault,
              int clientPort);

    std::unique_ptr<httplib::Server> FServer;
    std::thread FThread;
    int FPort = 0;
    std::atomic<bool> FStopping{false};
    mutable std::mutex FMutex;
    std::vector<std::string> FRequests;
    std::map<std::string, std::string> FFiles;
    std::map<std::string, TRangedFile> FRanged;
    std::function<void(const httplib::Request&)> FObserver;
};
