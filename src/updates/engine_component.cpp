#include "engine_component.h"

#include "online/service_state.h"
#include "update_package.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/prompter.h"
#include "records/database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace qv {

namespace {

// A name from a libs row that stays inside the working folder.
bool staysInside(const QString& name) {
    if (name.isEmpty() || QDir::isAbsolutePath(name) || name.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral(".."));
}

void refuseArchive(Prompter& prompter, const QString& why) {
    qCWarning(lcOnline).noquote() << "engine component archive refused:" << why;
    prompter.error(QStringLiteral("更新出错"), QStringLiteral("更新文件异常！"));
}

QByteArray readSmall(const QString& path, qint64 limit) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(limit) : QByteArray();
}

// The engine rows as text, to tell whether a switch's rows were committed.
QJsonArray engineRows(Database& db) {
    QJsonArray rows;
    Query q(db, QStringLiteral("select FileName, FileSize, InstallDate, Version from libs "
                               "where FileType=? order by ID"));
    q.addBindValue(QStringLiteral("rzsdk"));
    while (q.next()) {
        QJsonArray row;
        for (const char* column : {"FileName", "FileSize", "InstallDate", "Version"})
            row.append(q.text(QLatin1String(column)));
        rows.append(row);
    }
    return rows;
}

bool renameOver(const QString& from, const QString& to) {
    QDir().mkpath(QFileInfo(to).path());
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

// What a switch moves, as the marker records it.
struct EngineComponentUpdate::Switch {
    QStringList oldNames; // files of the previous set, kept aside in keepDir()
    QStringList newNames; // files of the new set, waiting in nextDir()
    QJsonArray oldRows;   // the rows before the switch
};

std::function<bool(const QByteArray&, const QByteArray&)>
signedArchiveCheck(const QString& publicKey, UpdateKind kind, int offeredAppVersion) {
    return [publicKey, kind, offeredAppVersion](const QByteArray& archive,
                                                const QByteArray& manifest) {
        UpdateManifest signedManifest;
        try {
            signedManifest = readSignedUpdate(archive, manifest, publicKey, kind).manifest;
        } catch (const UpdateRefused& e) {
            qCWarning(lcOnline).noquote() << "update archive not taken:" << e.text();
            return false;
        }
        if (kind == UpdateKind::Application &&
            versionInTenths(signedManifest.version) != std::optional<int>(offeredAppVersion)) {
            qCWarning(lcOnline).noquote()
                << "update archive not taken: signed as version" << signedManifest.version
                << "but offered as" << offeredAppVersion;
            return false;
        }
        return true;
    };
}

bool updateKeyConfigured(const QString& publicKey, Prompter& prompter) {
    if (!publicKey.trimmed().isEmpty())
        return true;
    qCWarning(lcOnline) << "update refused: no maker's key, set SERVICE/UPDATE_PUBKEY";
    prompter.error(
        QStringLiteral("更新出错"),
        QStringLiteral("未设置更新文件的验证公钥，无法确认更新来自软件提供方！更新失败！\n"
                       "请在 quorvant.ini 的 [SERVICE] 中设置 UPDATE_PUBKEY。"));
    return false;
}

bool isEngineFileEntry(const QString& entryName) {
    const qsizetype dot = entryName.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && entryName.mid(dot).compare(QStringLiteral(".so"), Qt::CaseInsensitive) == 0;
}

QString EngineComponentUpdate::archivePath() const {
    return QDir(deps_.workingDir).filePath(QString::fromLatin1(kArchiveName));
}

QString EngineComponentUpdate::keepDir() const {
    return QDir(deps_.workingDir).filePath(QStringLiteral(".engine-previous"));
}

QString EngineComponentUpdate::nextDir() const {
    return QDir(deps_.workingDir).filePath(QStringLiteral(".engine-next"));
}

QString EngineComponentUpdate::markerPath() const {
    return QDir(deps_.workingDir).filePath(QStringLiteral(".engine-install.json"));
}

void EngineComponentUpdate::step(const QString& name) const {
    if (deps_.stepDone)
        deps_.stepDone(name);
}

int EngineComponentUpdate::UpdateEngineComponent(bool manual) {
    ServiceState& svc = deps_.service;
    svc.ServiceOnline = deps_.queryService(QStringLiteral("dllupdate"));
    if (!svc.ServiceOnline || !svc.ServiceMessage.isEmpty())
        return 1;
    if (svc.ComponentUpdateUrl.trimmed().isEmpty()) {
        deps_.prompter.information(QStringLiteral("提示信息"),
                                   QStringLiteral("没有发现可用更新！核验组件更新失败！"));
        return 0;
    }
    if (!updateKeyConfigured(deps_.publicKey, deps_.prompter))
        return 1;
    if (!deps_.windows || !deps_.transport)
        return 1;
    DownloadOffer offer;
    offer.kind = DownloadKind::Component;
    offer.url = svc.ComponentUpdateUrl;
    offer.archivePath = archivePath();
    offer.accept = signedArchiveCheck(deps_.publicKey, UpdateKind::Component);
    if (!deps_.windows->runDownloadWindow(offer, *deps_.transport, deps_.prompter))
        return 1;

    // Newness, judged on the signed version against the newest installed one.
    std::optional<UpdateManifest> manifest;
    try {
        manifest = UpdateManifest::read(
            readSmall(archivePath() + QStringLiteral(".sig"), UpdateManifest::kMaxBytes),
            deps_.publicKey);
    } catch (const UpdateRefused&) {
        // Judged below as no newer version; the install checks the archive again and says why.
    }
    std::optional<std::vector<int>> installed;
    for (const QJsonValue row : engineRows(deps_.db)) {
        const auto v = parseVersion(row.toArray().at(3).toString());
        if (v && (!installed || compareVersions(*v, *installed) > 0))
            installed = v;
    }
    const auto offered = manifest ? parseVersion(manifest->version) : std::nullopt;
    const int order = !installed ? 1 : offered ? compareVersions(*offered, *installed) : -1;
    if (order <= 0) {
        if (manual) {
            if (!deps_.prompter.confirm(QStringLiteral("提示信息"),
                                        QStringLiteral("当前已是最新组件！确定更新组件吗？ "),
                                        PromptIcon::Information, PromptOwner::MainWindow))
                return 0;
        } else if (order < 0) {
            // Without the operator no set goes back to an older one; the same one repairs.
            qCWarning(lcOnline).noquote() << "engine component archive refused: version"
                                          << (manifest ? manifest->version : QStringLiteral("?"))
                                          << "is older than installed";
            return 1;
        }
    }
    if (InstallEngineComponent() && manual)
        deps_.prompter.information(QStringLiteral("提示信息"),
                                   QStringLiteral("组件已更新，重启后生效！"),
                                   PromptOwner::MainWindow);
    return 0;
}

QStringList EngineComponentUpdate::RemoveEngineFiles(const QString& keepDir) {
    QStringList names;
    {
        Query rows(deps_.db, QStringLiteral("select * from libs where FileType=? order by ID"));
        rows.addBindValue(QStringLiteral("rzsdk"));
        while (rows.next())
            if (!rows.isNull(QStringLiteral("FileName")))
                names << rows.text(QStringLiteral("FileName")).trimmed();
    }
    QStringList moved;
    const QDir work(deps_.workingDir);
    for (const QString& name : names) {
        // A row naming something outside the working folder loses its row, never a file.
        if (!staysInside(name) || !QFileInfo(work.filePath(name)).isFile())
            continue;
        if (keepDir.isEmpty()) {
            QFile::remove(work.filePath(name));
            continue;
        }
        if (!renameOver(work.filePath(name), QDir(keepDir).filePath(name)))
            throw StationError(QStringLiteral("无法移动组件文件 %1").arg(name));
        moved << name;
        step(QStringLiteral("kept ") + name);
    }
    deps_.db.execute(QStringLiteral("delete from libs where FileType=?"),
                     {QStringLiteral("rzsdk")});
    return moved;
}

bool EngineComponentUpdate::InstallEngineComponent() {
    const QString zipPath = archivePath();
    const QString sigPath = zipPath + QStringLiteral(".sig");
    if (!updateKeyConfigured(deps_.publicKey, deps_.prompter))
        return false;
    std::optional<SignedUpdate> update;
    try {
        // Checked again: the file on disk is what gets installed, whatever the window saw.
        const MappedFile zip(zipPath);
        if (!zip.ok())
            throw UpdateRefused(QStringLiteral("cannot read %1").arg(zipPath));
        update = readSignedUpdate(zip.bytes(), readSmall(sigPath, UpdateManifest::kMaxBytes),
                                  deps_.publicKey, UpdateKind::Component);
    } catch (const UpdateRefused& e) {
        refuseArchive(deps_.prompter, e.text());
        return false;
    }
    const std::optional<UpdatePackage> package = std::move(update->package);
    QString version = update->manifest.version;
    std::vector<const UpdateEntry*> libraries;
    for (const UpdateEntry& entry : package->entries()) {
        if (entry.name == QStringLiteral("version.txt"))
            version = QString::fromUtf8(entry.data); // whole, line break and all
        else if (isEngineFileEntry(entry.name))
            libraries.push_back(&entry);
    }
    if (libraries.empty()) {
        refuseArchive(deps_.prompter, QStringLiteral("no engine file in the archive"));
        return false;
    }

    // The new set beside the old one, tried before it replaces anything.
    const QString next = nextDir();
    QDir(next).removeRecursively();
    Switch sw;
    try {
        for (const UpdateEntry* lib : libraries) {
            writeFileWithMode(QDir(next).filePath(lib->name), lib->data, lib->mode);
            sw.newNames << lib->name;
        }
    } catch (const StationError& e) {
        QDir(next).removeRecursively();
        qCWarning(lcOnline).noquote() << "engine component not written:" << e.text();
        deps_.prompter.error(QStringLiteral("更新出错"),
                             QStringLiteral("组件安装失败，原组件未改变！\n%1").arg(e.text()));
        return false;
    }
    step(QStringLiteral("written"));
    try {
        if (deps_.tryEngine)
            deps_.tryEngine(next);
    } catch (const StationError& e) {
        QDir(next).removeRecursively();
        qCWarning(lcOnline).noquote() << "engine component refused, it does not load:" << e.text();
        deps_.prompter.error(QStringLiteral("更新出错"),
                             QStringLiteral("新组件无法加载，原组件未改变！\n%1").arg(e.text()));
        return false;
    }

    if (deps_.releaseEngine)
        deps_.releaseEngine();
    const QString keep = keepDir();
    QDir(keep).removeRecursively();
    const QDir work(deps_.workingDir);
    try {
        sw.oldRows = engineRows(deps_.db);
        for (const QJsonValue row : std::as_const(sw.oldRows)) {
            const QString name = row.toArray().at(0).toString().trimmed();
            if (staysInside(name) && QFileInfo(work.filePath(name)).isFile())
                sw.oldNames << name;
        }
        QJsonObject marker{{QStringLiteral("old"), QJsonArray::fromStringList(sw.oldNames)},
                           {QStringLiteral("new"), QJsonArray::fromStringList(sw.newNames)},
                           {QStringLiteral("rows"), sw.oldRows}};
        writeFileReplacing(markerPath(), QJsonDocument(marker).toJson());
        step(QStringLiteral("marked"));
        {
            Transaction transaction(deps_.db);
            RemoveEngineFiles(keep);
            const QDateTime now = deps_.clock.now();
            for (const UpdateEntry* lib : libraries) {
                if (!renameOver(QDir(next).filePath(lib->name), work.filePath(lib->name)))
                    throw StationError(QStringLiteral("无法写入组件文件 %1").arg(lib->name));
                step(QStringLiteral("placed ") + lib->name);
                deps_.db.append(QStringLiteral("libs"),
                                {{QStringLiteral("FileName"), lib->name},
                                 {QStringLiteral("FileType"), QStringLiteral("rzsdk")},
                                 {QStringLiteral("FileSize"), lib->size},
                                 {QStringLiteral("InstallDate"), now},
                                 {QStringLiteral("Version"), version}});
            }
            transaction.commit();
        }
        step(QStringLiteral("committed"));
    } catch (const std::exception&) {
        const QString reason = currentExceptionText();
        // The rows are rolled back; the files follow them.
        undoSwitch(sw);
        qCWarning(lcOnline).noquote() << "engine component installation undone:" << reason;
        if (deps_.reloadEngine)
            deps_.reloadEngine();
        deps_.prompter.error(QStringLiteral("更新出错"),
                             QStringLiteral("组件安装失败，原组件已恢复！\n%1").arg(reason));
        return false;
    }
    finishSwitch(sw);
    QFile::remove(zipPath);
    QFile::remove(sigPath);
    qCInfo(lcOnline).noquote() << "engine component installed:" << libraries.size()
                               << "files, version" << version.trimmed();
    return true;
}

void EngineComponentUpdate::undoSwitch(const Switch& sw) {
    const QDir work(deps_.workingDir);
    // New files that went in are taken out, then the kept ones come back over them.
    for (const QString& name : sw.newNames)
        if (!QFile::exists(QDir(nextDir()).filePath(name)) && !sw.oldNames.contains(name))
            QFile::remove(work.filePath(name));
    bool restored = true;
    for (const QString& name : sw.oldNames) {
        const QString kept = QDir(keepDir()).filePath(name);
        if (QFile::exists(kept))
            restored = renameOver(kept, work.filePath(name)) && restored;
    }
    if (!restored) {
        // The marker stays: the next start tries again.
        qCWarning(lcOnline) << "previous engine files could not all be put back";
        return;
    }
    QDir(nextDir()).removeRecursively();
    QDir(keepDir()).removeRecursively();
    QFile::remove(markerPath());
}

void EngineComponentUpdate::finishSwitch(const Switch& sw) {
    const QDir work(deps_.workingDir);
    for (const QString& name : sw.newNames) {
        const QString waiting = QDir(nextDir()).filePath(name);
        if (QFile::exists(waiting) && !renameOver(waiting, work.filePath(name))) {
            qCWarning(lcOnline).noquote() << "new engine file could not be put in place:" << name;
            return;
        }
    }
    QFile::remove(markerPath());
    QDir(nextDir()).removeRecursively();
    QDir(keepDir()).removeRecursively();
}

bool EngineComponentUpdate::recoverEngineInstall() {
    QFile file(markerPath());
    if (!file.exists()) {
        // Cut short while the new set was being written: nothing had changed yet.
        if (QFileInfo(nextDir()).isDir())
            QDir(nextDir()).removeRecursively();
        return false;
    }
    QByteArray text;
    if (file.open(QIODevice::ReadOnly))
        text = file.read(1024 * 1024);
    file.close();
    const QJsonObject marker = QJsonDocument::fromJson(text).object();
    Switch sw;
    for (const QJsonValue v : marker.value(QStringLiteral("old")).toArray())
        if (staysInside(v.toString()))
            sw.oldNames << v.toString();
    for (const QJsonValue v : marker.value(QStringLiteral("new")).toArray())
        if (staysInside(v.toString()))
            sw.newNames << v.toString();
    sw.oldRows = marker.value(QStringLiteral("rows")).toArray();
    if (marker.isEmpty()) {
        // Written one step before anything moved: a marker that cannot be read moved nothing.
        qCWarning(lcOnline) << "unreadable engine installation record, removed";
        QFile::remove(markerPath());
        QDir(nextDir()).removeRecursively();
        return true;
    }
    const bool committed = engineRows(deps_.db) != sw.oldRows;
    qCWarning(lcOnline) << "engine component installation was cut short;"
                        << (committed ? "finishing it" : "putting the previous set back");
    if (committed)
        finishSwitch(sw);
    else
        undoSwitch(sw);
    return true;
}

} // namespace qv
