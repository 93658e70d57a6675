#include "service_wire.h"

#include "core/gbk_codec.h"

#include <QStringList>
#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <string>

namespace qv {

namespace {

constexpr int kBlock = 16;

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
    QString out;
    out.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        const QString ch = QString::fromUcs4(&c, 1);
        // An unpaired surrogate has no meaning in any code page.
        const bool held = !(c >= 0xD800 && c <= 0xDFFF) &&
                          utf8ToGbk(ch.toStdString(), GbkBadInput::Refuse).has_value();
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
    const std::string bytes =
        utf8ToGbk(keyText.toStdString(), GbkBadInput::Replace).value_or(std::string());
    std::copy_n(bytes.data(), std::min<size_t>(bytes.size(), kBlock), key.data());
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
