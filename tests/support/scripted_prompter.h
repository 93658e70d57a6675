#pragma once

#include "core/prompter.h"

#include <QList>
#include <deque>
#include <functional>

namespace qv::test {

// Answers message boxes from a script and keeps every box it was shown. Without a scripted
// answer it takes the box's default button, as an operator pressing Enter would.
class ScriptedPrompter final : public Prompter {
public:
    QList<PromptRequest> shown;
    std::deque<PromptButton> answers;
    // Looks at the station while a box is up (what the operator sees behind it).
    std::function<void(const PromptRequest&)> onShow;

    void answerNext(PromptButton b) { answers.push_back(b); }
    QStringList texts() const {
        QStringList out;
        for (const auto& r : shown)
            out << r.text;
        return out;
    }
    void clear() { shown.clear(); }

protected:
    PromptButton present(const PromptRequest& request) override {
        shown.append(request);
        if (onShow)
            onShow(request);
        if (answers.empty())
            return request.defaultButton;
        const PromptButton b = answers.front();
        answers.pop_front();
        return b;
    }
};

} // namespace qv::test
