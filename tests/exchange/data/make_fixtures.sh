#!/bin/sh
# Makes the roster fixtures with LibreOffice Calc: flat ODS sheets written here, saved as xlsx
# by the real program. Run from anywhere; needs libreoffice-calc-nogui.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cell_s() { printf '<table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>' "$1"; }
cell_n() { printf '<table:table-cell office:value-type="float" office:value="%s"><text:p>%s</text:p></table:table-cell>' "$1" "$1"; }
cell_d() { printf '<table:table-cell table:style-name="when" office:value-type="date" office:date-value="%s"><text:p>%s</text:p></table:table-cell>' "$1" "$1"; }
cell_e() { printf '<table:table-cell/>'; }
row() { printf '<table:table-row>%s</table:table-row>\n' "$*"; }

# sheet NAME NULLDATE ROWS... -> a flat ODS document on stdout
sheet() {
    name=$1 nulldate=$2
    shift 2
    cat <<HEAD
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
 <number:date-style style:name="dt"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/><number:text> </number:text><number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/><number:text>:</number:text><number:seconds number:style="long"/></number:date-style>
 <style:style style:name="when" style:family="table-cell" style:data-style-name="dt"/>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:calculation-settings><table:null-date table:date-value="$nulldate"/></table:calculation-settings>
<table:table table:name="$name">
HEAD
    for r in "$@"; do printf '%s\n' "$r"; done
    printf '</table:table>\n'
    # A second sheet: the import reads the first one only.
    printf '<table:table table:name="说明"><table:table-row>%s</table:table-row></table:table>\n' "$(cell_s '请勿导入此页')"
    printf '</office:spreadsheet></office:body></office:document>\n'
}

header=$(row "$(cell_s 姓名)$(cell_s 身份证)$(cell_s 电话)$(cell_s 核验开启)$(cell_s 核验截止)$(cell_s 备注)")

# Dates typed as dates (day numbers in the file), a telephone typed as a number, a date typed
# as text, a name with a blank inside, a lower-case x, a start without an end.
sheet 名单 1899-12-30 "$header" \
    "$(row "$(cell_s '张 三')$(cell_s 11010519491231002x)$(cell_n 13800138000)$(cell_d 2024-06-05T08:30:00)$(cell_d 2024-06-05T17:45:30)$(cell_s 早班)")" \
    "$(row "$(cell_s 李四)$(cell_s 110105194912310021)$(cell_s 010-12345678)$(cell_s '2024/6/5 8:30')$(cell_s '2024-06-06 18:00:00')$(cell_e)")" \
    "$(row "$(cell_s 王五)$(cell_s 110105200002290011)$(cell_e)$(cell_d 2024-06-07T00:00:00)$(cell_e)$(cell_n 42)")" \
    >"$work/roster-calc.fods"

# The same dates in a workbook of the 1904 date system.
sheet 名单 1904-01-01 "$header" \
    "$(row "$(cell_s 张三)$(cell_s 110105194912310021)$(cell_e)$(cell_d 2024-06-05T08:30:00)$(cell_d 2024-06-05T17:45:30)$(cell_e)")" \
    >"$work/roster-calc-1904.fods"

# An empty row between two people.
sheet Sheet1 1899-12-30 "$header" \
    "$(row "$(cell_s 张三)$(cell_s 110105194912310021)")" \
    "$(row "$(cell_e)")" \
    "$(row "$(cell_s 李四)$(cell_s 110105194912310021)")" \
    >"$work/roster-calc-gap.fods"

soffice -env:UserInstallation="file://$work/profile" --headless --convert-to xlsx \
    --outdir "$work" "$work"/*.fods >/dev/null
for f in "$work"/*.xlsx; do
    cp "$f" "$here/"
done
ls -l "$here"/*.xlsx
