#pragma once

#include "ActualizarViewNvt.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The program group named on the command line: the first argument that is not
// empty (an empty argument stands for an empty pair of quotation marks), as
// CP1252 text; further arguments are ignored. The arguments are UTF-8.
std::optional<std::string> GroupFromArguments(const std::vector<std::string>& utf8Arguments);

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
    // The "Ver &mejoras" click: the release notes, or the red line when they are missing.
    void btnVerMejorasOnClick();
    void FormDestroy();

    // Codes of the pending modules, in manifest order.
    std::vector<std::string> PendingCodes() const;
    // Whether the last log line written by the engine was a red one.
    bool EndedWithError() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
