#include "prompter.h"

#include "logging.h"

namespace qv {

PromptButton Prompter::ask(const PromptRequest& request) {
    qCInfo(lcPrompt).noquote() << "box [" + request.caption + "]" << request.text;
    const PromptButton answer = present(request);
    qCInfo(lcPrompt) << "answer" << static_cast<unsigned>(answer);
    return answer;
}

void Prompter::information(const QString& caption, const QString& text, PromptOwner owner) {
    ask({caption, text, PromptIcon::Information, PromptButton::Ok, PromptButton::Ok, owner});
}

void Prompter::warning(const QString& caption, const QString& text, PromptOwner owner) {
    ask({caption, text, PromptIcon::Warning, PromptButton::Ok, PromptButton::Ok, owner});
}

void Prompter::error(const QString& caption, const QString& text, PromptOwner owner) {
    ask({caption, text, PromptIcon::Error, PromptButton::Ok, PromptButton::Ok, owner});
}

bool Prompter::confirm(const QString& caption, const QString& text, PromptIcon icon,
                       PromptOwner owner) {
    return ask({caption, text, icon, PromptButton::Yes | PromptButton::No, PromptButton::No,
                owner}) == PromptButton::Yes;
}

Prompter& journalOnlyPrompter() {
    class JournalOnly final : public Prompter {
    protected:
        PromptButton present(const PromptRequest& request) override {
            return request.defaultButton;
        }
    };
    static JournalOnly prompter;
    return prompter;
}

} // namespace qv
