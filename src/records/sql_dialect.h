#pragma once

#include <QString>

namespace qv {

// The station's SQL texts are written in the Access dialect (COUNTER keys, varchar/real/datetime/
// image column types, IsNull(x), #yyyy/MM/dd HH:mm:ss# literals). Every statement passes through
// this one translation before it reaches SQLite. Quoted strings and identifiers are left alone.
QString translateSql(const QString& accessSql);

// The one stored form of a date-time: local time, fixed width, so that text order is time order
// and date literals compare correctly.
inline constexpr const char* kStoredDateTimeFormat = "yyyy-MM-dd HH:mm:ss.zzz";

} // namespace qv
