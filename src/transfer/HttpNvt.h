// SPDX-License-Identifier: MIT
#pragma once

#include "ByteRangesNvt.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    // A download that breaks off (the connection cut or reset, too slow, past
    // the deadline) keeps its partial file and notes beside it, in the file's
    // name followed by ".parcial", where it came from; the next download of
    // the same URL into the same file goes on from there while the remote file
    // is the same version. A refusal (a limit, the free space, an HTTP error)
    // keeps nothing to go on with.
    bool Resume = false;
};

// What identifies one version of a remote file: its strong ETag when it has
// one, otherwise its Last-Modified date; empty when it has neither, and then
// no part of it can be asked for without the risk of mixing two versions.
struct TRemoteVersion {
    uint64_t Size = 0;
    std::string Validator;
};

enum class TRangeResult {
    Ranges, // the bytes asked for arrived
    Whole,  // the server sends only the whole file, or the file is no longer that version
    Failed, // with the explanation and the error text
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

    // The last count bytes of url into tail, and the version they belong to
    // (Whole when the server does not send parts of files: version then holds
    // what the full reply announced). The limits of DownloadFile apply, with
    // deadlineSeconds for the whole call (0: none).
    TRangeResult FetchTail(const std::string& url, uint64_t count, std::string& tail, TRemoteVersion& version,
                           std::string& explanation, std::string& errorText, long deadlineSeconds = 0);
    // The given ranges of url (sorted, not overlapping, within version.Size)
    // into sink, in as few requests as the server allows, each one asking for
    // them only while the file is still version. Whole, before any byte of
    // that reply reaches the sink, when the server sends the whole file
    // instead or the file has changed; bytes of earlier replies may have gone
    // to the sink by then. Whole without a request when the version has no
    // validator. The progress events count the bytes asked for. A sink that
    // throws stops the transfer: Failed with its message.
    TRangeResult FetchRanges(const std::string& url, const std::vector<TByteRange>& ranges,
                             const TRemoteVersion& version, const TRangeSink& sink, std::string& explanation,
                             std::string& errorText, long deadlineSeconds = 0);

    // The reply's body begins, with its announced length (0 when it announces none).
    std::function<void(int64_t expectedCount)> OnWorkBegin;
    // Bytes of the body received so far.
    std::function<void(int64_t countSoFar)> OnWork;
    // The body has ended, or the transfer failed after it began.
    std::function<void()> OnWorkEnd;
    // Each piece of the body as it is written to the file (to hash it on the
    // way); a resumed download gives the bytes already in the file first, so
    // this always sees the whole file from its first byte.
    std::function<void(const char* data, size_t size)> OnBody;

    // The Spanish explanation a failed download gives, for a failure found after it.
    static std::string FailureExplanation();

    // The note a resumable download leaves beside its partial file.
    static std::string PartialNoteName(const std::string& fileName);
    // The bytes of the body the last DownloadFile received (what a resumed
    // download already had is not counted).
    uint64_t LastReceived() const { return FReceived; }

private:
    bool Download(const std::string& url, const std::string& fileName, const TDownloadLimits& limits,
                  std::string& error);
    THttpClient& Client();

    THttpOptions FOptions;
    std::unique_ptr<THttpClient> FHttp;
    uint64_t FReceived = 0;
};
