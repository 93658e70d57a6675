#pragma once

#include <QString>

namespace qv {

class Prompter;

// The reader library loaded at run time by its bare name: first from the program folder, then
// from the system's library path. The calls are virtual so that tests can stand in a reader.
class CardReader {
public:
    static constexpr int kPort = 1001;
    static constexpr int kBlockSize = 192;

    CardReader(Prompter& prompter, QString programDir);
    virtual ~CardReader();
    CardReader(const CardReader&) = delete;
    CardReader& operator=(const CardReader&) = delete;

    // Loads and binds the library; shows the error box and returns false when it cannot.
    bool load();
    void unload();
    bool loaded() const { return handle_ != nullptr; }

    // An entry point that was not bound answers 0, like a reader that does not respond.
    virtual bool initCommBound() const;
    virtual int initComm(int port);
    virtual void closeComm();
    virtual int authenticate();
    // `block` holds at least kBlockSize bytes.
    virtual int readBaseMsg(unsigned char* block, int* length);

private:
    using InitCommFn = int (*)(int);
    using VoidFn = int (*)();
    using ReadBaseMsgFn = int (*)(unsigned char*, int*);

    Prompter& prompter_;
    QString programDir_;
    void* handle_ = nullptr;
    InitCommFn initComm_ = nullptr;
    VoidFn closeComm_ = nullptr;
    VoidFn authenticate_ = nullptr;
    ReadBaseMsgFn readBaseMsg_ = nullptr;
};

} // namespace qv
