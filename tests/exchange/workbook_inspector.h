/*
 * Opens a written workbook package and reads back, from its parts, what the writing tests assert:
 * sheet names from the workbook part, resolved cell styles from the stylesheet, column ranges and
 * widths, and the type and style of every cell of the first worksheet part. The constructor does
 * all the loading at once. ok() is false when the workbook, its relationships, its styles or
 * sheet1.xml cannot be loaded, and the containers keep whatever was read before that point. Styles
 * are read before the sheet because columns and cells look up their style index in xfs_.
 */
#pragma once

#include "package_builder.h"

#include <QString>
#include <map>
#include <vector>

namespace qv::test {

// What a written workbook says about its cells, read from the package's own parts.
class WorkbookInspector {
public:
    // One border edge. Equality lets tests compare whole edges at once.
    struct Side {
        QString style; // "" none, "thin", "medium"
        QString rgb;   // "" automatic, else the last six hex digits
        bool operator==(const Side&) const = default;
    };
    struct Style {
        QString font;
        bool bold = false;
        QString fontRgb;
        QString horizontal;
        QString numFmt; // format code
        Side left, right, top, bottom;
    };
    struct Cell {
        QString type; // t attribute
        Style style;
    };
    struct Column {
        int min = 0, max = 0;
        double width = 0;
        Style style;
    };

    explicit WorkbookInspector(const QString& path) {
        pugi::xml_document wb, rels, st, sheet;
        QByteArray k1, k2, k3, k4;
        ok_ = loadPart(wb, k1, path, QStringLiteral("xl/workbook.xml")) &&
              loadPart(rels, k2, path, QStringLiteral("xl/_rels/workbook.xml.rels")) &&
              loadPart(st, k3, path, QStringLiteral("xl/styles.xml"));
        if (!ok_)
            return;
        for (auto s : wb.child("workbook").child("sheets").children("sheet"))
            sheetNames_.push_back(QString::fromUtf8(s.attribute("name").value()));
        readStyles(st);
        ok_ = loadPart(sheet, k4, path, QStringLiteral("xl/worksheets/sheet1.xml"));
        if (!ok_)
            return;
        const auto ws = sheet.child("worksheet");
        for (auto c : ws.child("cols").children("col")) {
            Column col;
            col.min = c.attribute("min").as_int();
            col.max = c.attribute("max").as_int();
            col.width = c.attribute("width").as_double();
            // A col without a style attribute gets index 0, the first xf.
            col.style = style(c.attribute("style").as_int());
            columns_.push_back(col);
        }
        for (auto r : ws.child("sheetData").children("row"))
            for (auto c : r.children("c"))
                cells_[QString::fromUtf8(c.attribute("r").value())] = {
                    QString::fromUtf8(c.attribute("t").value()), style(c.attribute("s").as_int())};
    }

    bool ok() const { return ok_; }
    const std::vector<QString>& sheetNames() const { return sheetNames_; }
    // Cells are keyed by their r reference, e.g. "B2", and hold the t attribute with the resolved
    // style.
    const std::map<QString, Cell>& cells() const { return cells_; }
    const std::vector<Column>& columns() const { return columns_; }
    // Finds the first col entry whose min..max range holds the 1-based column; e.g. column 7
    // matches an entry with min 7 and max 7. It returns nullptr when no entry covers the column,
    // which tells tests that no width was written for it.
    const Column* column(int oneBased) const {
        for (const auto& c : columns_)
            if (oneBased >= c.min && oneBased <= c.max)
                return &c;
        return nullptr;
    }

private:
    static QString lastSix(const char* rgb) {
        const QString s = QString::fromUtf8(rgb);
        // Drops the alpha part of an ARGB value, so "FF808080" gives "808080". A missing or
        // shorter value gives an empty string, the automatic colour.
        return s.size() >= 6 ? s.right(6).toUpper() : QString();
    }
    static Side side(const pugi::xml_node& n) {
        return {QString::fromUtf8(n.attribute("style").value()),
                lastSix(n.child("color").attribute("rgb").value())};
    }
    void readStyles(const pugi::xml_document& st) {
        const auto ss = st.child("styleSheet");
        // Built-in formats 0 and 49 are not listed in numFmts, so they are seeded here. Any other
        // unlisted id maps to an empty string through operator[].
        std::map<int, QString> formats = {{0, QStringLiteral("General")},
                                          {49, QStringLiteral("@")}};
        for (auto f : ss.child("numFmts").children("numFmt"))
            formats[f.attribute("numFmtId").as_int()] =
                QString::fromUtf8(f.attribute("formatCode").value());
        std::vector<pugi::xml_node> fonts, borders;
        for (auto f : ss.child("fonts").children("font"))
            fonts.push_back(f);
        for (auto b : ss.child("borders").children("border"))
            borders.push_back(b);
        // Each cellXfs entry becomes a Style with its font and border resolved by index. An
        // out-of-range fontId or borderId throws from at().
        for (auto x : ss.child("cellXfs").children("xf")) {
            Style s;
            const auto font = fonts.at(size_t(x.attribute("fontId").as_int()));
            s.font = QString::fromUtf8(font.child("name").attribute("val").value());
            s.bold = bool(font.child("b"));
            s.fontRgb = lastSix(font.child("color").attribute("rgb").value());
            s.horizontal = QString::fromUtf8(x.child("alignment").attribute("horizontal").value());
            s.numFmt = formats[x.attribute("numFmtId").as_int()];
            const auto b = borders.at(size_t(x.attribute("borderId").as_int()));
            s.left = side(b.child("left"));
            s.right = side(b.child("right"));
            s.top = side(b.child("top"));
            s.bottom = side(b.child("bottom"));
            xfs_.push_back(s);
        }
    }
    // Out-of-range indexes give a default Style instead of failing.
    Style style(int index) const {
        return index >= 0 && size_t(index) < xfs_.size() ? xfs_[size_t(index)] : Style{};
    }

    bool ok_ = false;
    std::vector<QString> sheetNames_;
    std::vector<Style> xfs_;
    std::vector<Column> columns_;
    std::map<QString, Cell> cells_;
};

} // namespace qv::test
