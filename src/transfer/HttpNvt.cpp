// SPDX-License-Identifier: MIT
#include "HttpNvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "StagedFileNvt.h"
#include "StringsNvt.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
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

std::string TrimLineEnd(const char* data, size_t size) {
    while (size > 0 && (data[size - 1] == '\r' || data[size - 1] == '\n')) {
        --size;
    }
    return std::string(data, size);
}

bool IsSuccessStatus(long code) {
    return code >= 200 && code < 300;
}

} // namespace

// The HTTP client over one libcurl easy handle, reused for every request so
// that connections to the update site are kept alive between files.
class THttpClient final {
public:
    explicit THttpClient(const THttpOptions& options);

    // Blocking GET of url with the body written to fd (the file fileName); false with the reason.
    // removePartial is set when the failure was a limit: what came is no use to anyone.
    bool Get(const std::string& url, int fd, const std::string& fileName, const TDownloadLimits& limits,
             std::string& error, bool& removePartial);

    std::function<void(int64_t)> OnWorkBegin;
    std::function<void(int64_t)> OnWork;
    std::function<void()> OnWorkEnd;
    std::function<void(const char*, size_t)> OnBody;

private:
    // What one request needs inside libcurl's callbacks.
    struct TRequest {
        THttpClient* Client = nullptr;
        int Fd = -1;
        std::string FileName;
        bool Began = false;
        bool SawHttps = false;
        curl_off_t LastCount = -1;
        std::string StatusLine;
        std::string ContentEncoding; // of the reply whose headers are being read
        std::string Failure;         // set by a callback that stopped the transfer
        bool LimitReached = false;   // the failure was a limit or the free space
        TDownloadLimits Limits;
        std::filesystem::path Folder; // of the file, for the free space
        uint64_t Written = 0;
        uint64_t NextSpaceCheck = 0; // without an announced length, the free space is checked as it comes
        bool Announced = false;
    };

    static size_t WriteBody(char* data, size_t size, size_t count, void* user);
    // Whether the file system of the file can take bytes more and keep the
    // margin; otherwise the request fails with the figures.
    bool EnoughSpace(TRequest& request, uint64_t bytes) const;
    static size_t HeaderLine(char* data, size_t size, size_t count, void* user);
    static int Progress(void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t);
    static int BeforeRequest(void* user, char*, char*, int, int);

    THttpOptions FOptions;
    std::unique_ptr<CURL, TCurlDeleter> FCurl;
    std::unique_ptr<curl_slist, TSlistDeleter> FHeaders;
    char FErrorBuffer[CURL_ERROR_SIZE] = {};
};

THttpClient::THttpClient(const THttpOptions& options) : FOptions(options) {
    InitCurlOnce();
    FCurl.reset(curl_easy_init());
    if (!FCurl) {
        throw ENvtError("No se pudo iniciar el cliente HTTP");
    }
    FHeaders.reset(curl_slist_append(nullptr, "Cache-Control: no-cache"));
    if (!FHeaders) {
        throw ENvtError("No se pudo iniciar el cliente HTTP");
    }
    CURL* curl = FCurl.get();
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, FHeaders.get());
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
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &THttpClient::Progress);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &THttpClient::BeforeRequest);
}

bool THttpClient::Get(const std::string& url, int fd, const std::string& fileName, const TDownloadLimits& limits,
                      std::string& error, bool& removePartial) {
    const long deadlineSeconds = limits.DeadlineSeconds;
    CURL* curl = FCurl.get();
    TRequest request;
    request.Client = this;
    request.Fd = fd;
    request.FileName = fileName;
    request.Limits = limits;
    request.Folder = ToPath(fileName).parent_path();
    const std::string requestUrl = UrlForRequest(url);
    curl_easy_setopt(curl, CURLOPT_URL, requestUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &request);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &request);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, deadlineSeconds);
    FErrorBuffer[0] = '\0';

    const auto start = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(curl);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (request.Began && OnWorkEnd) {
        OnWorkEnd();
    }

    removePartial = request.LimitReached;
    if (result != CURLE_OK) {
        if (!request.Failure.empty()) {
            error = request.Failure;
        } else if (result == CURLE_OPERATION_TIMEDOUT && request.Began) {
            // curl words both limits alike, in English; its clock starts a little before ours.
            error =
                deadlineSeconds > 0 && elapsed + std::chrono::milliseconds(250) >= std::chrono::seconds(deadlineSeconds)
                    ? Cp("El archivo no llegó completo en ") + std::to_string(deadlineSeconds) + " segundos."
                    : Cp("La transferencia se mantuvo por debajo de ") + std::to_string(FOptions.LowSpeedLimitBytes) +
                          Cp(" bytes por segundo durante ") + std::to_string(FOptions.LowSpeedTimeSeconds) +
                          " segundos.";
        } else if (result == CURLE_HTTP_RETURNED_ERROR && !request.StatusLine.empty()) {
            error = request.StatusLine;
        } else {
            error = Utf8ToCp1252(FErrorBuffer[0] ? FErrorBuffer : curl_easy_strerror(result));
        }
        return false;
    }
    // A final 3xx (no Location to follow) or 1xx is not the file that was asked for.
    if (!IsSuccessStatus(status)) {
        error = request.StatusLine.empty() ? "HTTP " + std::to_string(status) : request.StatusLine;
        return false;
    }
    return true;
}

size_t THttpClient::WriteBody(char* data, size_t size, size_t count, void* user) {
    auto& request = *static_cast<TRequest*>(user);
    request.Written += size * count;
    if (request.Limits.MaxBytes > 0 && request.Written > request.Limits.MaxBytes) {
        request.Failure = "El archivo \"" + request.FileName + Cp("\" es mayor que el máximo de ") +
                          std::to_string(request.Limits.MaxBytes) + " bytes.";
        request.LimitReached = true;
        return 0;
    }
    if (!request.Announced && request.Written >= request.NextSpaceCheck) {
        request.NextSpaceCheck = request.Written + 1024 * 1024;
        if (!request.Client->EnoughSpace(request, 0)) {
            return 0;
        }
    }
    std::string reason;
    if (!WriteAll(request.Fd, data, size * count, &reason)) {
        request.Failure = "No se puede escribir el archivo \"" + request.FileName + "\": " + reason;
        return 0;
    }
    if (request.Client->OnBody) {
        request.Client->OnBody(data, size * count);
    }
    return size * count;
}

size_t THttpClient::HeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& request = *static_cast<TRequest*>(user);
    const size_t bytes = size * count;
    if (request.Began) {
        return bytes; // trailers of a chunked body
    }
    if (bytes >= 5 && std::string_view(data, 5) == "HTTP/") {
        request.StatusLine = Utf8ToCp1252(TrimLineEnd(data, bytes));
        request.ContentEncoding.clear();
        return bytes;
    }
    const std::string line = TrimLineEnd(data, bytes);
    const std::string encodingHeader = "content-encoding:";
    if (SameTextAscii(line.substr(0, encodingHeader.size()), encodingHeader)) {
        request.ContentEncoding = TrimBlanks(line.substr(encodingHeader.size()));
        return bytes;
    }
    if (line.empty()) {
        // End of one reply's headers; only the success reply's body is the file.
        CURL* curl = request.Client->FCurl.get();
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (IsSuccessStatus(status)) {
            // None is asked for: a compressed body stored as the file would read as another file.
            if (!request.ContentEncoding.empty() && !SameTextAscii(request.ContentEncoding, "identity")) {
                request.Failure = Cp("El servidor envió el archivo con la codificación \"") +
                                  Utf8ToCp1252(request.ContentEncoding) + Cp("\", que no se pidió.");
                return 0;
            }
            curl_off_t length = -1;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            request.Announced = length >= 0;
            if (request.Announced && !request.Client->EnoughSpace(request, static_cast<uint64_t>(length))) {
                return 0;
            }
            request.Began = true;
            try {
                if (request.Client->OnWorkBegin) {
                    request.Client->OnWorkBegin(length > 0 ? static_cast<int64_t>(length) : 0);
                }
            } catch (const std::exception& e) {
                request.Failure = e.what();
                return 0;
            }
        }
    }
    return bytes;
}

bool THttpClient::EnoughSpace(TRequest& request, uint64_t bytes) const {
    const std::optional<uint64_t> free = FreeSpace(request.Folder);
    if (FOptions.FreeSpaceMargin == 0 || !free || *free >= bytes + FOptions.FreeSpaceMargin) {
        return true; // a check that cannot be made is skipped, never guessed
    }
    request.Failure = "No hay espacio suficiente en \"" + FromPath(request.Folder) + "\" para \"" + request.FileName +
                      "\": " + (bytes > 0 ? "se necesitan " + std::to_string(bytes) + " bytes, " : "") + "quedan " +
                      std::to_string(*free) + Cp(" bytes libres y se dejan al menos ") +
                      std::to_string(FOptions.FreeSpaceMargin) + ".";
    request.LimitReached = true;
    return false;
}

int THttpClient::Progress(void* user, curl_off_t, curl_off_t downloadNow, curl_off_t, curl_off_t) {
    auto& request = *static_cast<TRequest*>(user);
    if (!request.Began || downloadNow == request.LastCount) {
        return 0;
    }
    request.LastCount = downloadNow;
    try {
        if (request.Client->OnWork) {
            request.Client->OnWork(static_cast<int64_t>(downloadNow));
        }
    } catch (const std::exception& e) {
        request.Failure = e.what();
        return 1;
    }
    return 0;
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
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

THttpTransfer::THttpTransfer(THttpOptions options) : FOptions(std::move(options)) {}

THttpTransfer::~THttpTransfer() = default;

void THttpTransfer::CreateHttpClient() {
    FHttp = std::make_unique<THttpClient>(FOptions);
    FHttp->OnWorkBegin = [this](int64_t expected) {
        if (OnWorkBegin) {
            OnWorkBegin(expected);
        }
    };
    FHttp->OnWork = [this](int64_t soFar) {
        if (OnWork) {
            OnWork(soFar);
        }
    };
    FHttp->OnBody = [this](const char* data, size_t size) {
        if (OnBody) {
            OnBody(data, size);
        }
    };
    FHttp->OnWorkEnd = [this] {
        if (OnWorkEnd) {
            OnWorkEnd();
        }
    };
}

std::string THttpTransfer::FailureExplanation() {
    return Cp(kConnectionExplanation);
}

bool THttpTransfer::DownloadFile(const std::string& url, const std::string& fileName, std::string& explanation,
                                 std::string& errorText, const TDownloadLimits& limits) {
    explanation.clear();
    errorText.clear();
    bool result = false;
    std::string error;
    try {
        TFileHandle file = CreateFileWrite(ToPath(fileName), error);
        if (file.IsOpen()) {
            if (!FHttp) {
                CreateHttpClient();
            }
            bool removePartial = false;
            if (FHttp->Get(url, file.Fd(), fileName, limits, error, removePartial)) {
                std::string reason;
                result = file.Close(&reason);
                if (!result) {
                    error = "No se puede escribir el archivo \"" + fileName + "\": " + reason;
                }
            } else if (removePartial) {
                // A body cut off by a limit or by the free space is no use, and would keep the disk full.
                file.Close();
                DeleteFileNvt(ToPath(fileName));
            }
        }
    } catch (const std::exception& e) {
        error = e.what();
        result = false;
    }
    if (!result) {
        explanation = Cp(kConnectionExplanation);
        errorText = error;
    }
    return result;
}
