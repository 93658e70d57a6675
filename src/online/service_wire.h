#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace qv {

// Keeps what the station's code page (GBK) can hold; every other character becomes "?".
QString reduceToGbk(const QString& text);

// A JSON string literal: quotation mark, reverse solidus and control characters escaped.
QString jsonStringLiteral(const QString& text);

// The query body: five string members in fixed order, no whitespace, reduced to GBK, UTF-8.
QByteArray buildQueryBody(const QString& action, int64_t comparisonCount, const QString& advice,
                          const QString& machineId);

// The 16 AES key bytes: the key text's GBK bytes, then zeros (longer texts are cut at 16).
QByteArray componentKeyBytes(const QString& keyText);

// "dll_url" as it travels: Base64 of AES-128-ECB over the UTF-8 address with PKCS #7 padding.
// Nothing when the text is no Base64, the length no whole number of blocks or the padding wrong.
std::optional<QString> decipherComponentUrl(const QString& text, const QByteArray& key);
// The service's side, for tests and tools.
QString encipherComponentUrl(const QString& url, const QByteArray& key);

} // namespace qv
