#pragma once

#include "prompter.h"

#include <QString>
#include <stdexcept>
#include <utility>

namespace qv {

// A failure whose text the operator can read as it stands. Layers below the one that knows the
// operator's context throw it (or a subclass); the handler that started the work catches it.
class StationError : public std::runtime_error {
public:
    explicit StationError(const QString& text);
    const QString& text() const { return text_; }

private:
    QString text_;
};

// The readable text of the exception being handled; call only inside a catch block.
QString currentExceptionText();

// The general error report: a box captioned "错误" with the failure's text and a journal line.
// The station goes on; the operation that failed is abandoned.
void reportGeneralError(Prompter& prompter, const QString& text) noexcept;

// The one boundary of a handler (slot, timer tick, click): any exception from the work ends in
// the general error report instead of the event loop. True when the work ran to its end.
template <class Work> bool guard(Prompter& prompter, Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
        return true;
    } catch (...) {
        reportGeneralError(prompter, currentExceptionText());
        return false;
    }
}

// A slot for a signal, running its work behind the guard.
template <class Work> auto guarded(Prompter& prompter, Work work) {
    return [&prompter, work = std::move(work)]() mutable { guard(prompter, work); };
}

} // namespace qv
