#pragma once

// What every program of the suite that shows a window does at start-up, once
// its QApplication exists and before its first window.

// Makes the suite's window font available where the system lacks it (the
// Tahoma-compatible font that fonts-wine keeps outside fontconfig's folders).
void AddSuiteFonts();

// The suite's fonts, and the details windows behind the message dialog's Details button.
void PrepareApplication();
