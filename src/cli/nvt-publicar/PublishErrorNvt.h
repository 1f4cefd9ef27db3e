// SPDX-License-Identifier: MIT
#pragma once

#include "ErrorNvt.h"

#include <string>

// Why publishing stopped: the input (the description, a listed file, the key)
// or the destination; nvt-publicar answers each with its own exit status.
class TPublishError final : public ENvtError {
public:
    enum TKind { Input, Destination };
    TPublishError(TKind kind, const std::string& message) : ENvtError(message), FKind(kind) {}
    TKind Kind() const { return FKind; }

private:
    TKind FKind;
};
