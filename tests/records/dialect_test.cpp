/*
 * Checks translateSql, which rewrites SQL using COUNTER, varchar, Longbinary and image types,
 * IsNull calls and #...# date literals into SQLite's forms, against a table of input and expected
 * pairs. Each DialectCase becomes one instance of the Translates test through
 * INSTANTIATE_TEST_SUITE_P. The cases also cover text that must come through unchanged: quoted
 * strings, quoted identifiers, column names that look like types, malformed dates and statements
 * with nothing to rewrite.
 */
#include "records/sql_dialect.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// One translation pair: access is the input handed to translateSql and sqlite the exact text it
// must return; both are UTF-8 C strings.
struct DialectCase {
    const char* access;
    const char* sqlite;
};

// Has no state of its own; GetParam yields the DialectCase of the current instance.
class DialectTest : public ::testing::TestWithParam<DialectCase> {};

// Compares whole strings, so spacing, the case of untouched words and trailing blanks must match
// exactly; for example the double space before "i image" survives into the expected text.
TEST_P(DialectTest, Translates) {
    EXPECT_EQ(translateSql(QString::fromUtf8(GetParam().access)).toStdString(),
              std::string(GetParam().sqlite));
}

// Type words are replaced in upper case while surrounding text keeps its case: COUNTER becomes
// INTEGER PRIMARY KEY AUTOINCREMENT, varchar(21) or VARCHAR ( 50 ) becomes TEXT COLLATE NOCASE
// with the length dropped, IsNull(x) becomes ((x) IS NULL), and #2024/03/05 08:00:00# becomes
// '2024-03-05 08:00:00.000'.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialectTest,
    ::testing::Values(
        DialectCase{"Create Table t(ID COUNTER PRIMARY KEY, a varchar(21), s real, d datetime, "
                    "b Longbinary,  i image,x integer)",
                    "Create Table t(ID INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT COLLATE NOCASE, "
                    "s FLOAT4, d DATETIME, b BLOB,  i BLOB,x integer)"},
        DialectCase{"CREATE TABLE u(id counter primary key, n VARCHAR ( 50 ), t DateTime)",
                    "CREATE TABLE u(id INTEGER PRIMARY KEY AUTOINCREMENT, n TEXT COLLATE NOCASE, "
                    "t DATETIME)"},
        // Column names that look like types are names, not types.
        DialectCase{"Create Table v(image image, real real)",
                    "Create Table v(image BLOB, real FLOAT4)"},
        DialectCase{"select image, real, datetime from v", "select image, real, datetime from v"},
        DialectCase{"select count(*) from students where Not IsNull(signres)",
                    "select count(*) from students where Not ((signres) IS NULL)"},
        DialectCase{"select * from t where isnull (Len(a)) or ISNULL(b)",
                    "select * from t where ((Len(a)) IS NULL) or ((b) IS NULL)"},
        DialectCase{"select * from students where signtime>#2024/03/05 08:00:00# and "
                    "signtime<#2024/12/31 23:59:59# ",
                    "select * from students where signtime>'2024-03-05 08:00:00.000' and "
                    "signtime<'2024-12-31 23:59:59.000' "},
        DialectCase{"select * from students where IsNull(signres) and signstart<#2024/03/05 "
                    "12:00:00# and signstop>#2024/03/05 00:00:00# ",
                    "select * from students where ((signres) IS NULL) and "
                    "signstart<'2024-03-05 12:00:00.000' and signstop>'2024-03-05 00:00:00.000' "},
        // Quoted texts and identifiers pass untouched.
        DialectCase{"select * from t where a='IsNull(x) #2024/01/01 00:00:00# it''s' and "
                    "\"real\"=1 and [image]=2",
                    "select * from t where a='IsNull(x) #2024/01/01 00:00:00# it''s' and "
                    "\"real\"=1 and [image]=2"},
        // Not a date: left for the engine to refuse.
        DialectCase{"select #2024/13/40 00:00:00#", "select #2024/13/40 00:00:00#"},
        DialectCase{"Delete From students", "Delete From students"}));

} // namespace
} // namespace qv
