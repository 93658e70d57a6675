#pragma once

#include <QString>
#include <stdexcept>

namespace qv {

// A workbook that cannot be read or written, with a reason the operator can read.
class ExchangeError : public std::runtime_error {
public:
    explicit ExchangeError(const QString& text)
        : std::runtime_error(text.toStdString()), text_(text) {}
    QString text() const { return text_; }

private:
    QString text_;
};

} // namespace qv
