#include "card_decoder.h"

#include "core/gbk_codec.h"

#include <QDate>
#include <QRegularExpression>
#include <algorithm>
#include <string>

namespace qv {

namespace {

struct Slot {
    int offset;
    int width;
};
constexpr Slot kName{0, 31}, kGender{31, 3}, kFolk{34, 10}, kBirth{44, 9}, kAddress{53, 71},
    kId{124, 19}, kAgency{143, 31}, kValidFrom{174, 9}, kValidTo{183, 9};
constexpr int kBlockSize = 192;

const QRegularExpression& datePattern() {
    static const QRegularExpression re(QStringLiteral("(\\d{4})(\\d{2})(\\d{2})"));
    return re;
}

} // namespace

QString decodeGbkField(const char* data, int length) {
    const auto end = static_cast<size_t>(std::find(data, data + length, '\0') - data);
    if (end == 0)
        return {};
    return QString::fromStdString(
        gbkToUtf8(std::string_view(data, end), GbkBadInput::Replace).value_or(std::string()));
}

CardBlockFields decodeCardBlock(const QByteArray& block) {
    QByteArray full = block.left(kBlockSize);
    full.append(QByteArray(kBlockSize - full.size(), '\0'));
    auto field = [&](Slot s) { return decodeGbkField(full.constData() + s.offset, s.width); };
    return {field(kName), field(kGender), field(kFolk),      field(kBirth),  field(kAddress),
            field(kId),   field(kAgency), field(kValidFrom), field(kValidTo)};
}

CardPanelTexts cardPanelFor(const CardBlockFields& fields, const CardPanelTexts& previous) {
    CardPanelTexts panel;
    panel.name = fields.name;
    panel.gender = fields.gender;
    panel.folk = fields.folk;
    panel.address = fields.address;
    panel.idNumber = fields.id;
    panel.agency = fields.agency;

    panel.birthDay = previous.birthDay;
    if (const auto m = datePattern().match(fields.birth); m.hasMatch())
        panel.birthDay = m.captured(1) + QStringLiteral("年") + m.captured(2) +
                         QStringLiteral("月") + m.captured(3) + QStringLiteral("日");

    panel.expire = previous.expire;
    if (const auto m = datePattern().match(fields.validFrom); m.hasMatch())
        panel.expire = m.captured(1) + u'.' + m.captured(2) + u'.' + m.captured(3);
    // A card valid without end date ("长期") shows the start date only.
    if (const auto m = datePattern().match(fields.validTo); m.hasMatch())
        panel.expire +=
            QStringLiteral(" - ") + m.captured(1) + u'.' + m.captured(2) + u'.' + m.captured(3);
    return panel;
}

QString trimCardText(const QString& text) {
    auto blank = [](QChar c) { return c.isSpace() || c.category() == QChar::Other_Control; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

TIdCardRec cardRecordFor(const CardPanelTexts& panel) {
    TIdCardRec card;
    card.Name = trimCardText(panel.name);
    card.Gender = trimCardText(panel.gender);
    card.Folk = trimCardText(panel.folk);
    card.Birth = trimCardText(panel.birthDay);
    card.Addr = trimCardText(panel.address);
    card.ID = trimCardText(panel.idNumber);
    card.Agency = trimCardText(panel.agency);
    card.Valid = trimCardText(panel.expire);
    return card;
}

bool isWellFormedCardId(const QString& id) {
    static const QRegularExpression re(
        QStringLiteral("^[1-9][0-9]{5}([0-9]{4})([0-9]{2})([0-9]{2})[0-9]{3}[0-9Xx]\\z"));
    const auto m = re.match(id);
    return m.hasMatch() &&
           QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()).isValid();
}

} // namespace qv
