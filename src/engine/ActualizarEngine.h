// SPDX-License-Identifier: MIT
#pragma once

#include "ActualizarViewNvt.h"
#include "HttpNvt.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The program group named on the command line: the first argument that is not
// empty (an empty argument stands for an empty pair of quotation marks), as
// CP1252 text; further arguments are ignored. The arguments are UTF-8.
std::optional<std::string> GroupFromArguments(const std::vector<std::string>& utf8Arguments);

// The progress bar's position for a transfer: the truncated percentage of
// the announced total, formed in 64 bits; 0 when nothing was announced.
int ProgressPosition(int64_t countSoFar, int64_t workTotal);

// How the last step of a run ended: start-up with nothing to do or with
// modules to offer, an update that installed everything, or a failure. The
// front ends decide from this, never from what the log shows.
enum class TRunState { UpToDate, Pending, Updated, Failed };

struct TRunOutcome {
    TRunState State = TRunState::Failed;
    // Why it failed, as the red line says it (CP1252); empty otherwise.
    std::string Reason;
};

// What the download phase fetched from the site, and what whole packages
// would have taken (the same when every package came whole).
struct TTransferFigures {
    uint64_t Fetched = 0;
    uint64_t WholePackages = 0;
};

// The updater's engine: start-up, the pending modules, the two update
// procedures and the completion notes. Its front end (the window or the
// console) only shows what it reports through IActualizarView.
class TActualizarEngine final {
public:
    explicit TActualizarEngine(IActualizarView& view, THttpOptions httpOptions = {});
    ~TActualizarEngine();
    TActualizarEngine(const TActualizarEngine&) = delete;
    TActualizarEngine& operator=(const TActualizarEngine&) = delete;

    // Start-up with the group (CP1252), or without one when the argument is missing.
    void FormCreate(const std::optional<std::string>& group);
    // The "&Actualizar" click: runs the update of the record's mode.
    void btnActualizarOnClick();
    // Every package downloaded whole, even where the site could send only the
    // entries that changed (by default it does).
    void FetchWholePackages();
    // The "Ver &mejoras" click: the release notes, or the red line when they are missing.
    void btnVerMejorasOnClick();
    void FormDestroy();

    // Codes of the pending modules, in manifest order.
    std::vector<std::string> PendingCodes() const;
    // How start-up or the update ended.
    TRunOutcome Outcome() const;
    // The bytes the update's downloads took.
    TTransferFigures Transferred() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
