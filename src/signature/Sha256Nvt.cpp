// SPDX-License-Identifier: MIT
#include "Sha256Nvt.h"

#include "Cp1252.h"
#include "ErrorNvt.h"
#include "PlatformNvt.h"
#include "StringsNvt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

struct TSha256::TContext {
    // EVP_MD_CTX_new may answer nullptr; the TSha256 constructor checks it before any digest call
    // uses the context.
    EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
    ~TContext() { EVP_MD_CTX_free(Ctx); }
    TContext() = default;
    TContext(const TContext&) = delete;
    TContext& operator=(const TContext&) = delete;
};

namespace {

// libcrypto fails here only when it is out of memory or broken; either ends the operation.
void Require(int ok, const char* what) {
    // Each libcrypto call used here reports success as exactly 1, so 0 or any other value throws.
    if (ok != 1) {
        throw ENvtError(std::string("SHA-256: ") + what + " ha fallado en libcrypto");
    }
}

} // namespace

TSha256::TSha256() : FContext(std::make_unique<TContext>()) {
    Require(FContext->Ctx != nullptr ? 1 : 0, "EVP_MD_CTX_new");
    Require(EVP_DigestInit_ex(FContext->Ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

TSha256::~TSha256() = default;

void TSha256::Update(const void* data, size_t size) {
    Require(EVP_DigestUpdate(FContext->Ctx, data, size), "EVP_DigestUpdate");
}

TSha256Digest TSha256::Final() {
    TSha256Digest digest{};
    unsigned length = 0;
    Require(EVP_DigestFinal_ex(FContext->Ctx, digest.data(), &length), "EVP_DigestFinal_ex");
    // The digest must be exactly 32 bytes, the size of TSha256Digest.
    Require(length == digest.size() ? 1 : 0, "EVP_DigestFinal_ex");
    // Re-initialising after the final step is what makes the hasher start again from nothing, so
    // one TSha256 can hash several texts in turn.
    Require(EVP_DigestInit_ex(FContext->Ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
    return digest;
}

TSha256Digest TSha256::Of(std::string_view bytes) {
    TSha256 hasher;
    hasher.Update(bytes);
    return hasher.Final();
}

std::string DigestToHex(const TSha256Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const uint8_t byte : digest) {
        // High nibble first, then low: the byte 0xA7 gives "a7".
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

bool DigestFromHex(std::string_view hex, TSha256Digest& digest) {
    // Only exactly 64 characters are accepted.
    if (hex.size() != digest.size() * 2) {
        return false;
    }
    for (size_t i = 0; i < digest.size(); ++i) {
        const int high = HexDigitValue(hex[2 * i]);
        const int low = HexDigitValue(hex[2 * i + 1]);
        // A bad digit answers false after the earlier bytes of digest were already overwritten, so
        // the caller must not use digest then.
        if (high < 0 || low < 0) {
            return false;
        }
        digest[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

TFileDigest DigestOfFile(const std::filesystem::path& path) {
    std::string error;
    const TFileHandle file = OpenFileRead(path, TShareMode::ReadOnly, error);
    if (!file.IsOpen()) {
        throw ENvtError(error);
    }
    TSha256 hasher;
    TFileDigest result;
    // The size is summed from the bytes actually read rather than taken from the file's status, so
    // it always matches what was hashed.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const int64_t got = ReadSome(file.Fd(), buffer.data(), buffer.size(), error);
        if (got < 0) {
            throw ENvtError("No se puede leer el archivo " + Quoted(FromPath(path)) + ": " + error);
        }
        // A negative count is a read error; zero is the end of the file.
        if (got == 0) {
            break;
        }
        hasher.Update(buffer.data(), static_cast<size_t>(got));
        result.Size += static_cast<uint64_t>(got);
    }
    result.Sha256 = hasher.Final();
    return result;
}

bool FileHasDigest(const std::filesystem::path& path, uint64_t size, const TSha256Digest& sha256) {
    const TFileStatus status = FileStatusOf(path, false);
    // The size from the file's status rejects a missing, non-regular or wrong-sized file without
    // reading it; the digest below compares the size again because the file may change between the
    // two steps.
    if (!status.IsRegular || status.Size != size) {
        return false;
    }
    try {
        const TFileDigest digest = DigestOfFile(path);
        return digest.Size == size && digest.Sha256 == sha256;
    } catch (const ENvtError&) {
        return false;
    }
}

// Blocks of 1 MiB, four of them: the copy is cheap beside the hash, and the
// hashing thread is never more than a few blocks behind.
struct TBackgroundSha256::TState {
    static constexpr size_t kBlockSize = 1024 * 1024;
    static constexpr size_t kBlocks = 4;

    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::string> Free; // blocks to fill
    std::deque<std::string> Full;  // blocks to hash, in order
    std::string Filling;           // the block being filled
    bool Closing = false;
    std::exception_ptr Failure; // what the hashing thread met
    TSha256 Hash;
    std::thread Worker;

    TState() {
        // Starts at 1 because Filling is one of the kBlocks blocks, so three go to Free.
        for (size_t k = 1; k < kBlocks; ++k) {
            Free.emplace_back().reserve(kBlockSize);
        }
        Filling.reserve(kBlockSize);
        // The thread starts last, once the blocks it will use are ready.
        Worker = std::thread([this] { Run(); });
    }
    ~TState() {
        Close();
        if (Worker.joinable()) {
            Worker.join();
        }
    }
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;

    void Close() {
        std::lock_guard<std::mutex> lock(Mutex);
        // Closing only stops Run once Full is empty, so blocks already handed are still hashed.
        Closing = true;
        Changed.notify_all();
    }

    // The block being filled goes to the hashing thread; another takes its place.
    void Hand() {
        std::unique_lock<std::mutex> lock(Mutex);
        Full.push_back(std::move(Filling));
        Changed.notify_all();
        // Back-pressure: with no free block, Add waits here until the worker returns one, so no
        // more than kBlocks blocks ever exist; a failure wakes the wait as well.
        Changed.wait(lock, [this] { return !Free.empty() || Failure; });
        if (Failure) {
            std::rethrow_exception(Failure);
        }
        Filling = std::move(Free.back());
        Free.pop_back();
        // clear keeps the reserved capacity for the next fill.
        Filling.clear();
    }

    void Run() {
        std::unique_lock<std::mutex> lock(Mutex);
        for (;;) {
            Changed.wait(lock, [this] { return Closing || !Full.empty(); });
            // The worker ends only when closing and nothing is left, so every handed block is
            // hashed before Final's join returns.
            if (Full.empty()) {
                return;
            }
            std::string block = std::move(Full.front());
            Full.pop_front();
            // Hashing runs without the lock so Add can fill the next block meanwhile; only the
            // worker touches Hash until it is joined.
            lock.unlock();
            try {
                Hash.Update(block.data(), block.size());
            } catch (...) {
                lock.lock();
                // After a failure the worker stops; blocks still in Full are never hashed, and
                // Hand or Final rethrows the exception.
                Failure = std::current_exception();
                Changed.notify_all();
                return;
            }
            lock.lock();
            Free.push_back(std::move(block));
            Changed.notify_all();
        }
    }
};

TBackgroundSha256::TBackgroundSha256() : FState(std::make_unique<TState>()) {}

TBackgroundSha256::~TBackgroundSha256() = default;

void TBackgroundSha256::Add(const char* data, size_t size) {
    // Counted before any wait, so Size includes every byte given.
    FSize += size;
    while (size > 0) {
        // Example: with 1,000,000 bytes in Filling, room is 48,576; a 100,000-byte piece appends
        // 48,576, hands the full block, then puts the other 51,424 in the next.
        const size_t room = TState::kBlockSize - FState->Filling.size();
        const size_t part = std::min(room, size);
        FState->Filling.append(data, part);
        data += part;
        size -= part;
        if (FState->Filling.size() == TState::kBlockSize) {
            FState->Hand();
        }
    }
}

TSha256Digest TBackgroundSha256::Final() {
    // A partly filled last block is handed too.
    if (!FState->Filling.empty()) {
        FState->Hand();
    }
    FState->Close();
    FState->Worker.join();
    if (FState->Failure) {
        std::rethrow_exception(FState->Failure);
    }
    // After the join no other thread touches Failure or Hash, so no lock is taken.
    return FState->Hash.Final();
}
