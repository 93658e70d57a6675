#include "voice_prompts.h"

#include "core/logging.h"

#include <QFile>
#include <QSoundEffect>
#include <QUrl>

namespace qv {

const char* clipResourceName(VoiceClip clip) {
    switch (clip) {
    case VoiceClip::Pass:
        return "RES_WAV_PASS";
    case VoiceClip::Fail:
        return "RES_WAV_FAIL";
    case VoiceClip::Look:
        return "RES_WAV_LOOK";
    case VoiceClip::Range:
        return "RES_WAV_RANGE";
    case VoiceClip::NoMan:
        return "RES_WAV_NOMAN";
    case VoiceClip::TurnLeft:
        return "RES_WAV_LEFT";
    case VoiceClip::TurnRight:
        return "RES_WAV_RIGHT";
    }
    return "";
}

QByteArray loadClip(VoiceClip clip) {
    QFile f(QStringLiteral(":/") + clipResourceName(clip));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

VoicePrompts::VoicePrompts(const StationSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings) {
    for (int i = 0; i < static_cast<int>(effects_.size()); ++i) {
        auto* e = new QSoundEffect(this);
        e->setSource(QUrl(QStringLiteral("qrc:/") + clipResourceName(static_cast<VoiceClip>(i))));
        effects_[static_cast<size_t>(i)] = e;
    }
}

void VoicePrompts::play(VoiceClip clip) {
    if (!settings_.Sound)
        return;
    for (QSoundEffect* e : effects_)
        e->stop();
    qCDebug(lcStation) << "voice" << clipResourceName(clip);
    effects_[static_cast<size_t>(clip)]->play();
}

} // namespace qv
