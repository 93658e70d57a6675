#pragma once

#include <QString>
#include <compare>
#include <optional>

namespace qv {

// A program or component version as the station counts it: in tenths (10 is "1.0"), the form the
// station state and the service's offers use.
class Version {
public:
    constexpr Version() = default;
    constexpr explicit Version(int tenths) : tenths_(tenths) {}

    // "1.0", "V2.1" or "v2.1"; surrounding blanks allowed. Nothing for any other text, or for a
    // version with more than one decimal.
    static std::optional<Version> parse(const QString& text);
    // From a number as the service sends it: 2.1 is 21 tenths (rounded to the nearest tenth).
    static std::optional<Version> fromNumber(double number);

    // The station's own version: the build's project(VERSION), the one place it is written.
    static Version program();

    constexpr int tenths() const { return tenths_; }
    // "1.0".
    QString text() const;
    // "V1.0", as the title and the update window show it.
    QString label() const;

    constexpr auto operator<=>(const Version&) const = default;

private:
    int tenths_ = 0;
};

} // namespace qv
