#include "card_reader.h"

#include "core/device_files.h"
#include "core/logging.h"
#include "core/prompter.h"

#include <QDir>
#include <QFileInfo>
#include <dlfcn.h>

namespace qv {

CardReader::CardReader(Prompter& prompter, QString programDir)
    : prompter_(prompter), programDir_(std::move(programDir)) {}

CardReader::~CardReader() {
    unload();
}

bool CardReader::load() {
    unload();
    const QString local = QDir(programDir_).filePath(QString::fromLatin1(kReaderLibrary));
    const bool presentLocally = QFileInfo(local).isFile();
    handle_ = presentLocally ? ::dlopen(QFile::encodeName(local).constData(), RTLD_NOW) : nullptr;
    if (handle_ == nullptr && presentLocally) {
        // The file is there but does not load: a broken or foreign library.
        qCWarning(lcDevice) << "reader library" << local << "failed:" << ::dlerror();
        prompter_.error(QStringLiteral("提示"),
                        QStringLiteral("加载身份证读卡器出错！请检查后重试"));
        return false;
    }
    if (handle_ == nullptr)
        handle_ = ::dlopen(kReaderLibrary, RTLD_NOW);
    if (handle_ == nullptr) {
        qCWarning(lcDevice) << "reader library not found:" << ::dlerror();
        prompter_.error(QStringLiteral("提示"), QStringLiteral("加载读卡器驱动错误！"));
        return false;
    }
    initComm_ = reinterpret_cast<InitCommFn>(::dlsym(handle_, "InitComm"));
    closeComm_ = reinterpret_cast<VoidFn>(::dlsym(handle_, "CloseComm"));
    authenticate_ = reinterpret_cast<VoidFn>(::dlsym(handle_, "Authenticate"));
    readBaseMsg_ = reinterpret_cast<ReadBaseMsgFn>(::dlsym(handle_, "ReadBaseMsg"));
    qCInfo(lcDevice) << "reader library loaded";
    return true;
}

void CardReader::unload() {
    initComm_ = nullptr;
    closeComm_ = nullptr;
    authenticate_ = nullptr;
    readBaseMsg_ = nullptr;
    if (handle_ != nullptr)
        ::dlclose(handle_);
    handle_ = nullptr;
}

bool CardReader::initCommBound() const {
    return initComm_ != nullptr;
}

int CardReader::initComm(int port) {
    return initComm_ ? initComm_(port) : 0;
}

void CardReader::closeComm() {
    if (closeComm_)
        closeComm_();
}

int CardReader::authenticate() {
    return authenticate_ ? authenticate_() : 0;
}

int CardReader::readBaseMsg(unsigned char* block, int* length) {
    return readBaseMsg_ ? readBaseMsg_(block, length) : 0;
}

} // namespace qv
