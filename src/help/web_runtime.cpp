#include "web_runtime.h"

#include "core/prompter.h"

#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>

namespace qv {

QString webRuntimeInstallCommand() {
    return QStringLiteral("sudo apt-get install libqt6webenginecore6 libqt6webenginecore6-bin "
                          "libqt6webengine6-data libqt6webenginewidgets6");
}

namespace {

QString firstExisting(const QStringList& candidates, bool executable) {
    for (const QString& c : candidates) {
        const QFileInfo info(c);
        if (info.isFile() && (!executable || info.isExecutable()))
            return c;
    }
    return {};
}

} // namespace

void checkWebRuntime(const QString& programDir) {
    const QString helper = QStringLiteral("QtWebEngineProcess");
    QStringList helpers;
    const QString helperEnv = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (!helperEnv.isEmpty()) {
        helpers << helperEnv; // the runtime looks nowhere else then
    } else {
        helpers << QDir(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath)).filePath(helper)
                << QDir(programDir).filePath(helper);
    }
    if (firstExisting(helpers, true).isEmpty())
        throw WebRuntimeMissing(
            QStringLiteral("找不到可运行的 %1（已查找：%2）").arg(helper, helpers.join("，")));

    const QString pak = QStringLiteral("qtwebengine_resources.pak");
    QStringList resources;
    const QString resourcesEnv = qEnvironmentVariable("QTWEBENGINE_RESOURCES_PATH");
    if (!resourcesEnv.isEmpty())
        resources << QDir(resourcesEnv).filePath(pak);
    resources << QDir(QLibraryInfo::path(QLibraryInfo::DataPath)).filePath("resources/" + pak)
              << QDir(programDir).filePath(pak);
    if (firstExisting(resources, false).isEmpty())
        throw WebRuntimeMissing(
            QStringLiteral("找不到 %1（已查找：%2）").arg(pak, resources.join("，")));
}

void reportMissingWebRuntime(Prompter& prompter,
                             const std::function<void(const QString&)>& toClipboard) {
    const QString command = webRuntimeInstallCommand();
    prompter.error(QStringLiteral("错误"),
                   QStringLiteral("未检测到WEB网络组件，请安装 Qt WebEngine 运行组件。"
                                  "安装命令查看剪贴板：\n\n") +
                       command);
    if (toClipboard)
        toClipboard(command);
}

void reportHelpBrowserFault(Prompter& prompter) {
    prompter.error(QStringLiteral("错误"), QStringLiteral("浏览器组件异常！"));
}

} // namespace qv
