/*
 * Checks the decoding of a 192-byte card text block. decodeCardBlock reads the fields at fixed
 * offsets, and cardPanelFor turns them into panel texts, keeping the previous panel's value where
 * a date does not read. cardRecordFor then builds the trimmed record from the panel, and
 * decodeGbkField is also tested alone on bytes that have no GBK meaning.
 */
#include "station/card_decoder.h"

#include <gtest/gtest.h>

namespace {

// Builds a text block from (offset, bytes) pairs.
QByteArray blockWith(std::initializer_list<std::pair<int, QByteArray>> fields) {
    // Starts from zero bytes so that unset fields read as empty. Replacing with the same length
    // overwrites in place, which keeps the block at 192 bytes.
    QByteArray block(192, '\0');
    for (const auto& [offset, bytes] : fields)
        block.replace(offset, bytes.size(), bytes);
    return block;
}

// Birth dates are shown with year, month and day unit signs, and validity as start - end with
// dots; an end field that is not eight digits leaves only the start. A zero byte ends a field: it
// drops XYZ from the name and leaves 1990 too short to be a date. In the fifth case the positional
// initializer fills the previous birthDay and expire, which the dates that fail to read leave
// untouched.
TEST(CardDecoding, FieldsDatesAndValidity) {
    struct Case {
        const char* what;
        QByteArray block;
        qv::CardPanelTexts previous;
        QString name, birthDay, expire;
    };
    const QByteArray keLin = QByteArray::fromHex("bfc2c1d5");
    const Case cases[] = {
        {"eight-digit end",
         blockWith({{0, keLin}, {44, "19680510"}, {174, "20150620"}, {183, "20350620"}}),
         {},
         QStringLiteral("柯琳"),
         QStringLiteral("1968年05月10日"),
         QStringLiteral("2015.06.20 - 2035.06.20")},
        {"valid without end date",
         blockWith({{0, keLin},
                    {44, "19560409"},
                    {174, "20160315"},
                    {183, QByteArray::fromHex("b3a4c6da")}}),
         {},
         QStringLiteral("柯琳"),
         QStringLiteral("1956年04月09日"),
         QStringLiteral("2016.03.15")},
        {"rare character, its trail byte below 0x80",
         blockWith({{0, QByteArray::fromHex("c5b7d1f4da53")}}),
         {},
         QStringLiteral("欧阳赟"),
         {},
         {}},
        {"field ended early by a zero byte",
         blockWith({{0, QByteArray::fromHex("d5c5c8fd") + '\0' + "XYZ"},
                    {44, QByteArray("1990") + '\0' + "0102"}}),
         {},
         QStringLiteral("张三"),
         {},
         {}},
        {"dates that do not read keep the previous panel",
         blockWith({{44, "1990-1-2"}, {174, "2019"}}),
         {{}, {}, {}, QStringLiteral("before"), {}, {}, {}, QStringLiteral("earlier")},
         {},
         QStringLiteral("before"),
         QStringLiteral("earlier")},
        {"date found inside other text",
         blockWith({{44, "x19900102"}}),
         {},
         {},
         QStringLiteral("1990年01月02日"),
         {}},
    };
    for (const Case& c : cases) {
        const qv::CardPanelTexts panel = qv::cardPanelFor(qv::decodeCardBlock(c.block), c.previous);
        EXPECT_EQ(panel.name, c.name) << c.what;
        EXPECT_EQ(panel.birthDay, c.birthDay) << c.what;
        EXPECT_EQ(panel.expire, c.expire) << c.what;
    }
}

// The panel keeps the decoded text as it is, space and tab included. Only cardRecordFor trims,
// dropping the name's space and tab and the address's CR LF. RZres starts at 0 for a freshly read
// card.
TEST(CardDecoding, EveryFieldFromItsOffsetAndTheRecordTrimmed) {
    const QByteArray block = blockWith({
        {0, " " + QByteArray::fromHex("cdf5cee5") + "\t"}, // " 王五\t"
        {31, QByteArray::fromHex("c4d0")},                 // 男
        {34, QByteArray::fromHex("baba")},                 // 汉
        {44, "19900102"},
        {53, QByteArray::fromHex("b1b1bea9cad0") + "\r\n"}, // 北京市
        {124, "11010819900102001X"},
        {143, QByteArray::fromHex("b1b1bea9cad0")},
        {174, "20200101"},
        {183, "20300101"},
    });
    const qv::CardPanelTexts panel = qv::cardPanelFor(qv::decodeCardBlock(block), {});
    EXPECT_EQ(panel.name, QStringLiteral(" 王五\t")) << "the panel shows the text as decoded";
    const qv::TIdCardRec card = qv::cardRecordFor(panel);
    EXPECT_EQ(card.Name, QStringLiteral("王五"));
    EXPECT_EQ(card.Gender, QStringLiteral("男"));
    EXPECT_EQ(card.Folk, QStringLiteral("汉"));
    EXPECT_EQ(card.Birth, QStringLiteral("1990年01月02日"));
    EXPECT_EQ(card.Addr, QStringLiteral("北京市"));
    EXPECT_EQ(card.ID, QStringLiteral("11010819900102001X"));
    EXPECT_EQ(card.Agency, QStringLiteral("北京市"));
    EXPECT_EQ(card.Valid, QStringLiteral("2020.01.01 - 2030.01.01"));
    EXPECT_EQ(card.RZres, 0);
}

// The literal is split after \xff so that the hex escape does not swallow AB. The invalid first
// byte and the final 0x81 with no byte after it each become one U+FFFD. Decoding goes on between
// them, so AB survives.
TEST(CardDecoding, BytesWithoutGbkMeaningDoNotStopTheField) {
    const QString text = qv::decodeGbkField("\xff"
                                            "AB\x81",
                                            4);
    EXPECT_EQ(text, QStringLiteral("\uFFFDAB\uFFFD"));
}

} // namespace
