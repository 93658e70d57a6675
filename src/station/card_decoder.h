#pragma once

#include "station_display.h"
#include "station_state.h"

#include <QByteArray>
#include <QString>

namespace qv {

// The raw texts of a card's text block, each decoded from GBK up to its first zero byte.
struct CardBlockFields {
    QString name, gender, folk, birth, address, id, agency, validFrom, validTo;
};

// `block` holds the reader's 192 bytes (a shorter one reads as zero-filled).
CardBlockFields decodeCardBlock(const QByteArray& block);

// GBK bytes up to the first zero; a byte sequence without a GBK meaning becomes U+FFFD.
QString decodeGbkField(const char* data, int length);

// The panel texts for a card. The date fields keep `previous` where the card's date does not
// read as eight digits.
CardPanelTexts cardPanelFor(const CardBlockFields& fields, const CardPanelTexts& previous);

// The card record from the panel texts, each trimmed of blanks and control characters.
TIdCardRec cardRecordFor(const CardPanelTexts& panel);

QString trimCardText(const QString& text);

// A citizen ID number as a card carries it: 18 ASCII characters, an area code not starting with
// 0, a real birth date, and a digit or "X" last. A block without one was not read.
bool isWellFormedCardId(const QString& id);

} // namespace qv
