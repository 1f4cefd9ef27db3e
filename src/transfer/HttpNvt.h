#pragma once

#include <cstdint>
#include <memory>
#include <string>

// What a transfer shows while it runs: the window's progress bar and repaint,
// or a console line, or nothing.
class IProgressView {
public:
    virtual ~IProgressView() = default;
    virtual void SetProgressPosition(int percent) = 0;
    virtual void RepaintNow() = 0;
};

// Limits of a transfer; tests shorten them.
struct THttpOptions {
    long ConnectTimeoutSeconds = 30;
    long LowSpeedTimeSeconds = 60; // less than 1 byte per second for this long fails
    long MaxRedirects = 10;
    std::string CaFile; // a PEM bundle to trust instead of the system's CA store; empty: the system's
};

class THttpClient;

// The HTTP transfer of the updater: the client, the expected size of the
// running transfer and the three progress events. Texts and paths are CP1252.
class THttpTransfer final {
public:
    explicit THttpTransfer(IProgressView* view, THttpOptions options = {});
    ~THttpTransfer();
    THttpTransfer(const THttpTransfer&) = delete;
    THttpTransfer& operator=(const THttpTransfer&) = delete;

    void CreateHttpClient();
    // GET url into fileName; false with the Spanish explanation and the client's error text.
    bool DownloadFile(const std::string& url, const std::string& fileName, std::string& explanation,
                      std::string& errorText);

    void HttpWorkBegin(int64_t expectedCount);
    void HttpWork(int64_t countSoFar);
    void HttpWorkEnd();
    int64_t WorkTotal() const { return FWorkTotal; }

private:
    IProgressView* FView;
    THttpOptions FOptions;
    std::unique_ptr<THttpClient> FHttp;
    int64_t FWorkTotal = 0;
};

// Clears the suite's read-only attribute; a missing file is no error.
void ClearReadOnly(const std::string& fileName);
// Copies source over target; throws ENvtError when it cannot.
void CopyFileOver(const std::string& source, const std::string& target, bool clearReadOnly);
