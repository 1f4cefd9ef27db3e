// SPDX-License-Identifier: MIT
#pragma once

// What every program of the suite that shows a window does at start-up, once
// its QApplication exists and before its first window.

// Makes the suite's window font available where the system lacks it (the
// Tahoma-compatible font that fonts-wine keeps outside fontconfig's folders).
void AddSuiteFonts();

// Qt's own words in the suite's windows (the save dialog's buttons, labels and
// columns, the standard buttons) in Spanish, from the translations Qt installs
// (Debian's qt6-translations-l10n). False when they are missing: those words stay English.
bool LoadQtTranslations();

// The suite's fonts, Qt's Spanish, and the details windows behind the message
// dialog's Details button.
void PrepareApplication();
