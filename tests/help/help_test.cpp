#include "core/errors.h"
#include "env_guard.h"
#include "help/help_document.h"
#include "help/web_runtime.h"
#include "support/scripted_prompter.h"

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

using namespace qv;

TEST(PathToFileUrl, EncodesWhatAFileUrlCannotCarryAndRoundTrips) {
    const struct {
        const char* path;
        const char* url;
    } cases[] = {
        {"/srv/station/help.pdf", "file:///srv/station/help.pdf"},
        {"/srv/my station/help.pdf", "file:///srv/my%20station/help.pdf"},
        {"/srv/核验 站/help.pdf", "file:///srv/%E6%A0%B8%E9%AA%8C%20%E7%AB%99/help.pdf"},
        {"/srv/a#b/100%.pdf", "file:///srv/a%23b/100%25.pdf"},
        {"/srv/station/../station/help.pdf", "file:///srv/station/help.pdf"},
    };
    for (const auto& c : cases) {
        const QString path = QString::fromUtf8(c.path);
        const QString url = PathToFileUrl(path);
        EXPECT_EQ(url, QString::fromUtf8(c.url)) << c.path;
        // What the browser is given must lead back to the same file.
        EXPECT_EQ(QUrl(url, QUrl::StrictMode).toLocalFile(), QDir::cleanPath(path)) << c.path;
    }
}

TEST(PathToFileUrl, RefusesAPathWithoutItsFolder) {
    for (const char* path : {"", "help.pdf", "./bin/help.pdf"}) {
        EXPECT_THROW(PathToFileUrl(QString::fromUtf8(path)), StationError) << path;
    }
}

TEST(HelpDocument, IsLookedUpBesideTheProgramFile) {
    EXPECT_EQ(PathToFileUrl(helpDocumentPath("/opt/核验 站/bin")),
              "file:///opt/%E6%A0%B8%E9%AA%8C%20%E7%AB%99/bin/help.pdf");
}

namespace {

// A program folder with a stand-in helper process and resource pack where the runtime looks.
struct RuntimeFolders {
    QTemporaryDir dir;
    QString helper = dir.filePath("QtWebEngineProcess");
    QString resources = dir.filePath("resources");

    RuntimeFolders() {
        QFile h(helper);
        h.open(QIODevice::WriteOnly);
        h.write("#!/bin/sh\n");
        h.close();
        h.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir().mkpath(resources);
        QFile pak(resources + "/qtwebengine_resources.pak");
        pak.open(QIODevice::WriteOnly);
    }
};

// What keeps the runtime from starting; empty when nothing does.
QString problemOf(const QString& programDir) {
    try {
        checkWebRuntime(programDir);
        return {};
    } catch (const WebRuntimeMissing& e) {
        return e.text();
    }
}

} // namespace

TEST(WebRuntimeCheck, FindsWhatKeepsTheRuntimeFromStarting) {
    RuntimeFolders f;
    EnvGuard resources("QTWEBENGINE_RESOURCES_PATH", f.resources.toLocal8Bit());
    {
        EnvGuard helper("QTWEBENGINEPROCESS_PATH", f.helper.toLocal8Bit());
        EXPECT_EQ(problemOf(f.dir.path()), QString());
    }
    {
        EnvGuard helper("QTWEBENGINEPROCESS_PATH", f.dir.filePath("missing").toLocal8Bit());
        EXPECT_TRUE(problemOf(f.dir.path()).contains("QtWebEngineProcess"));
    }
    {
        QFile(f.helper).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        EnvGuard helper("QTWEBENGINEPROCESS_PATH", f.helper.toLocal8Bit());
        EXPECT_TRUE(problemOf(f.dir.path()).contains("QtWebEngineProcess"))
            << "a helper that cannot run";
        QFile(f.helper).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    {
        EnvGuard helper("QTWEBENGINEPROCESS_PATH", f.helper.toLocal8Bit());
        QFile::remove(f.resources + "/qtwebengine_resources.pak");
        EnvGuard data("QTWEBENGINE_RESOURCES_PATH", f.dir.filePath("empty").toLocal8Bit());
        // The Qt data folder may hold the real pack; only a check that finds none can fail here.
        const QString problem = problemOf(f.dir.path());
        if (!QFile::exists(QDir(QLibraryInfo::path(QLibraryInfo::DataPath))
                               .filePath("resources/qtwebengine_resources.pak")))
            EXPECT_TRUE(problem.contains("qtwebengine_resources.pak"));
        else
            EXPECT_EQ(problem, QString());
    }
}

TEST(WebRuntimeReport, StartUpBoxNamesTheInstallCommandWhichGoesAloneOnTheClipboard) {
    test::ScriptedPrompter prompter;
    QString clipboard;
    reportMissingWebRuntime(prompter, [&](const QString& t) { clipboard = t; });
    ASSERT_EQ(prompter.shown.size(), 1);
    const PromptRequest& box = prompter.shown.front();
    EXPECT_EQ(box.caption, "错误");
    EXPECT_EQ(box.icon, PromptIcon::Error);
    EXPECT_EQ(box.owner, PromptOwner::Application);
    EXPECT_EQ(box.text,
              "未检测到WEB网络组件，请安装 Qt WebEngine 运行组件。安装命令查看剪贴板：\n\n" +
                  webRuntimeInstallCommand());
    EXPECT_EQ(clipboard, webRuntimeInstallCommand());
    EXPECT_TRUE(clipboard.startsWith("sudo apt-get install "));
    EXPECT_TRUE(clipboard.contains("libqt6webenginecore6-bin")) << "the package with the helper";
}
