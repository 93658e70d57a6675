#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace qv {

// One card's data and the outcome of its verification.
struct TIdCardRec {
    QString Name, Gender, Folk, Birth, Addr, ID, Agency, Valid;
    int32_t RZres = 0;    // 1 pass, 0 fail or not yet compared
    float RZscore = 0.0f; // similarity of the pass, 0 after a time-out

    void reset() { *this = TIdCardRec{}; }
};

// What one finished verification leaves to be recorded.
struct VerificationOutcome {
    TIdCardRec card;
    QByteArray cardPhoto; // complete BMP file image, empty when there is none
    QByteArray facePhoto; // face crop of the attempt, empty when no face was seen
};

} // namespace qv
