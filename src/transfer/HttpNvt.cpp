// SPDX-License-Identifier: MIT
#include "HttpNvt.h"

#include "ByteRangesNvt.h"
#include "Cp1252.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "StagedFileNvt.h"
#include "StringsNvt.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace {

const char* const kConnectionExplanation =
    "No es posible actualizar los programas Norvanta.\r"
    "Se presentó un problema al tratar de hacer la conexión con el sitio Norvanta.\r"
    "Verifique que la conexión a Internet esté activa.";

// Large reads keep the system calls per gigabyte few; libcurl holds one such buffer.
constexpr long kReceiveBufferSize = 512 * 1024;
// The longest Range header a request carries; a longer list of ranges goes in
// several requests, well within what servers accept of one header.
constexpr size_t kMaxRangeHeader = 4096;

using TClock = std::chrono::steady_clock;

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct TSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A CP1252 URL as the bytes a request line may carry: UTF-8, with blanks,
// controls and non-ASCII bytes percent-encoded.
std::string UrlForRequest(const std::string& cp1252Url) {
    return PercentEncode(Cp1252ToUtf8(cp1252Url), [](unsigned char byte) { return byte > 0x20 && byte < 0x7F; });
}

bool IsSuccessStatus(long code) {
    return code >= 200 && code < 300;
}

// What a resumable download's note says.
struct TPartialNote {
    std::string Url;
    std::string Validator;
    uint64_t Size = 0;
};

// The note of an earlier download; nothing when there is none or it cannot be read.
std::optional<TPartialNote> ReadPartialNote(const std::string& noteName) {
    std::string error, text;
    TFileHandle file = OpenRegularFileRead(ToPath(noteName), TShareMode::ReadOnly, error);
    if (!file.IsOpen() || !ReadToEnd(file.Fd(), text, error, 64 * 1024)) {
        return std::nullopt;
    }
    TPartialNote note;
    std::string size;
    const size_t first = text.find('\n');
    const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos || text.back() != '\n') {
        return std::nullopt;
    }
    note.Url = text.substr(0, first);
    note.Validator = text.substr(first + 1, second - first - 1);
    if (!ParseDecimal(std::string_view(text).substr(second + 1, text.size() - second - 2), note.Size)) {
        return std::nullopt;
    }
    return note;
}

} // namespace

// The HTTP client over one libcurl easy handle, reused for every request so
// that connections to the update site are kept alive between files.
class THttpClient final {
public:
    explicit THttpClient(const THttpOptions& options);

    // What the headers of the reply being read say.
    struct TReply {
        long Status = 0;
        std::string StatusLine;
        std::string ContentEncoding;
        std::string ContentRange;
        std::string ContentType;
        std::string ETag;
        std::string LastModified;
        int64_t Length = -1; // announced; -1 when not
    };
    // One GET: the headers it sends besides the client's own, and what becomes of the reply.
    struct TExchange {
        std::vector<std::string> Headers;
        long DeadlineSeconds = 0; // 0: none; otherwise the whole exchange ends by Deadline
        TClock::time_point Deadline;
        // The success reply's headers are in: false with failure (or none) stops the transfer.
        std::function<bool(const TReply& reply, std::string& failure)> OnReply;
        // A piece of its body: false with failure stops the transfer.
        std::function<bool(const char* data, size_t size, std::string& failure)> OnData;
    };
    enum class TOutcome {
        Done,
        Failed,   // refused: before the body, by a callback or by the reply's status
        BrokeOff, // the body began and the transfer broke off (cut, reset, too slow, past the deadline)
    };

    // A blocking GET; unless Done, error tells why (empty when a callback stopped it without a reason).
    TOutcome Perform(const std::string& url, const TExchange& exchange, std::string& error);

    // Whether the file system of folder can take bytes more and keep the
    // margin; otherwise false with the figures.
    bool EnoughSpace(const std::filesystem::path& folder, const std::string& fileName, uint64_t bytes,
                     std::string& failure) const;

private:
    // What one request needs inside libcurl's callbacks.
    struct TRequest {
        THttpClient* Client = nullptr;
        const TExchange* Exchange = nullptr;
        bool Began = false; // the success reply was accepted: its body is coming
        bool Stopped = false;
        bool SawHttps = false;
        TReply Reply;
        std::string Failure; // set by a callback that stopped the transfer
    };

    static size_t WriteBody(char* data, size_t size, size_t count, void* user);
    static size_t HeaderLine(char* data, size_t size, size_t count, void* user);
    static bool AcceptReply(TRequest& request);
    static int BeforeRequest(void* user, char*, char*, int, int);

    THttpOptions FOptions;
    std::unique_ptr<CURL, TCurlDeleter> FCurl;
    char FErrorBuffer[CURL_ERROR_SIZE] = {};
};

namespace {

// A reply's validator, as TRemoteVersion keeps it: a weak ETag cannot go in If-Range.
std::string ValidatorOf(const THttpClient::TReply& reply) {
    if (!reply.ETag.empty() && !StartsWithTextAscii(reply.ETag, "W/")) {
        return reply.ETag;
    }
    return reply.LastModified;
}

// Whether the reply's Content-Length, when it has one, is the length of the part its Content-Range names.
bool LengthAgrees(const THttpClient::TReply& reply, uint64_t partLength) {
    return reply.Length < 0 || static_cast<uint64_t>(reply.Length) == partLength;
}

void SetDeadline(THttpClient::TExchange& exchange, long seconds, TClock::time_point start) {
    exchange.DeadlineSeconds = seconds;
    exchange.Deadline = start + std::chrono::seconds(seconds);
}

std::string UnaskedPart(const std::string& contentRange) {
    return "El servidor no envió la parte del archivo que se pidió (Content-Range: " + Utf8ToCp1252(contentRange) +
           ").";
}

const char* const kCutShort = "La respuesta del servidor terminó antes de tiempo.";

// Runs a transfer and turns its failure into the explanation and the error text.
TRangeResult Guarded(std::string& explanation, std::string& errorText,
                     const std::function<TRangeResult(std::string& error)>& transfer) {
    explanation.clear();
    errorText.clear();
    std::string error;
    TRangeResult result = TRangeResult::Failed;
    try {
        result = transfer(error);
    } catch (const std::exception& e) {
        error = e.what();
        result = TRangeResult::Failed;
    }
    if (result == TRangeResult::Failed) {
        explanation = Cp(kConnectionExplanation);
        errorText = error;
    }
    return result;
}

} // namespace

THttpClient::THttpClient(const THttpOptions& options) : FOptions(options) {
    InitCurlOnce();
    FCurl.reset(curl_easy_init());
    if (!FCurl) {
        throw ENvtError("No se pudo iniciar el cliente HTTP");
    }
    CURL* curl = FCurl.get();
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, FErrorBuffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // A proxy's own CONNECT reply is not the site's reply.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.MaxRedirects);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.ConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.LowSpeedLimitBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.LowSpeedTimeSeconds);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.CaFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.CaFile.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &THttpClient::WriteBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &THttpClient::HeaderLine);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &THttpClient::BeforeRequest);
}

THttpClient::TOutcome THttpClient::Perform(const std::string& url, const TExchange& exchange, std::string& error) {
    CURL* curl = FCurl.get();
    TRequest request;
    request.Client = this;
    request.Exchange = &exchange;
    const std::string requestUrl = UrlForRequest(url);
    std::unique_ptr<curl_slist, TSlistDeleter> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
    // Appending to a list keeps its head; a failed append leaves it as it was.
    bool listed = headers != nullptr;
    for (const std::string& header : exchange.Headers) {
        listed = listed && curl_slist_append(headers.get(), header.c_str()) != nullptr;
    }
    if (!listed) {
        throw ENvtError("No se pudo preparar la solicitud HTTP");
    }
    const std::string deadlineText =
        Cp("El archivo no llegó completo en ") + std::to_string(exchange.DeadlineSeconds) + " segundos.";
    long timeoutMs = 0;
    if (exchange.DeadlineSeconds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exchange.Deadline - TClock::now());
        if (left.count() <= 0) {
            error = deadlineText;
            return TOutcome::BrokeOff;
        }
        timeoutMs = static_cast<long>(left.count());
    }
    curl_easy_setopt(curl, CURLOPT_URL, requestUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &request);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &request);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    FErrorBuffer[0] = '\0';

    const CURLcode result = curl_easy_perform(curl);
    // The list goes with this call; the handle must not keep pointing at it.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    if (result != CURLE_OK) {
        if (request.Stopped) {
            error = request.Failure;
            return TOutcome::Failed;
        }
        if (result == CURLE_OPERATION_TIMEDOUT && request.Began) {
            // curl words both limits alike, in English; its clock starts a little before ours.
            error = exchange.DeadlineSeconds > 0 && TClock::now() + std::chrono::milliseconds(250) >= exchange.Deadline
                        ? deadlineText
                        : Cp("La transferencia se mantuvo por debajo de ") +
                              std::to_string(FOptions.LowSpeedLimitBytes) + Cp(" bytes por segundo durante ") +
                              std::to_string(FOptions.LowSpeedTimeSeconds) + " segundos.";
        } else if (result == CURLE_HTTP_RETURNED_ERROR && !request.Reply.StatusLine.empty()) {
            error = request.Reply.StatusLine;
            return TOutcome::Failed;
        } else {
            error = Utf8ToCp1252(FErrorBuffer[0] ? FErrorBuffer : curl_easy_strerror(result));
        }
        return request.Began ? TOutcome::BrokeOff : TOutcome::Failed;
    }
    // A final 3xx (no Location to follow) or 1xx is not the file that was asked for.
    if (!IsSuccessStatus(status)) {
        error = request.Reply.StatusLine.empty() ? "HTTP " + std::to_string(status) : request.Reply.StatusLine;
        return TOutcome::Failed;
    }
    return TOutcome::Done;
}

size_t THttpClient::WriteBody(char* data, size_t size, size_t count, void* user) {
    auto& request = *static_cast<TRequest*>(user);
    if (!request.Began) {
        return size * count; // not the reply asked for; its status fails the request
    }
    try {
        if (request.Exchange->OnData(data, size * count, request.Failure)) {
            return size * count;
        }
    } catch (const std::exception& e) {
        request.Failure = e.what();
    }
    request.Stopped = true;
    return 0;
}

size_t THttpClient::HeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& request = *static_cast<TRequest*>(user);
    const size_t bytes = size * count;
    if (request.Began) {
        return bytes; // trailers of a chunked body
    }
    if (bytes >= 5 && std::string_view(data, 5) == "HTTP/") {
        request.Reply = {};
        request.Reply.StatusLine = Utf8ToCp1252(TrimLineEnd(std::string_view(data, bytes)));
        return bytes;
    }
    const std::string line = TrimLineEnd(std::string_view(data, bytes));
    if (line.empty()) {
        return AcceptReply(request) ? bytes : 0;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return bytes;
    }
    const std::string name = line.substr(0, colon);
    std::string value = TrimBlanks(std::string_view(line).substr(colon + 1));
    TReply& reply = request.Reply;
    for (auto [header, field] :
         {std::pair{"content-encoding", &reply.ContentEncoding}, std::pair{"content-range", &reply.ContentRange},
          std::pair{"content-type", &reply.ContentType}, std::pair{"etag", &reply.ETag},
          std::pair{"last-modified", &reply.LastModified}}) {
        if (SameTextAscii(name, header)) {
            *field = std::move(value);
            break;
        }
    }
    return bytes;
}

// The end of one reply's headers; only the success reply's body is the file.
bool THttpClient::AcceptReply(TRequest& request) {
    CURL* curl = request.Client->FCurl.get();
    TReply& reply = request.Reply;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Status);
    if (!IsSuccessStatus(reply.Status)) {
        return true;
    }
    // None is asked for: a compressed body stored as the file would read as another file.
    if (!reply.ContentEncoding.empty() && !SameTextAscii(reply.ContentEncoding, "identity")) {
        request.Failure = Cp("El servidor envió el archivo con la codificación \"") +
                          Utf8ToCp1252(reply.ContentEncoding) + Cp("\", que no se pidió.");
        request.Stopped = true;
        return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    reply.Length = length;
    try {
        request.Began = request.Exchange->OnReply(reply, request.Failure);
    } catch (const std::exception& e) {
        request.Failure = e.what();
    }
    request.Stopped = !request.Began;
    return request.Began;
}

bool THttpClient::EnoughSpace(const std::filesystem::path& folder, const std::string& fileName, uint64_t bytes,
                              std::string& failure) const {
    const std::optional<uint64_t> free = FreeSpace(folder);
    if (FOptions.FreeSpaceMargin == 0 || !free || *free >= bytes + FOptions.FreeSpaceMargin) {
        return true; // a check that cannot be made is skipped, never guessed
    }
    failure = "No hay espacio suficiente en \"" + FromPath(folder) + "\" para \"" + fileName +
              "\": " + (bytes > 0 ? "se necesitan " + std::to_string(bytes) + " bytes, " : "") + "quedan " +
              std::to_string(*free) + Cp(" bytes libres y se dejan al menos ") +
              std::to_string(FOptions.FreeSpaceMargin) + ".";
    return false;
}

int THttpClient::BeforeRequest(void* user, char*, char*, int, int) {
    auto& request = *static_cast<TRequest*>(user);
    const char* scheme = nullptr;
    curl_easy_getinfo(request.Client->FCurl.get(), CURLINFO_SCHEME, &scheme);
    const bool https = scheme && SameTextAscii(scheme, "https");
    if (https) {
        request.SawHttps = true;
    } else if (request.SawHttps) {
        char* url = nullptr;
        curl_easy_getinfo(request.Client->FCurl.get(), CURLINFO_EFFECTIVE_URL, &url);
        request.Failure =
            Cp("Se rechazó la redirección de una conexión segura a una sin cifrar: ") + Utf8ToCp1252(url ? url : "");
        request.Stopped = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

THttpTransfer::THttpTransfer(THttpOptions options) : FOptions(std::move(options)) {}

THttpTransfer::~THttpTransfer() = default;

void THttpTransfer::CreateHttpClient() {
    FHttp = std::make_unique<THttpClient>(FOptions);
}

THttpClient& THttpTransfer::Client() {
    if (!FHttp) {
        CreateHttpClient();
    }
    return *FHttp;
}

std::string THttpTransfer::FailureExplanation() {
    return Cp(kConnectionExplanation);
}

std::string THttpTransfer::PartialNoteName(const std::string& fileName) {
    return fileName + ".parcial";
}

bool THttpTransfer::DownloadFile(const std::string& url, const std::string& fileName, std::string& explanation,
                                 std::string& errorText, const TDownloadLimits& limits) {
    return Guarded(explanation, errorText, [&](std::string& error) {
               return Download(url, fileName, limits, error) ? TRangeResult::Ranges : TRangeResult::Failed;
           }) != TRangeResult::Failed;
}

bool THttpTransfer::Download(const std::string& url, const std::string& fileName, const TDownloadLimits& limits,
                             std::string& error) {
    FReceived = 0;
    const std::filesystem::path path = ToPath(fileName);
    const std::string noteName = PartialNoteName(fileName);
    TFileHandle file;
    uint64_t have = 0; // bytes an earlier download of the same version left in the file
    TPartialNote note;
    if (limits.Resume) {
        const std::optional<TPartialNote> earlier = ReadPartialNote(noteName);
        if (earlier && earlier->Url == url && !earlier->Validator.empty()) {
            // A file that cannot be continued is started over below, where
            // CreateFileWrite says what is wrong with it if anything is.
            std::string ignored;
            file = OpenFileContinue(path, ignored);
            const uint64_t size = file.IsOpen() ? FileStatusOf(file.Fd()).Size : 0;
            if (size > 0 && size < earlier->Size) {
                have = size;
                note = *earlier;
            } else {
                file = TFileHandle();
            }
        }
    }
    if (!file.IsOpen()) {
        file = CreateFileWrite(path, error);
        if (!file.IsOpen()) {
            return false;
        }
    }

    THttpClient& http = Client();
    const std::filesystem::path folder = path.parent_path();
    uint64_t written = have; // the file's size
    uint64_t total = 0;      // the whole file's, when announced
    std::string validator;   // of the version being written
    bool began = false;
    bool announced = false;
    bool limitReached = false;
    uint64_t nextSpaceCheck = 0; // without an announced length, the free space is checked as it comes
    THttpClient::TExchange exchange;
    SetDeadline(exchange, limits.DeadlineSeconds, TClock::now());
    if (have > 0) {
        exchange.Headers = {"Range: bytes=" + std::to_string(have) + "-", "If-Range: " + note.Validator};
    }
    exchange.OnReply = [&](const THttpClient::TReply& reply, std::string& failure) {
        validator = ValidatorOf(reply);
        if (have > 0 && reply.Status == 206) {
            const std::optional<TContentRange> range = ParseContentRange(reply.ContentRange);
            if (!range || range->First != have || range->Last + 1 != note.Size || range->Total != note.Size ||
                !LengthAgrees(reply, note.Size - have) || (!validator.empty() && validator != note.Validator)) {
                failure = UnaskedPart(reply.ContentRange);
                return false;
            }
            validator = note.Validator;
        } else if (have > 0) {
            // The whole file came instead: it changed, or the server sends no parts.
            std::string reason;
            if (!TruncateFile(file.Fd(), 0, reason)) {
                failure = "No se puede escribir el archivo \"" + fileName + "\": " + reason;
                return false;
            }
            have = written = 0;
        }
        announced = reply.Length >= 0;
        total = announced ? have + static_cast<uint64_t>(reply.Length) : 0;
        // What is already in the file takes no more room.
        if (announced && !http.EnoughSpace(folder, fileName, static_cast<uint64_t>(reply.Length), failure)) {
            limitReached = true;
            return false;
        }
        began = true;
        if (OnWorkBegin) {
            OnWorkBegin(static_cast<int64_t>(total));
        }
        if (have > 0) {
            // Whoever reads OnBody (the package's hash) sees the whole file in
            // order: the bytes the earlier download left come first, read back
            // from the file, which is local and cheap beside the network.
            std::string piece(std::min<uint64_t>(have, kReceiveBufferSize), '\0');
            for (uint64_t offset = 0; offset < have; offset += piece.size()) {
                const size_t size = static_cast<size_t>(std::min<uint64_t>(have - offset, piece.size()));
                if (ReadAt(file.Fd(), offset, size, piece.data()) != size) {
                    failure = "No se puede leer el archivo \"" + fileName + "\": " + SystemErrorText(errno);
                    return false;
                }
                if (OnBody) {
                    OnBody(piece.data(), size);
                }
            }
            if (OnWork) {
                OnWork(static_cast<int64_t>(have));
            }
        }
        return true;
    };
    exchange.OnData = [&](const char* data, size_t size, std::string& failure) {
        written += size;
        FReceived += size;
        if (limits.MaxBytes > 0 && written > limits.MaxBytes) {
            failure = "El archivo \"" + fileName + Cp("\" es mayor que el máximo de ") +
                      std::to_string(limits.MaxBytes) + " bytes.";
            limitReached = true;
            return false;
        }
        if (!announced && written >= nextSpaceCheck) {
            nextSpaceCheck = written + 1024 * 1024;
            if (!http.EnoughSpace(folder, fileName, 0, failure)) {
                limitReached = true;
                return false;
            }
        }
        std::string reason;
        if (!WriteAll(file.Fd(), data, size, &reason)) {
            failure = "No se puede escribir el archivo \"" + fileName + "\": " + reason;
            return false;
        }
        if (OnBody) {
            OnBody(data, size);
        }
        if (OnWork) {
            OnWork(static_cast<int64_t>(written));
        }
        return true;
    };

    const THttpClient::TOutcome outcome = http.Perform(url, exchange, error);
    if (began && OnWorkEnd) {
        OnWorkEnd();
    }
    if (outcome == THttpClient::TOutcome::Done) {
        std::string reason;
        if (!file.Close(&reason)) {
            error = "No se puede escribir el archivo \"" + fileName + "\": " + reason;
            return false;
        }
        // A note that cannot go names a size the whole file has reached, and
        // such a note is never gone on with.
        DeleteFileNvt(ToPath(noteName));
        return true;
    }
    if (limitReached) {
        // A body cut off by a limit or by the free space is no use, and would keep the disk full.
        file.Close();
        DeleteFileNvt(path);
    }
    if (limits.Resume) {
        // Only what is known to be one version, of a known size, is gone on with.
        if (outcome == THttpClient::TOutcome::BrokeOff && !limitReached && !validator.empty() && total > 0 &&
            written > 0 && written < total && url.find_first_of("\r\n") == std::string::npos) {
            std::string reason;
            if (!ReplaceFileSafely(ToPath(noteName), url + "\n" + validator + "\n" + std::to_string(total) + "\n",
                                   reason)) {
                error += Cp(" (la descarga no podrá continuarse: ") + reason + ")";
            }
        } else {
            DeleteFileNvt(ToPath(noteName));
        }
    }
    return false;
}

TRangeResult THttpTransfer::FetchTail(const std::string& url, uint64_t count, std::string& tail,
                                      TRemoteVersion& version, std::string& explanation, std::string& errorText,
                                      long deadlineSeconds) {
    return Guarded(explanation, errorText, [&](std::string& error) {
        tail.clear();
        version = {};
        if (count == 0) {
            error = "Se pidieron 0 bytes del final de \"" + url + "\".";
            return TRangeResult::Failed;
        }
        bool whole = false;
        bool began = false;
        uint64_t expected = 0;
        THttpClient::TExchange exchange;
        SetDeadline(exchange, deadlineSeconds, TClock::now());
        exchange.Headers = {"Range: bytes=-" + std::to_string(count)};
        exchange.OnReply = [&](const THttpClient::TReply& reply, std::string& failure) {
            version.Validator = ValidatorOf(reply);
            if (reply.Status == 200) {
                version.Size = reply.Length >= 0 ? static_cast<uint64_t>(reply.Length) : 0;
                whole = true;
                return false;
            }
            const std::optional<TContentRange> range = ParseContentRange(reply.ContentRange);
            if (reply.Status != 206 || !range || range->Last + 1 != range->Total ||
                range->Total - range->First != std::min(count, range->Total) ||
                !LengthAgrees(reply, range->Last - range->First + 1)) {
                failure = reply.Status != 206 ? reply.StatusLine : UnaskedPart(reply.ContentRange);
                return false;
            }
            version.Size = range->Total;
            expected = range->Last - range->First + 1;
            began = true;
            if (OnWorkBegin) {
                OnWorkBegin(static_cast<int64_t>(expected));
            }
            return true;
        };
        exchange.OnData = [&](const char* data, size_t size, std::string& failure) {
            if (size > expected - tail.size()) {
                failure = Cp(kCutShort);
                return false;
            }
            tail.append(data, size);
            if (OnWork) {
                OnWork(static_cast<int64_t>(tail.size()));
            }
            return true;
        };
        const THttpClient::TOutcome outcome = Client().Perform(url, exchange, error);
        if (began && OnWorkEnd) {
            OnWorkEnd();
        }
        if (whole) {
            return TRangeResult::Whole;
        }
        if (outcome != THttpClient::TOutcome::Done) {
            return TRangeResult::Failed;
        }
        if (tail.size() != expected) {
            error = Cp(kCutShort);
            return TRangeResult::Failed;
        }
        return TRangeResult::Ranges;
    });
}

TRangeResult THttpTransfer::FetchRanges(const std::string& url, const std::vector<TByteRange>& ranges,
                                        const TRemoteVersion& version, const TRangeSink& sink, std::string& explanation,
                                        std::string& errorText, long deadlineSeconds) {
    return Guarded(explanation, errorText, [&](std::string& error) {
        uint64_t requested = 0;
        for (size_t i = 0; i < ranges.size(); ++i) {
            if (ranges[i].First > ranges[i].Last || ranges[i].Last >= version.Size ||
                (i > 0 && ranges[i].First <= ranges[i - 1].Last)) {
                error = Cp("Las partes pedidas de \"") + url + Cp("\" no están en orden o salen del archivo.");
                return TRangeResult::Failed;
            }
            requested += ranges[i].Last - ranges[i].First + 1;
        }
        if (version.Validator.empty()) {
            return TRangeResult::Whole; // nothing would tell two versions apart
        }
        if (ranges.empty()) {
            return TRangeResult::Ranges;
        }
        THttpClient& http = Client();
        const TClock::time_point start = TClock::now();
        std::deque<TByteRange> pending(ranges.begin(), ranges.end());
        uint64_t delivered = 0;
        // Once the server answers several ranges with fewer, one is asked for at a time.
        bool oneByOne = false;
        TRangeResult result = TRangeResult::Ranges;
        if (OnWorkBegin) {
            OnWorkBegin(static_cast<int64_t>(requested));
        }
        const auto progress = [&] {
            if (OnWork) {
                OnWork(static_cast<int64_t>(delivered));
            }
        };
        // OnWorkEnd follows OnWorkBegin also when a request throws.
        struct TWorkEnd {
            const std::function<void()>& End;
            ~TWorkEnd() {
                if (End) {
                    End();
                }
            }
        } workEnd{OnWorkEnd};
        while (!pending.empty() && result == TRangeResult::Ranges) {
            std::vector<TByteRange> asked;
            std::string header = "Range: bytes=";
            while (!pending.empty()) {
                const std::string rangeText =
                    std::to_string(pending.front().First) + "-" + std::to_string(pending.front().Last);
                if (!asked.empty() && (oneByOne || header.size() + 1 + rangeText.size() > kMaxRangeHeader)) {
                    break;
                }
                header += (asked.empty() ? "" : ",") + rangeText;
                asked.push_back(pending.front());
                pending.pop_front();
            }
            TRangeBatch batch(asked);
            bool whole = false;
            const auto beginPart = [&](const std::string& contentRange, uint64_t& length, std::string& failure) {
                const std::optional<TContentRange> range = ParseContentRange(contentRange);
                if (range && range->Total != version.Size) {
                    whole = true; // another version of the file
                    return false;
                }
                if (!range || !batch.BeginPart(range->First, range->Last)) {
                    failure = UnaskedPart(contentRange);
                    return false;
                }
                length = range->Last - range->First + 1;
                return true;
            };
            std::optional<TMultipartReader> multipart;
            THttpClient::TExchange exchange;
            SetDeadline(exchange, deadlineSeconds, start);
            exchange.Headers = {header, "If-Range: " + version.Validator};
            exchange.OnReply = [&](const THttpClient::TReply& reply, std::string& failure) {
                const std::string validator = ValidatorOf(reply);
                if (reply.Status == 200 || (!validator.empty() && validator != version.Validator)) {
                    whole = true;
                    return false;
                }
                if (reply.Status != 206) {
                    failure = reply.StatusLine;
                    return false;
                }
                const std::string boundary = BoundaryOf(reply.ContentType);
                if (!boundary.empty()) {
                    multipart.emplace(boundary, beginPart, [&](const char* data, size_t size) {
                        batch.Take(data, size, sink, delivered);
                        progress();
                    });
                    return true;
                }
                uint64_t length = 0;
                if (!beginPart(reply.ContentRange, length, failure)) {
                    return false;
                }
                if (!LengthAgrees(reply, length)) {
                    failure = UnaskedPart(reply.ContentRange);
                    return false;
                }
                return true;
            };
            exchange.OnData = [&](const char* data, size_t size, std::string& failure) {
                if (multipart) {
                    return multipart->Feed(data, size, failure);
                }
                if (size > batch.PartLeft()) {
                    failure = UnaskedPart("");
                    return false;
                }
                batch.Take(data, size, sink, delivered);
                progress();
                return true;
            };
            const THttpClient::TOutcome outcome = http.Perform(url, exchange, error);
            if (whole) {
                result = TRangeResult::Whole;
            } else if (outcome != THttpClient::TOutcome::Done) {
                result = TRangeResult::Failed;
            } else if (multipart ? !multipart->Finished() : batch.PartLeft() > 0) {
                error = Cp(kCutShort);
                result = TRangeResult::Failed;
            } else if (!batch.Progressed()) {
                error = Cp("El servidor no envió ninguna de las partes pedidas de \"") + url + "\".";
                result = TRangeResult::Failed;
            } else if (const std::vector<TByteRange> missing = batch.Missing(); !missing.empty()) {
                oneByOne = oneByOne || asked.size() > 1;
                pending.insert(pending.begin(), missing.begin(), missing.end());
            }
        }
        return result;
    });
}
