// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <string>
#include <string_view>

// The suite's CP1252 text as Qt's strings, and back: every Qt library of the
// suite converts here. File names are no suite text: they go to Qt through
// QFile::decodeName and come back through QFile::encodeName.

QString ToQString(std::string_view cp1252);

// A character that CP1252 cannot hold becomes "?".
std::string FromQString(const QString& text);

// The suite ends a line with a carriage return, alone or before a line feed;
// Qt's widgets end it with a line feed.
QString WithLineFeeds(QString text);
