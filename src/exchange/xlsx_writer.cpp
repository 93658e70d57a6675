/*
 * Writes two xlsx workbooks through libxlsxwriter: a blank roster template and a streamed result
 * export. Each is built under a hidden passing name beside the target. closeInto writes it and
 * renames it over the target. A failure on the way removes or frees what was made and throws
 * ExchangeError with a reason from reasonOf. CNumbers guards the library calls that may print
 * numbers. ResultWorkbook takes addRow calls in sheet order and then one finish(); it holds each
 * row back until the next arrives, so the last row can close the frame, and it widens the columns
 * as rows pass.
 */
#include "xlsx_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <xlsxwriter.h>

namespace qv {

namespace {

constexpr lxw_color_t kPassColour = 0x009900;
constexpr lxw_color_t kFailColour = 0xDD0000;
constexpr lxw_color_t kOutlineColour = 0x808080;

// libxlsxwriter prints its numbers (column widths, row heights) with printf, which follows
// the locale: under a comma-decimal one it would write "14,28" and Excel refuses the file.
// While it works, the calling thread alone uses the C locale's numbers.
class CNumbers {
public:
    // The C locale is made once per process and shared. uselocale returns the thread's previous
    // locale, which is kept to restore later. If newlocale failed, nothing is switched and the
    // destructor restores nothing. Guards nest: an inner one restores the outer one's C locale,
    // and the outer one restores the thread's own.
    CNumbers() {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
        previous_ = c ? uselocale(c) : nullptr;
    }
    ~CNumbers() {
        if (previous_)
            uselocale(previous_);
    }
    CNumbers(const CNumbers&) = delete;
    CNumbers& operator=(const CNumbers&) = delete;

private:
    locale_t previous_ = nullptr;
};

// Maps the codes an operator can act on to a reason; the three zip codes share one text.
QString reasonOf(lxw_error error) {
    switch (error) {
    case LXW_ERROR_CREATING_XLSX_FILE:
        return QStringLiteral("无法在目标文件夹中创建文件（没有写入权限、文件夹不存在或磁盘已满）");
    case LXW_ERROR_CREATING_TMPFILE:
        return QStringLiteral("无法创建临时文件（临时文件夹不可写或磁盘已满）");
    case LXW_ERROR_MEMORY_MALLOC_FAILED:
        return QStringLiteral("内存不足");
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_FILE_ADD:
    case LXW_ERROR_ZIP_CLOSE:
        return QStringLiteral("写入文件失败（磁盘已满或文件无法写入）");
    case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED:
        return QStringLiteral("单元格文字超过 32767 个字符");
    case LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE:
        return QStringLiteral("工作表的行数或列数超过EXCEL的上限");
    default:
        // The library's own texts are English: the operator gets the code instead.
        return QStringLiteral("生成工作簿失败（错误代码 ") + QString::number(int(error)) +
               QStringLiteral("）");
    }
}

[[noreturn]] void fail(lxw_error error) {
    throw ExchangeError(reasonOf(error) + QStringLiteral("。"));
}

void check(lxw_error error) {
    if (error != LXW_NO_ERROR)
        fail(error);
}

// A name beside the target, hidden, that no one else uses.
QString passingName(const QString& target) {
    const QFileInfo info(target);
    const QDir dir = info.absoluteDir();
    if (!dir.exists())
        throw ExchangeError(QStringLiteral("目标文件夹不存在：") + dir.path() +
                            QStringLiteral("。"));
    // Retries until the random name is free. For example, target roster.xlsx gives something like
    // .roster.xlsx.k3z9q1.part in the same folder, so the final rename never leaves that folder.
    for (;;) {
        const QString name = u'.' + info.fileName() + u'.' +
                             QString::number(QRandomGenerator::global()->generate(), 36) +
                             QStringLiteral(".part");
        QString path = dir.filePath(name);
        if (!QFileInfo::exists(path))
            return path;
    }
}

// Replaces the target in one step.
void putInPlace(const QString& passing, const QString& target) {
    if (std::rename(QFile::encodeName(passing).constData(),
                    QFile::encodeName(target).constData()) != 0) {
        // errno is saved first because QFile::remove may overwrite it; the passing file is removed
        // so no hidden part is left behind.
        const int e = errno;
        QFile::remove(passing);
        throw ExchangeError(QStringLiteral("无法替换目标文件（") +
                            QString::fromLocal8Bit(std::strerror(e)) + QStringLiteral("）。"));
    }
}

// Closes (writes) the workbook under its passing name and renames it over the target.
void closeInto(lxw_workbook* workbook, const QString& passing, const QString& target) {
    lxw_error e = LXW_NO_ERROR;
    {
        // The locale switch covers only the close and ends before the rename and before fail()
        // throws.
        const CNumbers numbers;
        e = workbook_close(workbook);
    }
    if (e != LXW_NO_ERROR) {
        QFile::remove(passing);
        fail(e);
    }
    putInPlace(passing, target);
}

lxw_format* headerFormat(lxw_workbook* workbook) {
    lxw_format* f = workbook_add_format(workbook);
    format_set_font_name(f, "宋体");
    format_set_bold(f);
    format_set_align(f, LXW_ALIGN_CENTER);
    return f;
}

} // namespace

// Example: a 40,000-unit text is cut to 32,767. If unit 32,767 (index 32,766) is the first half of
// a surrogate pair, the cut is 32,766, so the pair is dropped whole.
QString clipToCellLimit(const QString& text) {
    if (text.size() <= kMaxCellCharacters)
        return text;
    qsizetype n = kMaxCellCharacters;
    if (text[n - 1].isHighSurrogate())
        --n; // never half a character
    return text.left(n);
}

int textWidthUnits(const QString& text) {
    int units = 0;
    // A surrogate pair counts 2 and its second unit is skipped; the ranges below are East Asian
    // wide blocks. Example: "张三A" gives 2+2+1 = 5.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char32_t c = text[i].unicode();
        if (text[i].isHighSurrogate()) {
            units += 2;
            ++i;
            continue;
        }
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6);
        units += wide ? 2 : 1;
    }
    return units;
}

void writeRosterTemplate(const QString& path) {
    struct Column {
        const char* header;
        const char* format;
        int pixels;
    };
    // "@" is Excel's text format, so identity and phone numbers typed later keep leading zeros and
    // every digit. The two verification columns show a date with time.
    static const Column kColumns[] = {
        {"姓名", "@", 100},
        {"身份证", "@", 200},
        {"电话", "@", 150},
        {"核验开启", "yyyy-mm-dd HH:mm:ss;@", 150},
        {"核验截止", "yyyy-mm-dd HH:mm:ss;@", 150},
        {"备注", "@", 180},
    };
    const QString passing = passingName(path);
    const QByteArray name = QFile::encodeName(passing);
    const CNumbers numbers;
    lxw_workbook* workbook = workbook_new(name.constData());
    if (!workbook)
        throw ExchangeError(QStringLiteral("内存不足，无法生成工作簿。"));
    try {
        lxw_worksheet* sheet = workbook_add_worksheet(workbook, "检验人员");
        if (!sheet)
            throw ExchangeError(QStringLiteral("无法生成工作表。"));
        lxw_format* header = headerFormat(workbook);
        // Row 0 carries the header format as its row format, and each header cell is also written
        // with it; the column formats set next govern the cells typed below.
        check(worksheet_set_row(sheet, 0, LXW_DEF_ROW_HEIGHT, header));
        for (lxw_col_t c = 0; c < 6; ++c) {
            lxw_format* f = workbook_add_format(workbook);
            format_set_num_format(f, kColumns[c].format);
            check(worksheet_set_column_pixels(sheet, c, c, kColumns[c].pixels, f));
            check(worksheet_write_string(sheet, 0, c, kColumns[c].header, header));
        }
    } catch (...) {
        // Freed without closing, so nothing is written, and the exception passes on unchanged.
        lxw_workbook_free(workbook);
        throw;
    }
    closeInto(workbook, passing, path);
}

// ---------------------------------------------------------------------------------------------

ResultWorkbook::ResultWorkbook(const QString& target, const QStringList& headers)
    : target_(target), passing_(passingName(target)), columns_(static_cast<int>(headers.size())) {
    const QByteArray name = QFile::encodeName(passing_);
    const CNumbers numbers;
    // constant_memory makes the library flush each row once a later row is begun. Memory stays
    // flat, but a written row can no longer change, which is why addRow holds one row back.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    workbook_ = workbook_new_opt(name.constData(), &options);
    if (!workbook_)
        throw ExchangeError(QStringLiteral("内存不足，无法生成工作簿。"));
    sheet_ = workbook_add_worksheet(workbook_, "身份核验结果");
    if (!sheet_) {
        // Freed here because the destructor does not run for a constructor that throws.
        lxw_workbook_free(workbook_);
        throw ExchangeError(QStringLiteral("无法生成工作表。"));
    }
    lxw_format* header = headerFormat(workbook_);
    widths_.assign(static_cast<size_t>(columns_), 0);
    try {
        check(worksheet_set_row(sheet_, 0, LXW_DEF_ROW_HEIGHT, header));
        for (int c = 0; c < columns_; ++c) {
            const QString& h = headers[c];
            check(worksheet_write_string(sheet_, 0, static_cast<lxw_col_t>(c),
                                         h.toUtf8().constData(), header));
            // The bold header is a little wider than its characters.
            widths_[static_cast<size_t>(c)] = textWidthUnits(h) + 1;
        }
    } catch (...) {
        lxw_workbook_free(workbook_);
        throw;
    }
}

ResultWorkbook::~ResultWorkbook() {
    if (workbook_)
        lxw_workbook_free(workbook_);
}

// Formats are cached by a key of four edge bits plus the colour from bit 4 up. For example, a
// failed top-left cell gives 1|4|(2<<4) = 37. With colours 0 to 2 there are at most 48 formats,
// however many rows come.
lxw_format* ResultWorkbook::cellFormat(bool top, bool bottom, bool left, bool right, int colour) {
    const int key =
        (top ? 1 : 0) | (bottom ? 2 : 0) | (left ? 4 : 0) | (right ? 8 : 0) | (colour << 4);
    if (const auto it = formats_.find(key); it != formats_.end())
        return it->second;
    lxw_format* f = workbook_add_format(workbook_);
    format_set_align(f, LXW_ALIGN_CENTER);
    // Inside the frame thin lines in the automatic colour; the frame itself medium and grey.
    format_set_top(f, top ? LXW_BORDER_MEDIUM : LXW_BORDER_THIN);
    format_set_bottom(f, bottom ? LXW_BORDER_MEDIUM : LXW_BORDER_THIN);
    format_set_left(f, left ? LXW_BORDER_MEDIUM : LXW_BORDER_THIN);
    format_set_right(f, right ? LXW_BORDER_MEDIUM : LXW_BORDER_THIN);
    if (top)
        format_set_top_color(f, kOutlineColour);
    if (bottom)
        format_set_bottom_color(f, kOutlineColour);
    if (left)
        format_set_left_color(f, kOutlineColour);
    if (right)
        format_set_right_color(f, kOutlineColour);
    if (colour == 1)
        format_set_font_color(f, kPassColour);
    else if (colour == 2)
        format_set_font_color(f, kFailColour);
    formats_.emplace(key, f);
    return f;
}

void ResultWorkbook::addRow(const QStringList& cells) {
    if (cells.size() != columns_)
        throw ExchangeError(QStringLiteral("导出的数据列数与表头不符。"));
    // A row is written once the next one arrives: only then is it known whether it closes
    // the frame.
    if (hasPending_)
        writeRow(pending_, false);
    // rows_ counts the held row too, so rowsAdded() includes a row not yet on disk.
    pending_ = cells;
    hasPending_ = true;
    ++rows_;
}

void ResultWorkbook::writeRow(const QStringList& cells, bool last) {
    const CNumbers numbers; // rows are written out as they come
    // nextRow_ starts at 1, below the header, so only the first data row gets the top edge; a
    // single-row export gets top and bottom on the same row.
    const bool top = nextRow_ == 1;
    const lxw_row_t row = static_cast<lxw_row_t>(nextRow_);
    for (int c = 0; c < columns_; ++c) {
        // A cell holds at most 32,767 characters: a longer text is cut rather than lose the
        // whole export.
        const QString text = clipToCellLimit(cells[c]);
        int colour = 0;
        // Compared after clipping: only an exact "PASS" is green, and blanks or any other text are
        // red.
        if (c == kResultColumn)
            colour = text == QStringLiteral("PASS") ? 1 : 2;
        lxw_format* f = cellFormat(top, last, c == 0, c == columns_ - 1, colour);
        check(worksheet_write_string(sheet_, row, static_cast<lxw_col_t>(c),
                                     text.toUtf8().constData(), f));
        int& width = widths_[static_cast<size_t>(c)];
        width = std::max(width, textWidthUnits(text));
    }
    ++nextRow_;
}

void ResultWorkbook::finish() {
    if (!workbook_)
        throw ExchangeError(QStringLiteral("工作簿已写出。"));
    // The held row is the last one, so it closes the frame's bottom edge; with no rows added, only
    // the header is written.
    if (hasPending_) {
        writeRow(pending_, true);
        hasPending_ = false;
    }
    const CNumbers numbers;
    for (int c = 0; c < columns_; ++c) {
        // Two units of padding, capped at Excel's widest column of 255. For example, a header of
        // two wide characters starts at 5; if the longest cell is PASS at 4, the column gets 7.
        const double width = std::min(255, widths_[static_cast<size_t>(c)] + 2);
        check(worksheet_set_column(sheet_, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                                   width, nullptr));
    }
    // Taken out of the object first, so the destructor, which frees workbook_, never touches a
    // workbook handed to the close.
    lxw_workbook* workbook = workbook_;
    workbook_ = nullptr; // closed below whatever happens
    closeInto(workbook, passing_, target_);
}

} // namespace qv
