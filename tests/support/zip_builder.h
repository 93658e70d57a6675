#pragma once

// Builds zip archives byte by byte, so a test can make exactly the archive that shows a fault:
// raw name bytes (NUL, backslash, GBK), the UTF-8 flag, Unix modes (symbolic links), and sizes
// that lie. Needs zlib (ZLIB::ZLIB).

#include <QByteArray>
#include <QString>
#include <vector>
#include <zlib.h>

namespace qv::test {

struct ZipItem {
    QByteArray name; // raw bytes as stored
    QByteArray data;
    bool utf8 = true;         // the "name is UTF-8" flag
    quint32 mode = 0100644;   // Unix mode; 0120777 makes a symbolic link
    bool deflate = false;     // stored otherwise
    qint64 declaredSize = -1; // the uncompressed size written in the headers; -1: the true one
};

inline QByteArray rawDeflate(const QByteArray& data) {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&s, uLong(data.size()))), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    out.resize(qsizetype(s.total_out));
    deflateEnd(&s);
    return out;
}

inline QByteArray makeZip(const std::vector<ZipItem>& items) {
    auto put16 = [](QByteArray& b, quint32 v) {
        b.append(char(v & 0xFF));
        b.append(char((v >> 8) & 0xFF));
    };
    auto put32 = [&](QByteArray& b, quint32 v) {
        put16(b, v & 0xFFFF);
        put16(b, v >> 16);
    };
    QByteArray out, central;
    for (const ZipItem& item : items) {
        const QByteArray body = item.deflate ? rawDeflate(item.data) : item.data;
        const auto crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(item.data.constData()),
                                       uInt(item.data.size())));
        const auto size = quint32(item.declaredSize >= 0 ? item.declaredSize : item.data.size());
        const quint32 flags = item.utf8 ? 0x0800 : 0;
        const quint32 method = item.deflate ? 8 : 0;
        const auto offset = quint32(out.size());

        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, quint32(body.size()));
        put32(out, size);
        put16(out, quint32(item.name.size()));
        put16(out, 0);
        out.append(item.name);
        out.append(body);

        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 20);
        put16(central, 20);
        put16(central, flags);
        put16(central, method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, quint32(body.size()));
        put32(central, size);
        put16(central, quint32(item.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, item.mode << 16);
        put32(central, offset);
        central.append(item.name);
    }
    const auto dirOffset = quint32(out.size());
    out.append(central);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint32(items.size()));
    put16(out, quint32(items.size()));
    put32(out, quint32(central.size()));
    put32(out, dirOffset);
    put16(out, 0);
    return out;
}

} // namespace qv::test
