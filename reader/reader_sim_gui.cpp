// The control window of the simulated reader: lay a sample card down, take it away, plug or
// unplug the reader. It changes the same state folder as the command line tool.

#include "sim_core.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

namespace {

QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

class SimWindow : public QWidget {
public:
    explicit SimWindow(const sdtsim::fs::path& cardsDir) {
        setWindowTitle(QStringLiteral("模拟身份证读卡器"));
        auto* layout = new QVBoxLayout(this);
        list_ = new QListWidget(this);
        list_->setIconSize(QSize(51, 63));
        for (const sdtsim::Card& card : sdtsim::listCards(cardsDir)) {
            const QPixmap icon = QPixmap::fromImage(
                QImage(card.pixels.data(), sdtsim::kPhotoWidth, sdtsim::kPhotoHeight,
                       sdtsim::kPhotoWidth * 3, QImage::Format_BGR888)
                    .copy());
            auto* item = new QListWidgetItem(
                QIcon(icon), fromUtf8(card.name) + QStringLiteral("  ") + fromUtf8(card.id), list_);
            item->setData(Qt::UserRole, QString::fromStdString(card.folder.string()));
        }
        if (list_->count() > 0)
            list_->setCurrentRow(0);
        layout->addWidget(list_);

        auto* cardButtons = new QHBoxLayout;
        auto* placeButton = new QPushButton(QStringLiteral("放上卡片"), this);
        auto* removeButton = new QPushButton(QStringLiteral("取走卡片"), this);
        cardButtons->addWidget(placeButton);
        cardButtons->addWidget(removeButton);
        layout->addLayout(cardButtons);
        auto* readerButtons = new QHBoxLayout;
        auto* plugButton = new QPushButton(QStringLiteral("插入读卡器"), this);
        auto* unplugButton = new QPushButton(QStringLiteral("拔出读卡器"), this);
        readerButtons->addWidget(plugButton);
        readerButtons->addWidget(unplugButton);
        layout->addLayout(readerButtons);
        status_ = new QLabel(this);
        status_->setWordWrap(true);
        layout->addWidget(status_);

        connect(placeButton, &QPushButton::clicked, this, [this] { placeSelected(); });
        connect(list_, &QListWidget::itemDoubleClicked, this, [this] { placeSelected(); });
        connect(removeButton, &QPushButton::clicked, this,
                [this] { change([](sdtsim::State& s) { s.card.reset(); }); });
        connect(plugButton, &QPushButton::clicked, this,
                [this] { change([](sdtsim::State& s) { s.plugged = true; }); });
        connect(unplugButton, &QPushButton::clicked, this,
                [this] { change([](sdtsim::State& s) { s.plugged = false; }); });

        // The command line tool may change the state too.
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] { showState(); });
        timer->start(500);
        showState();
        resize(kSize);
    }

    static constexpr QSize kSize{340, 400};

private:
    template <typename F> void change(F edit) {
        sdtsim::State state = sdtsim::loadState();
        edit(state);
        std::string error;
        error_.clear();
        if (!sdtsim::saveState(state, error))
            error_ = fromUtf8(error);
        showState();
    }

    void placeSelected() {
        const QListWidgetItem* item = list_->currentItem();
        if (item == nullptr)
            return;
        std::string error;
        const auto card =
            sdtsim::loadCard(item->data(Qt::UserRole).toString().toStdString(), error);
        if (!card) {
            error_ = fromUtf8(error);
            showState();
            return;
        }
        change([&](sdtsim::State& s) { s.card = card->folder; });
    }

    void showState() {
        const sdtsim::State state = sdtsim::loadState();
        QString text =
            state.plugged ? QStringLiteral("读卡器：已插入") : QStringLiteral("读卡器：已拔出");
        text += QStringLiteral("\n卡片：");
        if (state.card) {
            std::string error;
            const auto card = sdtsim::loadCard(*state.card, error);
            text += card ? fromUtf8(card->name) : QString::fromStdString(state.card->string());
        } else {
            text += QStringLiteral("无");
        }
        if (!error_.isEmpty())
            text += QStringLiteral("\n错误：") + error_;
        status_->setText(text);
        // Mark the card that lies on the reader.
        const QString placed =
            state.card ? QString::fromStdString(state.card->string()) : QString();
        for (int i = 0; i < list_->count(); ++i) {
            QListWidgetItem* item = list_->item(i);
            QFont font = item->font();
            font.setBold(item->data(Qt::UserRole).toString() == placed);
            item->setFont(font);
        }
    }

    QListWidget* list_ = nullptr;
    QLabel* status_ = nullptr;
    QString error_;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    // Optional argument: a folder of cards instead of the samples beside the program.
    const sdtsim::fs::path cards =
        args.size() > 1 ? sdtsim::fs::path(args.at(1).toStdString()) : sdtsim::sampleCardsDir();
    SimWindow window(cards);
    // Where a newcomer sees it beside the station, whose window takes the middle of the screen
    // and opens later: at the right edge when the screen leaves room there, else at the left
    // edge, over the video's side, clear of its prompt and of the status bar; above other
    // windows either way.
    window.setWindowFlag(Qt::WindowStaysOnTopHint);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        const QSize frame(8, 32); // a window manager's borders and title bar, roughly
        const QSize outer = SimWindow::kSize + frame;
        const int stationWidth = std::min(area.width(), 1200 + frame.width());
        const bool roomRight = (area.width() - stationWidth) / 2 >= outer.width();
        const int top = area.top() + (area.height() - outer.height()) / 2;
        window.move(roomRight ? QPoint(area.right() + 1 - outer.width(), top)
                              : QPoint(area.left(), top));
    }
    window.show();
    return QApplication::exec();
}
