// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

// Limits of a transfer; tests shorten them.
struct THttpOptions {
    long ConnectTimeoutSeconds = 30;
    // A transfer that stays below LowSpeedLimitBytes per second for
    // LowSpeedTimeSeconds fails. The floor is well under the slowest links the
    // suite's workstations use (a modem or a GPRS link gives 5 KB/s and more),
    // so only a stalled or trickling server reaches it.
    long LowSpeedLimitBytes = 1024;
    long LowSpeedTimeSeconds = 60;
    // The manifest and the release notes are small: whatever the speed, one
    // that has not arrived in this time is given up, so that start-up never
    // waits for ever (DownloadFile's deadline; packages have none).
    long StartupFileDeadlineSeconds = 600;
    // Bytes a download leaves free in the file system of its file: a body whose
    // announced length would leave fewer fails before it starts, and one
    // without a length stops when it comes that close; its partial file goes.
    uint64_t FreeSpaceMargin = 32 * 1024 * 1024;
    long MaxRedirects = 10;
    std::string CaFile; // a PEM bundle to trust instead of the system's CA store; empty: the system's
};

class THttpClient;

// What one download may take.
struct TDownloadLimits {
    // The whole file within this many seconds (0: no deadline).
    long DeadlineSeconds = 0;
    // A larger body fails and its partial file goes (0: no bound).
    uint64_t MaxBytes = 0;
};

// The HTTP transfer of the updater: one client for every request, and the
// three progress events of a transfer. Texts and paths are CP1252.
class THttpTransfer final {
public:
    explicit THttpTransfer(THttpOptions options = {});
    ~THttpTransfer();
    THttpTransfer(const THttpTransfer&) = delete;
    THttpTransfer& operator=(const THttpTransfer&) = delete;

    void CreateHttpClient();
    // GET url into fileName; false with the Spanish explanation and the client's error text.
    // A reply in a content encoding (compressed) fails: none is asked for. A
    // body the limits or the free space refuse fails and leaves no partial file.
    bool DownloadFile(const std::string& url, const std::string& fileName, std::string& explanation,
                      std::string& errorText, const TDownloadLimits& limits = {});

    // The reply's body begins, with its announced length (0 when it announces none).
    std::function<void(int64_t expectedCount)> OnWorkBegin;
    // Bytes of the body received so far.
    std::function<void(int64_t countSoFar)> OnWork;
    // The body has ended, or the transfer failed after it began.
    std::function<void()> OnWorkEnd;
    // Each piece of the body as it is written to the file (to hash it on the way).
    std::function<void(const char* data, size_t size)> OnBody;

    // The Spanish explanation a failed download gives, for a failure found after it.
    static std::string FailureExplanation();

private:
    THttpOptions FOptions;
    std::unique_ptr<THttpClient> FHttp;
};
