// Builds the operator's guide help.pdf from its Markdown source: a title page with a table of
// contents (with page numbers, each entry a link to its page), one chapter per "##" heading
// starting on a new page, images scaled to the page width, page footers, and an outline
// (bookmarks) of the chapters and sections. Qt's PDF writer knows no outline and no link inside
// the document, so both are added to the written file as an incremental update.
// Usage: make-help-pdf GUIDE.md OUT.pdf
#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QList>
#include <QMap>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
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

// A place in the written file: page index from 0, and the distance from the page's top edge in
// the writer's pixels.
struct Place {
    int page = 0;
    double top = 0;
};

// A contents entry's area on its page (writer's pixels) and the heading it leads to.
struct ContentsLink {
    int page = 0;
    QRectF area;
    int heading = 0;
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
            // Text lines get air; a picture's line does not (a third of a picture's height
            // below it would push the chapter's last lines onto a page of their own).
            bool picture = false;
            for (auto it = b.begin(); !it.atEnd() && !picture; ++it)
                picture = it.fragment().charFormat().isImageFormat();
            bf.setLineHeight(picture ? 100 : 135, QTextBlockFormat::ProportionalHeight);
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

// A chapter starts on a new page, unless the page before it would hold no more than the last
// few lines or rows of the chapter before: then it follows them on that page.
void joinShortChapterEnds(QTextDocument& doc, const QList<Heading>& headings) {
    const double page = doc.pageSize().height();
    for (const Heading& h : headings) {
        if (h.level != 2 ||
            !(h.block.blockFormat().pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore))
            continue;
        const QTextBlock before = h.block.previous();
        if (!before.isValid())
            continue;
        const double used =
            std::fmod(doc.documentLayout()->blockBoundingRect(before).bottom(), page);
        if (used > page * 0.3)
            continue;
        QTextCursor c(h.block);
        QTextBlockFormat bf = h.block.blockFormat();
        bf.setPageBreakPolicy(QTextFormat::PageBreak_Auto);
        bf.setTopMargin(28);
        c.setBlockFormat(bf);
        doc.documentLayout()->documentSize(); // the pages after it move up
    }
}

int pageOf(QTextDocument& doc, const QTextBlock& block) {
    const QRectF r = doc.documentLayout()->blockBoundingRect(block);
    return int(r.top() / doc.pageSize().height());
}

// Title, then the contents with page numbers counted from the first page of the file.
QTextTable* buildFront(QTextDocument& front, const QList<Heading>& headings,
                       const QList<int>& bodyPages, int frontPages) {
    front.clear();
    setupDocument(front);
    QTextCursor c(&front);
    QTextBlockFormat centered;
    centered.setAlignment(Qt::AlignHCenter);
    centered.setTopMargin(24);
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
    // Tight enough that the whole contents stand on the title page, however the chapters grow
    // by a line or two.
    tf.setCellPadding(1);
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
    return table;
}

void drawPage(QPainter& p, QTextDocument& doc, int index, int number, int total) {
    const QSizeF size = contentSize();
    p.save();
    p.translate(kMarginX, kMarginTop - index * size.height());
    // Kept a pixel short of the page's foot: a picture that starts the next page would otherwise
    // leave a line of itself above the footer.
    const QRectF clip(0, index * size.height(), size.width(), size.height() - 1.5);
    p.setClipRect(clip);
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

// Where a block of a paginated document lands in the written file.
Place placeOf(QTextDocument& doc, const QTextBlock& block, int firstPage) {
    const double page = doc.pageSize().height();
    const QRectF r = doc.documentLayout()->blockBoundingRect(block);
    const int index = int(r.top() / page);
    return {firstPage + index, kMarginTop + r.top() - index * page};
}

QByteArray pdfText(const QString& text) {
    QByteArray hex = "<FEFF";
    for (const QChar c : text)
        hex += QByteArray::number(c.unicode(), 16).rightJustified(4, '0').toUpper();
    return hex + ">";
}

QByteArray number(double v) {
    return QByteArray::number(v, 'f', 2);
}

// A PDF as Qt's writer leaves it: numbered objects found through one cross-reference table, a
// trailer naming the catalogue.
struct PdfFile {
    QByteArray bytes;
    QList<qint64> offsets; // by object number
    int root = 0;
    QByteArray info;
    int size = 0;
    qint64 startXref = 0;

    bool read(const QByteArray& pdf, QString* error) {
        bytes = pdf;
        const QString tail = QString::fromLatin1(pdf.right(1024));
        const auto trailer = QRegularExpression(R"(trailer\s*<<(.*?)>>\s*startxref\s*(\d+))",
                                                QRegularExpression::DotMatchesEverythingOption)
                                 .match(tail);
        if (!trailer.hasMatch()) {
            *error = QStringLiteral("no trailer");
            return false;
        }
        const QString dict = trailer.captured(1);
        root = QRegularExpression(R"(/Root\s+(\d+)\s+0\s+R)").match(dict).captured(1).toInt();
        size = QRegularExpression(R"(/Size\s+(\d+))").match(dict).captured(1).toInt();
        info = QRegularExpression(R"(/Info\s+\d+\s+0\s+R)").match(dict).captured(0).toLatin1();
        startXref = trailer.captured(2).toLongLong();
        // "xref", then one section "0 SIZE" of 20-byte entries.
        const auto section = QRegularExpression(R"(^xref\s+0\s+(\d+)\s*?\n)")
                                 .match(QString::fromLatin1(pdf.mid(startXref, 64)));
        if (!section.hasMatch() || section.captured(1).toInt() != size) {
            *error = QStringLiteral("no cross-reference table");
            return false;
        }
        const qint64 first = startXref + section.capturedLength(0);
        for (int i = 0; i < size; ++i)
            offsets << pdf.mid(first + 20LL * i, 10).toLongLong();
        if (root <= 0 || root >= size) {
            *error = QStringLiteral("no catalogue");
            return false;
        }
        return true;
    }

    // The text of a dictionary object, between "obj" and "endobj".
    QByteArray object(int number) const {
        if (number <= 0 || number >= offsets.size())
            return {};
        const qint64 at = offsets[number];
        const qint64 begin = bytes.indexOf("obj", at) + 3;
        const qint64 end = bytes.indexOf("endobj", begin);
        return begin < 3 || end < 0 ? QByteArray() : bytes.mid(begin, end - begin).trimmed();
    }

    static int reference(const QByteArray& dict, const char* key) {
        return QRegularExpression(QStringLiteral(R"(%1\s+(\d+)\s+0\s+R)").arg(QLatin1String(key)))
            .match(QString::fromLatin1(dict))
            .captured(1)
            .toInt();
    }

    // The page objects in reading order, from the page tree's kids.
    QList<int> pages() const {
        const QByteArray tree = object(reference(object(root), "/Pages"));
        const qsizetype kids = tree.indexOf("/Kids");
        if (kids < 0)
            return {};
        const QByteArray list = tree.mid(kids, tree.indexOf(']', kids) - kids);
        QList<int> result;
        static const QRegularExpression ref(R"((\d+)\s+0\s+R)");
        for (auto it = ref.globalMatch(QString::fromLatin1(list)); it.hasNext();)
            result << it.next().captured(1).toInt();
        return result;
    }

    // The page's height in points, from its media box.
    double pageHeight(int page) const {
        const auto m =
            QRegularExpression(R"(/MediaBox\s*\[\s*[-\d.]+\s+[-\d.]+\s+[-\d.]+\s+([-\d.]+))")
                .match(QString::fromLatin1(object(page)));
        return m.hasMatch() ? m.captured(1).toDouble() : 841.89;
    }
};

// Appends the outline and the contents links to the written file. The writer's pixels become
// points at 72 / kDpi, counted from the page's foot.
bool addOutlineAndLinks(QByteArray& pdf, const QList<Heading>& headings, const QList<Place>& places,
                        const QList<ContentsLink>& links, QString* error) {
    PdfFile file;
    if (!file.read(pdf, error))
        return false;
    const QList<int> pages = file.pages();
    if (pages.isEmpty()) {
        *error = QStringLiteral("no pages");
        return false;
    }
    const double scale = 72.0 / kDpi;
    auto destination = [&](const Place& at) {
        const int page = pages.value(at.page, pages.last());
        const double top = file.pageHeight(page) - at.top * scale + 6;
        return QByteArray("[") + QByteArray::number(page) + " 0 R /XYZ 0 " + number(top) + " null]";
    };

    QMap<int, QByteArray> added; // number -> object text
    int next = file.size;
    const int outlines = next++;
    QList<int> items;
    for (qsizetype i = 0; i < headings.size(); ++i)
        items << next++;

    // Chapters under the outline's root, sections under their chapter.
    QList<int> parent(headings.size(), -1);
    int chapter = -1;
    for (int i = 0; i < headings.size(); ++i) {
        if (headings[i].level <= 2)
            chapter = i;
        else
            parent[i] = chapter;
    }
    auto children = [&](int of) {
        QList<int> list;
        for (int i = 0; i < headings.size(); ++i)
            if (parent[i] == of && (of >= 0 || headings[i].level <= 2))
                list << i;
        return list;
    };
    const QList<int> chapters = children(-1);
    for (int i = 0; i < headings.size(); ++i) {
        const QList<int> siblings = children(parent[i]);
        const qsizetype at = siblings.indexOf(i);
        QByteArray o = "<<\n/Title " + pdfText(headings[i].text) + "\n/Parent " +
                       QByteArray::number(parent[i] < 0 ? outlines : items[parent[i]]) + " 0 R\n";
        if (at > 0)
            o += "/Prev " + QByteArray::number(items[siblings[at - 1]]) + " 0 R\n";
        if (at + 1 < siblings.size())
            o += "/Next " + QByteArray::number(items[siblings[at + 1]]) + " 0 R\n";
        const QList<int> kids = children(i);
        if (parent[i] < 0 && !kids.isEmpty()) {
            o += "/First " + QByteArray::number(items[kids.first()]) + " 0 R\n/Last " +
                 QByteArray::number(items[kids.last()]) + " 0 R\n/Count -" +
                 QByteArray::number(kids.size()) + "\n";
        }
        o += "/Dest " + destination(places[i]) + "\n>>";
        added.insert(items[i], o);
    }
    if (chapters.isEmpty()) {
        *error = QStringLiteral("no chapters");
        return false;
    }
    added.insert(outlines, "<<\n/Type /Outlines\n/First " +
                               QByteArray::number(items[chapters.first()]) + " 0 R\n/Last " +
                               QByteArray::number(items[chapters.last()]) + " 0 R\n/Count " +
                               QByteArray::number(chapters.size()) + "\n>>");

    QByteArray catalogue = file.object(file.root);
    const qsizetype end = catalogue.lastIndexOf(">>");
    catalogue.insert(end, "/Outlines " + QByteArray::number(outlines) +
                              " 0 R\n/PageMode /UseOutlines\n");
    added.insert(file.root, catalogue);

    QMap<int, QByteArray> annotations; // page object -> references
    for (const ContentsLink& link : links) {
        const int page = pages.value(link.page, -1);
        if (page < 0)
            continue;
        const double height = file.pageHeight(page);
        const int annotation = next++;
        added.insert(annotation, "<<\n/Type /Annot\n/Subtype /Link\n/Border [0 0 0]\n/Rect [" +
                                     number(link.area.left() * scale) + " " +
                                     number(height - link.area.bottom() * scale) + " " +
                                     number(link.area.right() * scale) + " " +
                                     number(height - link.area.top() * scale) + "]\n/Dest " +
                                     destination(places[link.heading]) + "\n>>");
        annotations[page] += QByteArray::number(annotation) + " 0 R\n";
    }
    for (auto it = annotations.cbegin(); it != annotations.cend(); ++it) {
        QByteArray page = file.object(it.key());
        const qsizetype existing = page.indexOf("/Annots [");
        if (existing >= 0)
            page.insert(existing + 9, "\n" + it.value());
        else
            page.insert(page.lastIndexOf(">>"), "/Annots [\n" + it.value() + "]\n");
        added.insert(it.key(), page);
    }

    QByteArray update = "\n";
    QMap<int, qint64> offsets;
    for (auto it = added.cbegin(); it != added.cend(); ++it) {
        offsets.insert(it.key(), pdf.size() + update.size());
        update += QByteArray::number(it.key()) + " 0 obj\n" + it.value() + "\nendobj\n";
    }
    const qint64 xref = pdf.size() + update.size();
    update += "xref\n";
    // One subsection per run of consecutive numbers.
    QList<int> numbers = offsets.keys();
    for (qsizetype i = 0; i < numbers.size();) {
        qsizetype j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        update += QByteArray::number(numbers[i]) + " " + QByteArray::number(j - i + 1) + "\n";
        for (qsizetype k = i; k <= j; ++k)
            update +=
                QByteArray::number(offsets[numbers[k]]).rightJustified(10, '0') + " 00000 n \n";
        i = j + 1;
    }
    update += "trailer\n<<\n/Size " + QByteArray::number(next) + "\n/Root " +
              QByteArray::number(file.root) + " 0 R\n" +
              (file.info.isEmpty() ? "" : file.info + "\n") + "/Prev " +
              QByteArray::number(file.startXref) + "\n>>\nstartxref\n" + QByteArray::number(xref) +
              "\n%%EOF\n";
    pdf += update;
    return true;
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
    joinShortChapterEnds(body, headings);
    keepHeadingsWithText(body, headings);
    QList<int> bodyPages;
    for (const Heading& h : headings)
        bodyPages.append(pageOf(body, h.block));

    QTextDocument front;
    int frontPages = 1;
    QTextTable* contents = nullptr;
    for (int round = 0; round < 3; ++round) {
        contents = buildFront(front, headings, bodyPages, frontPages);
        if (front.pageCount() == frontPages)
            break;
        frontPages = front.pageCount();
    }
    front.documentLayout()->documentSize(); // lays the contents out
    QList<Place> places;
    for (const Heading& h : headings)
        places << placeOf(body, h.block, frontPages);
    // Each contents row, across the text width, leads to its heading.
    QList<ContentsLink> links;
    for (int i = 0; i < headings.size(); ++i) {
        const QTextBlock entry = contents->cellAt(i, 0).firstCursorPosition().block();
        const QTextBlock page = contents->cellAt(i, 1).firstCursorPosition().block();
        const Place at = placeOf(front, entry, 0);
        const QRectF r = front.documentLayout()->blockBoundingRect(entry).united(
            front.documentLayout()->blockBoundingRect(page));
        links.append(
            {at.page, QRectF(kMarginX, at.top - 2, contentSize().width(), r.height() + 4), i});
    }

    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(QFileInfo(out).absolutePath());
    // Written aside and moved into place, so a failed run never leaves half a guide.
    QByteArray pdf;
    {
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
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
    QString why;
    if (!addOutlineAndLinks(pdf, headings, places, links, &why)) {
        std::fprintf(stderr, "make-help-pdf: cannot add the outline: %s\n", qPrintable(why));
        return 1;
    }
    QSaveFile file(out);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size() || !file.commit()) {
        std::fprintf(stderr, "make-help-pdf: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
