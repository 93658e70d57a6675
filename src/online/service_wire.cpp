#include "service_wire.h"

#include <QStringList>
#include <iconv.h>
#include <memory>
#include <openssl/evp.h>

namespace qv {

namespace {

constexpr int kBlock = 16;

struct IconvCloser {
    void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
};

// GBK bytes of one character, or nothing when GBK has no such character.
std::optional<QByteArray> gbkBytes(iconv_t cd, const QByteArray& utf8) {
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    QByteArray in = utf8;
    char out[8];
    char* inPtr = in.data();
    size_t inLeft = size_t(in.size());
    char* outPtr = out;
    size_t outLeft = sizeof out;
    if (::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == size_t(-1) || inLeft != 0)
        return std::nullopt;
    return QByteArray(out, int(sizeof out - outLeft));
}

std::unique_ptr<void, IconvCloser> openGbk() {
    iconv_t cd = ::iconv_open("GBK", "UTF-8");
    return std::unique_ptr<void, IconvCloser>(cd == iconv_t(-1) ? nullptr : cd);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::optional<QByteArray> aesEcb(bool encrypt, const QByteArray& key, const QByteArray& in) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || key.size() != kBlock ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.constData()), nullptr,
                          encrypt ? 1 : 0) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0); // the padding is checked here, not by OpenSSL
    QByteArray out(in.size() + kBlock, Qt::Uninitialized);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(in.constData()),
                         int(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
        return std::nullopt;
    out.truncate(n + tail);
    return out;
}

} // namespace

QString reduceToGbk(const QString& text) {
    auto cd = openGbk();
    QString out;
    out.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        const QString ch = QString::fromUcs4(&c, 1);
        // An unpaired surrogate has no meaning in any code page.
        const bool held = cd && !(c >= 0xD800 && c <= 0xDFFF) &&
                          gbkBytes(static_cast<iconv_t>(cd.get()), ch.toUtf8()).has_value();
        out += held ? ch : QStringLiteral("?");
    }
    return out;
}

QString jsonStringLiteral(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        switch (c) {
        case u'"':
            out += QLatin1String("\\\"");
            break;
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'\b':
            out += QLatin1String("\\b");
            break;
        case u'\f':
            out += QLatin1String("\\f");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c < 0x20)
                out += QStringLiteral("\\u%1").arg(unsigned(c), 4, 16, QLatin1Char('0'));
            else
                out += ch;
        }
    }
    out += QLatin1Char('"');
    return out;
}

QByteArray buildQueryBody(const QString& action, int64_t comparisonCount, const QString& advice,
                          const QString& machineId) {
    const QString text =
        QStringLiteral("{\"appname\":%1,\"action\":%2,\"cmpcnt\":%3,"
                       "\"advice\":%4,\"uid\":%5}")
            .arg(jsonStringLiteral(QStringLiteral("pelmora")), jsonStringLiteral(action),
                 jsonStringLiteral(QString::number(comparisonCount)), jsonStringLiteral(advice),
                 jsonStringLiteral(machineId));
    return reduceToGbk(text).toUtf8();
}

QByteArray componentKeyBytes(const QString& keyText) {
    QByteArray key(kBlock, '\0');
    QByteArray bytes;
    if (auto cd = openGbk()) {
        for (const char32_t c : keyText.toUcs4())
            bytes += gbkBytes(static_cast<iconv_t>(cd.get()), QString::fromUcs4(&c, 1).toUtf8())
                         .value_or(QByteArray("?"));
    }
    std::copy_n(bytes.constData(), std::min<qsizetype>(bytes.size(), kBlock), key.data());
    return key;
}

std::optional<QString> decipherComponentUrl(const QString& text, const QByteArray& key) {
    const auto decoded = QByteArray::fromBase64Encoding(reduceToGbk(text).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() % kBlock != 0)
        return std::nullopt;
    const auto plain = aesEcb(false, key, decoded.decoded);
    if (!plain)
        return std::nullopt;
    const int count = static_cast<unsigned char>(plain->back());
    if (count < 1 || count > kBlock || count > plain->size())
        return std::nullopt;
    for (qsizetype i = plain->size() - count; i < plain->size(); ++i)
        if (static_cast<unsigned char>(plain->at(i)) != count)
            return std::nullopt;
    QByteArray bytes = plain->left(plain->size() - count);
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    return reduceToGbk(QString::fromUtf8(bytes));
}

QString encipherComponentUrl(const QString& url, const QByteArray& key) {
    QByteArray plain = url.toUtf8();
    const int count = kBlock - int(plain.size() % kBlock);
    plain.append(count, char(count));
    const auto cipher = aesEcb(true, key, plain);
    return cipher ? QString::fromLatin1(cipher->toBase64()) : QString();
}

} // namespace qv
