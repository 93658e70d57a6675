#include "core/device_files.h"
#include "core/errors.h"
#include "core/station_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace qv {
namespace {

// A program folder (installed or not) and a home, the environment restored afterwards.
class StationPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        QDir(root_.path()).mkpath(QStringLiteral("prog"));
        QDir(root_.path()).mkpath(QStringLiteral("elsewhere"));
        program_ = root_.filePath(QStringLiteral("prog/quorvant"));
        previousDir_ = QDir::currentPath();
        QDir::setCurrent(root_.filePath(QStringLiteral("elsewhere")));
        saved_ = {qgetenv(kDataDirVariable), qgetenv("XDG_DATA_HOME")};
        qunsetenv(kDataDirVariable);
        qputenv("XDG_DATA_HOME", root_.filePath(QStringLiteral("home/.local/share")).toUtf8());
    }
    void TearDown() override {
        QDir::setCurrent(previousDir_);
        restore(kDataDirVariable, saved_.first);
        restore("XDG_DATA_HOME", saved_.second);
    }
    static void restore(const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    void install() {
        QFile marker(root_.filePath(QStringLiteral("prog/")) + QLatin1String(kInstalledMarker));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        for (const char* f : kEngineFiles) {
            QFile lib(root_.filePath(QStringLiteral("prog/")) + QLatin1String(f));
            ASSERT_TRUE(lib.open(QIODevice::WriteOnly));
        }
    }
    QString at(const char* relative) const { return root_.filePath(QLatin1String(relative)); }

    QTemporaryDir root_;
    QString program_;
    QString previousDir_;
    std::pair<QByteArray, QByteArray> saved_;
};

TEST_F(StationPathsTest, TheFoldersFollowTheProgramFolderSwitchAndEnvironment) {
    struct Case {
        const char* name;
        bool installed;
        QStringList arguments;
        const char* variable; // QUORVANT_DATA_DIR, null when unset
        QString working;      // relative to the temporary root
    };
    const QString here = QStringLiteral("elsewhere");
    const QString xdg = QStringLiteral("home/.local/share/quorvant");
    const Case cases[] = {
        {"program folder of its own: the current directory", false, {}, nullptr, here},
        {"installed: the operator's data folder", true, {}, nullptr, xdg},
        {"installed, variable", true, {}, "shared", QStringLiteral("elsewhere/shared")},
        {"installed, switch wins", true, {"--data-dir", at("pc")}, "shared", QStringLiteral("pc")},
        {"installed, switch with =",
         true,
         {"--data-dir=" + at("pc")},
         nullptr,
         QStringLiteral("pc")},
        {"own folder, variable", false, {}, "shared", QStringLiteral("elsewhere/shared")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(at("prog/") + QLatin1String(kInstalledMarker));
        if (c.installed)
            install();
        if (c.variable)
            qputenv(kDataDirVariable, c.variable);
        else
            qunsetenv(kDataDirVariable);
        const StationPaths p =
            StationPaths::forProgram(program_, QStringList{program_} + c.arguments);
        EXPECT_EQ(p.installed, c.installed);
        EXPECT_EQ(p.programDir, at("prog"));
        EXPECT_EQ(p.programName, QStringLiteral("quorvant"));
        EXPECT_EQ(QDir::cleanPath(p.workingDir), QDir::cleanPath(root_.filePath(c.working)));
        // Settings and keys beside the program unless the package manager owns it.
        const QString config = c.installed ? p.workingDir : p.programDir;
        EXPECT_EQ(p.settingsFile(), QDir(config).filePath(QStringLiteral("quorvant.ini")));
        EXPECT_EQ(p.cardPhotoDir(), config);
    }
}

TEST_F(StationPathsTest, AnInstalledStationsFolderIsPrivateAndLinksThePackagedEngine) {
    install();
    const StationPaths p = StationPaths::forProgram(program_, {program_});
    prepareWorkingFolder(p);
    EXPECT_EQ(QFileInfo(QDir::currentPath()).canonicalFilePath(),
              QFileInfo(p.workingDir).canonicalFilePath());
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(QFileInfo(p.workingDir).permissions() & others, QFileDevice::Permissions{});
    for (const char* f : kEngineFiles)
        EXPECT_EQ(QFileInfo(p.inWorking(QLatin1String(f))).symLinkTarget(),
                  p.inProgram(QLatin1String(f)));

    // An update's own file stays; a dangling link (the package moved) is made again.
    QFile::remove(p.inWorking(QLatin1String(kEngineFiles[0])));
    ASSERT_TRUE(QFile::link(at("gone"), p.inWorking(QLatin1String(kEngineFiles[0]))));
    QFile::remove(p.inWorking(QLatin1String(kEngineFiles[1])));
    QFile mine(p.inWorking(QLatin1String(kEngineFiles[1])));
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.close();
    prepareWorkingFolder(p);
    EXPECT_EQ(QFileInfo(p.inWorking(QLatin1String(kEngineFiles[0]))).symLinkTarget(),
              p.inProgram(QLatin1String(kEngineFiles[0])));
    EXPECT_FALSE(QFileInfo(p.inWorking(QLatin1String(kEngineFiles[1]))).isSymLink());
}

TEST_F(StationPathsTest, AFolderThatCannotBeMadeIsReportedWithItsName) {
    QFile blocker(at("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    StationPaths p = StationPaths::forProgram(program_, {program_, "--data-dir", at("file/below")});
    try {
        prepareWorkingFolder(p);
        FAIL() << "no error for a folder below a file";
    } catch (const StationError& e) {
        EXPECT_TRUE(e.text().contains(at("file/below"))) << e.text().toStdString();
    }
}

} // namespace
} // namespace qv
