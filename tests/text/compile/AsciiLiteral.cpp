// SPDX-License-Identifier: MIT
// Compiles: ASCII literals, and converted texts, are suite text as they stand.
#include "Cp1252.h"

void Log(TCpText text);
void Caller() {
    Log("Descargando programas...");
    Log(Cp("Los programas ya están actualizados."));
}
