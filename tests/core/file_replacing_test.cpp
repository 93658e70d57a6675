#include "core/errors.h"
#include "core/file_replacing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(WriteFileReplacingTest, ReplacesInOneStepAndLeavesNothingBeside) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("new folder/a $b'c/quorvant"));
    writeFileReplacing(target, "first");
    writeFileReplacing(target, "second", true);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("second"));
    EXPECT_TRUE(f.permissions() & QFileDevice::ExeOwner);
    EXPECT_EQ(QDir(QFileInfo(target).path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("quorvant")});

    writeFileReplacing(dir.filePath(QStringLiteral("plain")), "x");
    EXPECT_FALSE(QFileInfo(dir.filePath(QStringLiteral("plain"))).isExecutable());
}

TEST(WriteFileReplacingTest, AFailureThrowsAndKeepsWhatWasThere) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("taken"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/inside")));
    EXPECT_THROW(writeFileReplacing(folder, "x"), StationError);
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/inside")).isDir());

    writeFileReplacing(dir.filePath(QStringLiteral("file")), "kept");
    EXPECT_THROW(writeFileReplacing(dir.filePath(QStringLiteral("file/below")), "x"), StationError);
    QFile f(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("kept"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("file"), QStringLiteral("taken")}));
}

} // namespace
} // namespace qv
