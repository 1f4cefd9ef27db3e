// SPDX-License-Identifier: MIT
#include "QtTextNvt.h"

#include "Cp1252.h"

// CP1252 bytes become UTF-8, which Qt decodes.
QString ToQString(std::string_view cp1252) {
    return QString::fromStdString(Cp1252ToUtf8(cp1252));
}

std::string FromQString(const QString& text) {
    return Utf8ToCp1252(text.toStdString());
}

// CR LF goes first; otherwise each would become two line feeds.
QString WithLineFeeds(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}
