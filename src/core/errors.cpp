#include "errors.h"

#include "logging.h"

#include <exception>

namespace qv {

StationError::StationError(const QString& text)
    : std::runtime_error(text.toStdString()), text_(text) {}

QString currentExceptionText() {
    try {
        throw;
    } catch (const StationError& e) {
        return e.text();
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        return text.isEmpty() ? QStringLiteral("未知错误") : text;
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

void reportGeneralError(Prompter& prompter, const QString& text) noexcept {
    try {
        qCWarning(lcStation).noquote() << "general error report:" << text;
        prompter.error(QStringLiteral("错误"), text);
    } catch (...) {
        // The box itself failed (no display, a test prompter out of answers): the journal line
        // above is all that can be done, and the station still goes on.
        qCCritical(lcStation) << "the general error report could not be shown";
    }
}

} // namespace qv
