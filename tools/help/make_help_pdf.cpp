// Builds the operator's guide help.pdf from its Markdown source: a title page with a table of
// contents (with page numbers), one chapter per "##" heading starting on a new page, images
// scaled to the page width, page footers.
// Usage: make-help-pdf GUIDE.md OUT.pdf
#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>
#include <cmath>
#include <cstdio>

namespace {

const QString kTitle = QStringLiteral("人证合一 核验系统 使用说明");
const QString kFont = QStringLiteral("WenQuanYi Micro Hei");
constexpr double kDpi = 96;
constexpr double kMm = kDpi / 25.4;
const QSizeF kPage(210 * kMm, 297 * kMm);
constexpr double kMarginX = 20 * kMm;
constexpr double kMarginTop = 20 * kMm;
constexpr double kMarginBottom = 22 * kMm;

struct Heading {
    int level;
    QString text;
    QTextBlock block;
};

QSizeF contentSize() {
    return {kPage.width() - 2 * kMarginX, kPage.height() - kMarginTop - kMarginBottom};
}

void setupDocument(QTextDocument& doc) {
    QFont font(kFont);
    font.setPointSizeF(10.5);
    doc.setDefaultFont(font);
    doc.setDocumentMargin(0);
    doc.setPageSize(contentSize());
}

// Chapters start on a new page; headings get the guide's sizes; tables get rules and padding;
// pictures fit the text width.
void styleBody(QTextDocument& doc, const QString& baseDir, QList<Heading>& headings) {
    const double width = contentSize().width();
    bool firstChapter = true;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        const int level = b.blockFormat().headingLevel();
        QTextCursor c(b);
        if (level > 0) {
            QTextBlockFormat bf = b.blockFormat();
            if (level <= 2 && !firstChapter)
                bf.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
            if (level <= 2)
                firstChapter = false;
            bf.setTopMargin(level <= 2 ? 6 : 14);
            bf.setBottomMargin(8);
            c.setBlockFormat(bf);
            c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            QTextCharFormat cf;
            cf.setFontPointSize(level == 1 ? 22 : level == 2 ? 17 : 13);
            cf.setFontWeight(QFont::Bold);
            cf.setForeground(QColor(0x1f, 0x3a, 0x68));
            c.mergeCharFormat(cf);
            if (level >= 2 && level <= 3)
                headings.append({level, b.text().trimmed(), b});
        } else {
            QTextBlockFormat bf = b.blockFormat();
            bf.setLineHeight(135, QTextBlockFormat::ProportionalHeight);
            bf.setBottomMargin(qMax(bf.bottomMargin(), 4.0));
            c.setBlockFormat(bf);
        }
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (!f.charFormat().isImageFormat())
                continue;
            QTextImageFormat img = f.charFormat().toImageFormat();
            const QString path = QDir(baseDir).filePath(QUrl(img.name()).path());
            QImageReader reader(path);
            const QSize size = reader.size();
            if (!size.isValid()) {
                std::fprintf(stderr, "make-help-pdf: cannot read picture %s\n", qPrintable(path));
                std::exit(1);
            }
            const double w = qMin<double>(width, size.width());
            img.setWidth(w);
            img.setHeight(w * size.height() / size.width());
            QTextCursor ic(&doc);
            ic.setPosition(f.position());
            ic.setPosition(f.position() + f.length(), QTextCursor::KeepAnchor);
            ic.setCharFormat(img);
        }
    }
    QList<QTextFrame*> frames = doc.rootFrame()->childFrames();
    while (!frames.isEmpty()) {
        QTextFrame* frame = frames.takeFirst();
        frames += frame->childFrames();
        auto* table = qobject_cast<QTextTable*>(frame);
        if (!table)
            continue;
        QTextTableFormat tf = table->format();
        tf.setBorder(1);
        tf.setBorderBrush(QColor(0x80, 0x80, 0x80));
        tf.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        tf.setBorderCollapse(true);
        tf.setCellPadding(4);
        tf.setCellSpacing(0);
        tf.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        tf.setHeaderRowCount(1);
        table->setFormat(tf);
        for (int col = 0; col < table->columns(); ++col) {
            QTextTableCell cell = table->cellAt(0, col);
            QTextCharFormat cf = cell.format();
            cf.setBackground(QColor(0xe8, 0xee, 0xf6));
            cell.setFormat(cf);
        }
    }
}

// A section heading never sits alone at the foot of a page.
void keepHeadingsWithText(QTextDocument& doc, const QList<Heading>& headings) {
    const double page = doc.pageSize().height();
    for (const Heading& h : headings) {
        const QRectF r = doc.documentLayout()->blockBoundingRect(h.block);
        const double room = page - std::fmod(r.bottom(), page);
        if (h.level > 2 && room < 90) {
            QTextCursor c(h.block);
            QTextBlockFormat bf = h.block.blockFormat();
            bf.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
            c.setBlockFormat(bf);
        }
    }
}

int pageOf(QTextDocument& doc, const QTextBlock& block) {
    const QRectF r = doc.documentLayout()->blockBoundingRect(block);
    return int(r.top() / doc.pageSize().height());
}

// Title, then the contents with page numbers counted from the first page of the file.
void buildFront(QTextDocument& front, const QList<Heading>& headings, const QList<int>& bodyPages,
                int frontPages) {
    front.clear();
    setupDocument(front);
    QTextCursor c(&front);
    QTextBlockFormat centered;
    centered.setAlignment(Qt::AlignHCenter);
    centered.setTopMargin(40);
    c.setBlockFormat(centered);
    QTextCharFormat title;
    title.setFontPointSize(26);
    title.setFontWeight(QFont::Bold);
    title.setForeground(QColor(0x1f, 0x3a, 0x68));
    c.insertText(kTitle, title);
    QTextBlockFormat sub = centered;
    sub.setTopMargin(16);
    sub.setBottomMargin(36);
    c.insertBlock(sub);
    QTextCharFormat subFormat;
    subFormat.setFontPointSize(12);
    subFormat.setForeground(QColor(0x55, 0x55, 0x55));
    c.insertText(QStringLiteral("操作员与管理员手册"), subFormat);

    QTextBlockFormat left;
    left.setTopMargin(0);
    left.setBottomMargin(10);
    c.insertBlock(left);
    QTextCharFormat contents;
    contents.setFontPointSize(17);
    contents.setFontWeight(QFont::Bold);
    contents.setForeground(QColor(0x1f, 0x3a, 0x68));
    c.insertText(QStringLiteral("目录"), contents);

    QTextTableFormat tf;
    tf.setBorder(0);
    tf.setCellPadding(2);
    tf.setCellSpacing(0);
    tf.setWidth(QTextLength(QTextLength::PercentageLength, 100));
    tf.setColumnWidthConstraints({QTextLength(QTextLength::PercentageLength, 88),
                                  QTextLength(QTextLength::PercentageLength, 12)});
    QTextTable* table = c.insertTable(int(headings.size()), 2, tf);
    for (int i = 0; i < headings.size(); ++i) {
        QTextCharFormat cf;
        cf.setFontPointSize(headings[i].level == 2 ? 11 : 10);
        if (headings[i].level == 2)
            cf.setFontWeight(QFont::Bold);
        QTextCursor tc = table->cellAt(i, 0).firstCursorPosition();
        QTextBlockFormat bf;
        bf.setLeftMargin(headings[i].level == 2 ? 0 : 24);
        tc.setBlockFormat(bf);
        tc.insertText(headings[i].text, cf);
        QTextCursor pc = table->cellAt(i, 1).firstCursorPosition();
        QTextBlockFormat right;
        right.setAlignment(Qt::AlignRight);
        pc.setBlockFormat(right);
        pc.insertText(QString::number(frontPages + bodyPages[i] + 1), cf);
    }
}

void drawPage(QPainter& p, QTextDocument& doc, int index, int number, int total) {
    const QSizeF size = contentSize();
    p.save();
    p.translate(kMarginX, kMarginTop - index * size.height());
    const QRectF clip(0, index * size.height(), size.width(), size.height());
    doc.drawContents(&p, clip);
    p.restore();

    QFont small(kFont);
    small.setPointSizeF(8.5);
    p.setFont(small);
    p.setPen(QColor(0x66, 0x66, 0x66));
    const double y = kPage.height() - kMarginBottom + 8 * kMm;
    p.drawLine(QPointF(kMarginX, y - 4 * kMm), QPointF(kPage.width() - kMarginX, y - 4 * kMm));
    const QRectF line(kMarginX, y - 3 * kMm, size.width(), 6 * kMm);
    p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, kTitle);
    p.drawText(line, Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("第 %1 页 / 共 %2 页").arg(number).arg(total));
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-help-pdf GUIDE.md OUT.pdf\n");
        return 2;
    }
    QFile source(QString::fromLocal8Bit(argv[1]));
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "make-help-pdf: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString baseDir = QFileInfo(source.fileName()).absolutePath();

    QTextDocument body;
    setupDocument(body);
    body.setBaseUrl(QUrl::fromLocalFile(baseDir + "/"));
    body.setMarkdown(QString::fromUtf8(source.readAll()));
    // The source's "#" title goes on the title page instead.
    QTextBlock first = body.begin();
    if (first.blockFormat().headingLevel() == 1) {
        QTextCursor c(first);
        c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        c.removeSelectedText();
    }
    setupDocument(body);
    QList<Heading> headings;
    styleBody(body, baseDir, headings);
    body.documentLayout()->documentSize(); // lays the body out
    keepHeadingsWithText(body, headings);
    QList<int> bodyPages;
    for (const Heading& h : headings)
        bodyPages.append(pageOf(body, h.block));

    QTextDocument front;
    int frontPages = 1;
    for (int round = 0; round < 3; ++round) {
        buildFront(front, headings, bodyPages, frontPages);
        if (front.pageCount() == frontPages)
            break;
        frontPages = front.pageCount();
    }

    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(QFileInfo(out).absolutePath());
    // Written aside and moved into place, so a failed run never leaves half a guide.
    QSaveFile file(out);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "make-help-pdf: cannot write %s\n", argv[2]);
        return 1;
    }
    {
        QPdfWriter writer(&file);
        writer.setResolution(int(kDpi));
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setTitle(kTitle);
        writer.setCreator(QStringLiteral("quorvant"));
        QPainter p(&writer);
        const int total = frontPages + body.pageCount();
        int number = 0;
        for (int i = 0; i < frontPages; ++i) {
            if (number++)
                writer.newPage();
            drawPage(p, front, i, number, total);
        }
        for (int i = 0; i < body.pageCount(); ++i) {
            writer.newPage();
            drawPage(p, body, i, ++number, total);
        }
    }
    if (!file.commit()) {
        std::fprintf(stderr, "make-help-pdf: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
