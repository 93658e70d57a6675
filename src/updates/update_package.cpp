#include "update_package.h"

#include "core/errors.h"
#include "core/gbk_codec.h"
#include "core/version.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSet>
#include <QStringDecoder>
#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zip.h>

namespace qv {

namespace {

// What the central directory says of one entry, read byte for byte: libzip hands names out as
// C strings with any NUL turned into a blank, which would hide a name cut short by a NUL.
struct RawEntry {
    QByteArray name;
    bool utf8 = false;
    quint8 madeBy = 0;
    quint32 externalAttributes = 0;
};

quint16 le16(const QByteArray& b, qint64 at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.constData() + at);
    return quint16(p[0] | (p[1] << 8));
}
quint32 le32(const QByteArray& b, qint64 at) {
    return quint32(le16(b, at)) | (quint32(le16(b, at + 2)) << 16);
}
quint64 le64(const QByteArray& b, qint64 at) {
    return quint64(le32(b, at)) | (quint64(le32(b, at + 4)) << 32);
}

std::optional<std::vector<RawEntry>> readCentralDirectory(const QByteArray& zip) {
    constexpr qint64 kEndSize = 22;
    const qint64 size = zip.size();
    if (size < kEndSize)
        return std::nullopt;
    qint64 end = -1;
    for (qint64 at = size - kEndSize; at >= 0 && at >= size - kEndSize - 0xFFFF; --at) {
        if (le32(zip, at) == 0x06054b50 && at + kEndSize + le16(zip, at + 20) <= size) {
            end = at;
            break;
        }
    }
    if (end < 0)
        return std::nullopt;
    quint64 count = le16(zip, end + 10);
    quint64 dirSize = le32(zip, end + 12);
    quint64 dirOffset = le32(zip, end + 16);
    if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) {
        const qint64 locator = end - 20;
        if (locator < 0 || le32(zip, locator) != 0x07064b50)
            return std::nullopt;
        const quint64 end64 = le64(zip, locator + 8);
        if (end64 + 56 > quint64(size) || le32(zip, qint64(end64)) != 0x06064b50)
            return std::nullopt;
        count = le64(zip, qint64(end64) + 32);
        dirSize = le64(zip, qint64(end64) + 40);
        dirOffset = le64(zip, qint64(end64) + 48);
    }
    if (dirOffset > quint64(size) || dirSize > quint64(size) - dirOffset)
        return std::nullopt;

    std::vector<RawEntry> entries;
    qint64 at = qint64(dirOffset);
    const qint64 dirEnd = qint64(dirOffset + dirSize);
    for (quint64 i = 0; i < count; ++i) {
        if (at + 46 > dirEnd || le32(zip, at) != 0x02014b50)
            return std::nullopt;
        const qint64 nameLength = le16(zip, at + 28);
        const qint64 next = at + 46 + nameLength + le16(zip, at + 30) + le16(zip, at + 32);
        if (next > dirEnd)
            return std::nullopt;
        RawEntry e;
        e.madeBy = quint8(le16(zip, at + 4) >> 8);
        e.utf8 = (le16(zip, at + 8) & 0x0800) != 0;
        e.externalAttributes = le32(zip, at + 38);
        e.name = zip.mid(at + 46, nameLength);
        entries.push_back(std::move(e));
        at = next;
    }
    return entries;
}

std::optional<QString> decodeGbk(const QByteArray& raw) {
    const auto name = gbkToUtf8(raw.toStdString(), GbkBadInput::Refuse);
    if (!name)
        return std::nullopt;
    return QString::fromStdString(*name);
}

std::optional<QString> decodeUtf8(const QByteArray& raw) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString name = decoder.decode(raw);
    if (decoder.hasError())
        return std::nullopt;
    return name;
}

bool isControl(QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0);
}

// A name as a box may show it: control characters as "?".
QString printable(QString name) {
    for (QChar& c : name)
        if (isControl(c))
            c = QLatin1Char('?');
    return name;
}

// Zip tools on Linux write UTF-8 names without the flag; a GBK name is hardly ever valid UTF-8.
std::optional<QString> decodeName(const RawEntry& e) {
    if (e.utf8)
        return decodeUtf8(e.name);
    if (auto name = decodeUtf8(e.name))
        return name;
    return decodeGbk(e.name);
}

bool isSafeName(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    // NUL, line ends, escapes: nothing a file name needs, and much a log or a shell misreads.
    if (std::any_of(name.begin(), name.end(), isControl))
        return false;
    const auto parts = name.split(QLatin1Char('/'));
    return std::none_of(parts.begin(), parts.end(),
                        [](const QString& part) { return part == QLatin1String(".."); });
}

bool isSymbolicLink(const RawEntry& e) {
    return e.madeBy == ZIP_OPSYS_UNIX && ((e.externalAttributes >> 16) & S_IFMT) == S_IFLNK;
}

// The permission bits a staged file gets: the maker's, never set-id or sticky, always readable
// and writable by its owner.
quint32 entryMode(const RawEntry& e, const QByteArray& data) {
    const quint32 unixMode = e.externalAttributes >> 16;
    if (e.madeBy == ZIP_OPSYS_UNIX && (unixMode & S_IFMT) == S_IFREG)
        return (unixMode & 0777) | 0600;
    return data.startsWith("\x7F"
                           "ELF")
               ? 0755
               : 0644;
}

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

QString notAZip() {
    return QStringLiteral("更新文件不是有效的zip压缩包！");
}
[[noreturn]] void refuse(const QString& why) {
    throw UpdateRefused(why);
}

QString tooLarge() {
    return QStringLiteral("更新文件过大（单个文件或总计超过512MB）！");
}

} // namespace

UpdatePackage UpdatePackage::read(const QByteArray& zip) {

    const auto raw = readCentralDirectory(zip);
    if (!raw)
        refuse(notAZip());
    // The names as stored, before libzip reads them its own way.
    for (const RawEntry& e : *raw) {
        const auto name = decodeName(e);
        if (!name)
            refuse(QStringLiteral("更新文件的文件名编码无法识别：%1")
                       .arg(QString::fromLatin1(e.name.toPercentEncoding())));
        if (!isSafeName(*name))
            refuse(QStringLiteral("更新文件含有不安全的文件名：%1").arg(printable(*name)));
        if (isSymbolicLink(e))
            refuse(QStringLiteral("更新文件含有符号链接：%1").arg(*name));
    }

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_buffer_create(zip.constData(), zip_uint64_t(zip.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        refuse(notAZip());
    }
    std::unique_ptr<zip_t, ZipDiscard> archive(
        zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        refuse(notAZip());
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0 || quint64(count) != raw->size())
        refuse(notAZip());

    // Every name and every declared size first: a bad archive is refused before anything is
    // inflated.
    std::vector<QString> names;
    qint64 declaredTotal = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &st) != 0 ||
            !(st.valid & ZIP_STAT_SIZE))
            refuse(notAZip());
        if (st.size > zip_uint64_t(kMaxBytes))
            refuse(tooLarge());
        declaredTotal += qint64(st.size);
        if (declaredTotal > kMaxBytes)
            refuse(tooLarge());
        names.push_back(*decodeName((*raw)[size_t(i)]));
    }

    UpdatePackage package;
    qint64 total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        zip_stat_index(archive.get(), zip_uint64_t(i), 0, &st);
        const QString& name = names[size_t(i)];
        const bool folder = name.endsWith(QLatin1Char('/'));
        if (folder && st.size == 0)
            continue;
        const QString damaged = QStringLiteral("更新文件已损坏：%1").arg(name);
        std::unique_ptr<zip_file_t, ZipFileClose> file(
            zip_fopen_index(archive.get(), zip_uint64_t(i), 0));
        if (!file)
            refuse(damaged);
        QByteArray data;
        data.reserve(qsizetype(st.size));
        char block[64 * 1024];
        for (;;) {
            const zip_int64_t n = zip_fread(file.get(), block, sizeof block);
            if (n < 0)
                refuse(damaged);
            if (n == 0)
                break;
            // The inflated bytes are counted as they come: a header may understate them.
            total += n;
            if (data.size() + n > qint64(st.size) || total > kMaxBytes)
                refuse(data.size() + n > qint64(st.size) ? damaged : tooLarge());
            data.append(block, qsizetype(n));
        }
        if (data.size() != qint64(st.size))
            refuse(damaged);
        if (folder)
            continue;
        const qint64 size = data.size();
        const quint32 mode = entryMode((*raw)[size_t(i)], data);
        package.entries_.push_back({name, std::move(data), size, mode});
    }
    return package;
}

bool verifyUpdateSignature(const QByteArray& data, const QByteArray& signature,
                           const QString& publicKeyBase64) noexcept {
    try {
        QByteArray sig = signature;
        if (sig.size() != 64) {
            const auto decoded = QByteArray::fromBase64Encoding(
                signature.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded)
                return false;
            sig = *decoded;
        }
        const auto key = QByteArray::fromBase64Encoding(publicKeyBase64.trimmed().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
        if (sig.size() != 64 || !key || (*key).size() != 32)
            return false;
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>((*key).constData()),
                                        size_t((*key).size())),
            &EVP_PKEY_free);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        if (!pkey || !ctx ||
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
            return false;
        return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.constData()),
                                size_t(sig.size()),
                                reinterpret_cast<const unsigned char*>(data.constData()),
                                size_t(data.size())) == 1;
    } catch (...) {
        return false;
    }
}

UpdateManifest UpdateManifest::read(const QByteArray& text, const QString& publicKey) {
    if (text.size() > kMaxBytes)
        refuse(QStringLiteral("manifest larger than %1 bytes").arg(kMaxBytes));
    const QByteArray marker = "\nsignature=";
    const qsizetype at = text.lastIndexOf(marker);
    if (at < 0)
        refuse(QStringLiteral("no signed manifest"));
    const QByteArray body = text.left(at + 1);
    const QByteArray signature = text.mid(at + marker.size()).trimmed();
    if (publicKey.trimmed().isEmpty())
        refuse(QStringLiteral("no update key configured"));
    if (!verifyUpdateSignature(body, signature, publicKey))
        refuse(QStringLiteral("manifest signature not valid"));

    const QList<QByteArray> lines = body.split('\n');
    if (lines.value(0) != "quorvant-update 1")
        refuse(QStringLiteral("unknown manifest format"));
    UpdateManifest m;
    QSet<QByteArray> seen;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.isEmpty())
            continue;
        const qsizetype eq = line.indexOf('=');
        const QByteArray key = line.left(eq);
        const QByteArray value = line.mid(eq + 1);
        if (eq <= 0 || seen.contains(key))
            refuse(QStringLiteral("malformed manifest line"));
        seen.insert(key);
        bool ok = true;
        if (key == "kind") {
            ok = value == "component" || value == "app";
            m.kind = value == "app" ? UpdateKind::Application : UpdateKind::Component;
        } else if (key == "version") {
            m.version = QString::fromUtf8(value);
            ok = !m.version.isEmpty() && m.version.size() <= 64 &&
                 std::none_of(value.begin(), value.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20; });
        } else if (key == "size") {
            m.size = value.toLongLong(&ok);
            ok = ok && m.size >= 0;
        } else if (key == "sha256") {
            m.sha256 = QByteArray::fromHex(value);
            ok = value.size() == 64 && m.sha256.size() == 32;
        }
        if (!ok)
            refuse(QStringLiteral("manifest value of %1 not valid").arg(QLatin1String(key)));
    }
    for (const char* required : {"kind", "version", "size", "sha256"})
        if (!seen.contains(required))
            refuse(QStringLiteral("manifest without %1").arg(QLatin1String(required)));
    return m;
}

bool UpdateManifest::describes(const QByteArray& archive) const {
    return archive.size() == size &&
           QCryptographicHash::hash(archive, QCryptographicHash::Sha256) == sha256;
}

std::optional<std::vector<int>> parseVersion(const QString& text) {
    QString t = text.trimmed();
    if (t.startsWith(QLatin1Char('V'), Qt::CaseInsensitive))
        t.remove(0, 1);
    if (t.isEmpty())
        return std::nullopt;
    std::vector<int> parts;
    for (const QString& part : t.split(QLatin1Char('.'))) {
        bool ok = false;
        const int n = part.toInt(&ok);
        if (!ok || n < 0 || part.size() > 6 ||
            !std::all_of(part.begin(), part.end(), [](QChar c) { return c.isDigit(); }))
            return std::nullopt;
        parts.push_back(n);
    }
    return parts;
}

int compareVersions(const std::vector<int>& a, const std::vector<int>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const int x = i < a.size() ? a[i] : 0;
        const int y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

std::optional<int> versionInTenths(const QString& text) {
    const auto v = Version::parse(text);
    if (!v)
        return std::nullopt;
    return v->tenths();
}

SignedUpdate readSignedUpdate(const QByteArray& zip, const QByteArray& manifest,
                              const QString& publicKey, UpdateKind kind) {
    SignedUpdate signedUpdate{.package = {}, .manifest = UpdateManifest::read(manifest, publicKey)};
    const UpdateManifest& m = signedUpdate.manifest;
    if (m.kind != kind)
        refuse(QStringLiteral("signed for the other kind of update"));
    if (!m.describes(zip))
        refuse(QStringLiteral("the archive is not the one signed"));
    signedUpdate.package = UpdatePackage::read(zip);
    if (kind == UpdateKind::Component) {
        for (const UpdateEntry& e : signedUpdate.package.entries())
            if (e.name == QLatin1String("version.txt") &&
                QString::fromUtf8(e.data).trimmed() != m.version.trimmed())
                refuse(QStringLiteral("version.txt says another version than the signed"));
    }
    return signedUpdate;
}

MappedFile::MappedFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const qint64 size = file.size();
    if (size == 0) {
        ok_ = true;
        return;
    }
    if (size < 0 || size > UpdatePackage::kMaxBytes)
        return;
    // A private read-only mapping: the pages belong to the file, not to the process's heap.
    void* map = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, file.handle(), 0);
    if (map == MAP_FAILED)
        return;
    map_ = map;
    size_ = qsizetype(size);
    bytes_ = QByteArray::fromRawData(static_cast<const char*>(map_), size_);
    ok_ = true;
}

MappedFile::~MappedFile() {
    bytes_ = QByteArray();
    if (map_)
        ::munmap(map_, size_t(size_));
}

void writeFileWithMode(const QString& path, const QByteArray& data, quint32 mode) {
    writeFileReplacing(path, data);
    // Written readable by its owner first; the maker's bits once complete.
    const QByteArray name = QFile::encodeName(path);
    if (::chmod(name.constData(), mode_t(mode & 0777)) != 0)
        throw StationError(QStringLiteral("无法设置文件权限 %1").arg(path));
}

} // namespace qv
