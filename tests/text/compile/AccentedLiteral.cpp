// SPDX-License-Identifier: MIT
// Must not compile: a UTF-8 literal with accents handed on as suite text without Cp().
#include "Cp1252.h"

void Log(TCpText text);
void Caller() {
    Log("Los programas ya están actualizados.");
}
