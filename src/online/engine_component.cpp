#include "engine_component.h"

#include "service_state.h"
#include "update_package.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/prompter.h"
#include "records/database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qv {

namespace {

constexpr qsizetype kMaxSignatureBytes = 4096;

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

} // namespace

std::function<bool(const QByteArray&, const QByteArray&)>
signedArchiveCheck(const QString& publicKey) {
    return [publicKey](const QByteArray& archive, const QByteArray& signature) {
        // The signature first: an archive nobody signed is not even opened.
        if (!verifyUpdateSignature(archive, signature, publicKey)) {
            qCWarning(lcOnline) << "update archive: signature not valid";
            return false;
        }
        QString reason;
        if (!UpdatePackage::read(archive, &reason)) {
            qCWarning(lcOnline).noquote() << "update archive not taken:" << reason;
            return false;
        }
        return true;
    };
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
    if (!deps_.windows || !deps_.transport)
        return 1;
    DownloadOffer offer;
    offer.kind = DownloadKind::Component;
    offer.url = svc.ComponentUpdateUrl;
    offer.archivePath = archivePath();
    offer.accept = signedArchiveCheck(deps_.publicKey);
    if (!deps_.windows->runDownloadWindow(offer, *deps_.transport, deps_.prompter))
        return 1;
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
        const QString kept = QDir(keepDir).filePath(name);
        QDir().mkpath(QFileInfo(kept).path());
        if (!QFile::rename(work.filePath(name), kept))
            throw StationError(QStringLiteral("无法移动组件文件 %1").arg(name));
        moved << name;
    }
    deps_.db.execute(QStringLiteral("delete from libs where FileType=?"),
                     {QStringLiteral("rzsdk")});
    return moved;
}

bool EngineComponentUpdate::InstallEngineComponent() {
    const QString zipPath = archivePath();
    QFile zipFile(zipPath);
    if (!zipFile.open(QIODevice::ReadOnly) || zipFile.size() > UpdatePackage::kMaxBytes) {
        refuseArchive(deps_.prompter, QStringLiteral("cannot read %1").arg(zipPath));
        return false;
    }
    const QByteArray zip = zipFile.readAll();
    zipFile.close();
    QByteArray signature;
    QFile sigFile(zipPath + QStringLiteral(".sig"));
    if (sigFile.open(QIODevice::ReadOnly))
        signature = sigFile.read(kMaxSignatureBytes);
    // Checked again: the file on disk is what gets installed, whatever the window saw.
    if (!verifyUpdateSignature(zip, signature, deps_.publicKey)) {
        refuseArchive(deps_.prompter, QStringLiteral("signature not valid"));
        return false;
    }
    QString reason;
    const std::optional<UpdatePackage> package = UpdatePackage::read(zip, &reason);
    if (!package) {
        refuseArchive(deps_.prompter, reason);
        return false;
    }
    QString version = QString::fromLatin1(kDefaultVersion);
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

    if (deps_.releaseEngine)
        deps_.releaseEngine();
    const QString keep = keepDir();
    QDir(keep).removeRecursively();
    const QDir work(deps_.workingDir);
    QStringList moved;
    QStringList written;
    try {
        Transaction transaction(deps_.db);
        moved = RemoveEngineFiles(keep);
        const QDateTime now = deps_.clock.now();
        for (const UpdateEntry* lib : libraries) {
            writeFileReplacing(work.filePath(lib->name), lib->data);
            written << lib->name;
            deps_.db.append(QStringLiteral("libs"),
                            {{QStringLiteral("FileName"), lib->name},
                             {QStringLiteral("FileType"), QStringLiteral("rzsdk")},
                             {QStringLiteral("FileSize"), lib->size},
                             {QStringLiteral("InstallDate"), now},
                             {QStringLiteral("Version"), version}});
        }
        transaction.commit();
    } catch (...) {
        const QString why = currentExceptionText();
        // The rows are rolled back; the files follow them.
        for (const QString& name : written)
            QFile::remove(work.filePath(name));
        bool restored = true;
        for (const QString& name : moved)
            restored = QFile::rename(QDir(keep).filePath(name), work.filePath(name)) && restored;
        if (restored)
            QDir(keep).removeRecursively();
        qCWarning(lcOnline).noquote() << "engine component installation undone:" << why;
        deps_.prompter.error(QStringLiteral("更新出错"),
                             QStringLiteral("组件安装失败，原组件已恢复！\n%1").arg(why));
        return false;
    }
    QDir(keep).removeRecursively();
    QFile::remove(zipPath);
    QFile::remove(zipPath + QStringLiteral(".sig"));
    qCInfo(lcOnline).noquote() << "engine component installed:" << libraries.size()
                               << "files, version" << version.trimmed();
    return true;
}

} // namespace qv
