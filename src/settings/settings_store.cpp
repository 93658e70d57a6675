#include "settings_store.h"

#include "core/logging.h"
#include "core/prompter.h"

#include <charconv>
#include <cmath>

namespace qv {

namespace {
const QString kSection = QStringLiteral("SYSTEM");
constexpr float kDefaultSense = 0.82f;

std::optional<int32_t> readInteger(IniFile& ini, const char* key) {
    const auto text = ini.value(kSection, key);
    return text ? parseIniInteger(*text) : std::nullopt;
}
} // namespace

std::optional<int32_t> parseIniInteger(const QString& raw) {
    const QString text = raw.trimmed();
    bool ok = false;
    qlonglong v = 0;
    if (text.startsWith("0x", Qt::CaseInsensitive)) {
        const QString digits = text.mid(2);
        if (digits.isEmpty() || digits.startsWith('+') || digits.startsWith('-'))
            return std::nullopt;
        v = digits.toLongLong(&ok, 16);
    } else {
        v = text.toLongLong(&ok, 10);
    }
    if (!ok || v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(v);
}

QString formatSense(float sense) {
    // The shortest text that reads back to the same single value: what the operator typed
    // (0.82, not the widened 0.819999992847443), and free of the process locale.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, sense);
    return QString::fromLatin1(buf, static_cast<qsizetype>(r.ptr - buf));
}

SettingsStore::SettingsStore(QString iniPath, Prompter& prompter)
    : ini_(std::move(iniPath)), prompter_(prompter) {}

void SettingsStore::LoadSettings(StationSettings& s) {
    if (!ini_.load())
        qCWarning(lcStation) << "settings file cannot be read; defaults in force:" << ini_.path();

    const auto mode = readInteger(ini_, "MODE");
    s.Mode = mode.value_or(0);
    if (s.Mode < 0 || s.Mode > 2)
        s.Mode = 0;

    double sense = kDefaultSense;
    if (const auto text = ini_.value(kSection, "SENSE")) {
        bool ok = false;
        const double d = text->trimmed().toDouble(&ok);
        if (ok)
            sense = d;
    }
    s.Sense = static_cast<float>(sense);
    if (std::isnan(s.Sense) || s.Sense < 0.5f || s.Sense > 0.99f)
        s.Sense = kDefaultSense;

    const auto sound = readInteger(ini_, "SOUND");
    s.Sound = sound ? *sound != 0 : true;

    // Only 0 switches the check off: a damaged value keeps the station safe.
    const auto liveness = readInteger(ini_, "LIVENESS");
    s.liveness = !liveness || *liveness != 0;

    const auto review = readInteger(ini_, "REVIEW");
    s.review = !review || *review != 0;
}

bool SettingsStore::SaveSettings(const StationSettings& s) {
    const std::pair<const char*, QString> writes[] = {
        {"MODE", QString::number(s.Mode)},
        {"SENSE", formatSense(s.Sense)},
        {"SOUND", s.Sound ? QStringLiteral("1") : QStringLiteral("0")},
        {"LIVENESS", s.liveness ? QStringLiteral("1") : QStringLiteral("0")},
        {"REVIEW", s.review ? QStringLiteral("1") : QStringLiteral("0")},
    };
    try {
        for (const auto& [key, value] : writes)
            ini_.write(kSection, key, value);
    } catch (const IniWriteError& e) {
        prompter_.warning("错误信息", "保存信息失败[" + e.text() + "]");
        return false;
    }
    return true;
}

QString SettingsStore::cameraSource() {
    const QString source =
        ini_.value(QStringLiteral("DEVICES"), "CAMERA").value_or(QString()).trimmed();
    return source.isEmpty() ? QStringLiteral("0") : source;
}

} // namespace qv
