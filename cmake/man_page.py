#!/usr/bin/env python3
"""Writes a manual page from a document in the plain Markdown of docs/.

usage: man_page.py DOC.md OUT NAME SECTION SUMMARY

The build writes kvts(5) from docs/song-source.md with it, so the page says
what the document says. It knows what that document uses: the first heading
(the title), headings of sections, paragraphs, code indented by four spaces,
tables and lists of "- " items, with `code` inside the text. A table becomes
a list: each row's first cell names the entry, and the other cells follow it
under their column's heading.
"""
import re
import sys


def escape(text):
    """Text as roff prints it: a backslash and a minus sign are escaped, and a
    line that starts with a control character is not taken for a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def inline(text):
    """Text with its `code` in bold."""
    parts = text.split("`")
    if len(parts) % 2 == 0:
        raise ValueError("an unclosed ` in: " + text)
    return "".join(
        "\\fB" + escape(p) + "\\fR" if i % 2 else escape(p) for i, p in enumerate(parts)
    )


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def convert(lines, name, section, summary):
    out = [
        '.TH %s %s "" "kvt" "File Formats"' % (name.upper(), section),
        ".nh",
        ".ad l",
        ".SH NAME",
        "%s \\- %s" % (escape(name), escape(summary)),
        ".SH DESCRIPTION",
    ]
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.strip() == "":
            i += 1
        elif line.startswith("# "):
            i += 1  # the title: the page's NAME says it
        elif line.startswith("## "):
            out.append('.SH "%s"' % escape(line[3:].strip().upper()))
            i += 1
        elif line.startswith("    "):
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or lines[i].strip() == ""):
                block.append(lines[i][4:])
                i += 1
            while block and block[-1].strip() == "":
                block.pop()
            out += [".PP", ".RS", ".nf"] + [escape(b) for b in block] + [".fi", ".RE"]
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            heading, body = rows[0], [r for r in rows[1:] if not re.fullmatch(r"[-:| ]*", "|".join(r))]
            for row in body:
                out += [".TP", inline(row[0])]
                rest = [(h, c) for h, c in zip(heading[1:], row[1:]) if c]
                if len(heading) == 2:
                    out.append(inline(rest[0][1]) if rest else "")
                else:
                    out.append(". ".join(inline(h) + ": " + inline(c) for h, c in rest) or "\\&")
        elif line.startswith("- "):
            while i < len(lines) and lines[i].startswith("- "):
                item = [lines[i][2:].strip()]
                i += 1
                while i < len(lines) and lines[i].startswith("  ") and not lines[i].startswith("    "):
                    item.append(lines[i].strip())
                    i += 1
                out += [".IP \\(bu 2", inline(" ".join(item))]
        else:
            paragraph = []
            while i < len(lines) and lines[i].strip() and not re.match(r"(#|\||- |    )", lines[i]):
                paragraph.append(lines[i].strip())
                i += 1
            out += [".PP", inline(" ".join(paragraph))]
    return "\n".join(out) + "\n"


def main():
    doc, target, name, section, summary = sys.argv[1:6]
    with open(doc, encoding="utf-8") as f:
        lines = f.read().splitlines()
    page = convert(lines, name, section, summary)
    page += '.SH "SEE ALSO"\n\\fBkvt\\fR(1)\n'
    with open(target, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
