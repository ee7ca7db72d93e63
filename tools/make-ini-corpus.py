#!/usr/bin/env python3
"""Writes tests/ini_corpus/: tricky settings files, checked against the
Windows INI functions by tests/ini_conformance.cpp and used as fuzz seeds.
Run it after changing the cases; the files are committed."""
import pathlib

C = {}
def case(name, text):
    C[name] = text if isinstance(text, bytes) else text.encode("latin-1")

case("plain-zero", "[MAIN]\r\nNAME=a\r\n[OTHERS]\r\nUTF8LISTING=0\r\nB=2\r\n")
case("plain-one", "[OTHERS]\r\nUTF8LISTING=1\r\n")
case("empty", "")
case("key-missing", "[OTHERS]\r\nA=1\r\n\r\n[NEXT]\r\nB=2\r\n")
case("section-missing", "[MAIN]\r\nA=1")
case("case", "[others]\r\nutf8listing=1\r\n")
case("case-mixed-zero", "[Others]\r\nUtf8Listing=0\r\n")
case("blanks", "  [ OTHERS ]  \r\n \t UTF8LISTING \t = \t 1 \t \r\n")
case("blanks-vt-ff-ctrlz", "[OTHERS]\r\n\x0b\x0cUTF8LISTING\x1a=\x1a1\x0b\r\n")
case("nbsp-not-blank", "[OTHERS]\r\nUTF8LISTING=\xa01\r\n")
case("quotes-double", "[OTHERS]\r\nUTF8LISTING=\"1\"\r\n")
case("quotes-single", "[OTHERS]\r\nUTF8LISTING='1'\r\n")
case("quotes-spaced", "[OTHERS]\r\nUTF8LISTING=  \"1\"  \r\n")
case("quotes-inner-blank", "[OTHERS]\r\nUTF8LISTING=\" 1 \"\r\n")
case("quotes-doubled", "[OTHERS]\r\nUTF8LISTING=\"\"1\"\"\r\n")
case("quotes-unequal", "[OTHERS]\r\nUTF8LISTING=\"1'\r\n")
case("comment-line", "[OTHERS]\r\n;UTF8LISTING=1\r\n")
case("comment-indented", "[OTHERS]\r\n   ;UTF8LISTING=1\r\nA=2\r\n")
case("hash-not-comment", "[OTHERS]\r\n#UTF8LISTING=0\r\nUTF8LISTING=1\r\n")
case("inline-semicolon", "[OTHERS]\r\nUTF8LISTING=1;x\r\n")
case("inline-hash", "[OTHERS]\r\nUTF8LISTING=1 #x\r\n")
case("header-comment", "[OTHERS] ; note\r\nUTF8LISTING=1\r\n")
case("header-double-close", "[OTHERS]]\r\nUTF8LISTING=1\r\n")
case("header-double-open", "[[OTHERS]]\r\nUTF8LISTING=1\r\n")
case("header-equals", "[OTHERS=1]\r\nUTF8LISTING=1\r\n")
case("header-key-on-line", "[OTHERS]UTF8LISTING=1\r\n")
case("header-unclosed", "[OTHERS]\r\n[MAIN\r\nUTF8LISTING=1\r\n")
case("header-empty", "[]\r\nUTF8LISTING=1\r\n")
case("duplicate-section", "[OTHERS]\r\nA=1\r\n[MAIN]\r\nB=2\r\n[OTHERS]\r\nUTF8LISTING=1\r\n")
case("duplicate-key", "[OTHERS]\r\nUTF8LISTING=0\r\nUTF8LISTING=1\r\n")
case("bare-key", "[OTHERS]\r\nUTF8LISTING\r\nUTF8LISTING=1\r\n")
case("empty-value", "[OTHERS]\r\nUTF8LISTING=\r\n")
case("above-first-header", "UTF8LISTING=1\r\n[OTHERS]\r\nA=1\r\n")
case("endings-lf", "[MAIN]\nA=1\n[OTHERS]\nUTF8LISTING=0\n")
case("endings-cr", "[MAIN]\rA=1\r[OTHERS]\rUTF8LISTING=0\r")
case("endings-mixed", "[MAIN]\r\nA=1\n[OTHERS]\rUTF8LISTING=0\r\n")
case("no-final-break", "[OTHERS]\r\nUTF8LISTING=0")
case("bom-utf8", "\xef\xbb\xbf[OTHERS]\r\nUTF8LISTING=0\r\n")
case("bom-utf8-missing-section", "\xef\xbb\xbf[MAIN]\r\nA=1\r\n")
case("nul-in-value", "[OTHERS]\r\nUTF8LISTING=1\x00junk\r\nA=2\r\n")
case("nul-line-start", "[OTHERS]\r\n\x00UTF8LISTING=0\r\nUTF8LISTING=1\r\n")
case("long-line", "[MAIN]\r\nLONG=" + "x" * 10000 + "\r\n[OTHERS]\r\nUTF8LISTING=0\r\n")
case("big5-values", b"[MAIN]\r\nNAME=\xa4\xa4\xa4\xe5\r\n[OTHERS]\r\nUTF8LISTING=0\r\n")
case("big5-section-names", b"[\xa8\xe4\xa5\xa6]\r\n\xa6\x57\xba\xd9=\xa4\xa4\r\n[OTHERS]\r\nA=1\r\n")
case("big5-lead-before-break", b"[MAIN]\r\nA=\xa4\r\n[OTHERS]\r\nUTF8LISTING=0\r\n")
case("big5-lead-before-lf", b"[MAIN]\nA=\xa4\n[OTHERS]\nUTF8LISTING=1\n")
case("big5-lead-before-key-break", b"[OTHERS]\nUTF8LISTING=0\xa4\nUTF8LISTING=1\n")
# NULs: the line is read whole; names and values end at their first NUL.
case("nul-in-header", "[OTHERS\x00]\r\nUTF8LISTING=0\r\n")
case("nul-before-last-bracket", "[OTHERS]\x00]\r\nUTF8LISTING=1\r\n")
case("nul-empty-header", "[OTHERS]\r\n[\x00]\r\nUTF8LISTING=1\r\n")
case("nul-after-blank", "[OTHERS]\r\nUTF8LISTING=1 \x00\r\n")
case("nul-before-equals", "[OTHERS]\r\nUTF8LISTING\x00=1\r\n")
case("nul-after-key-blank", "[OTHERS]\r\nUTF8LISTING \x00=1\r\n")
case("nul-in-quotes", "[OTHERS]\r\nUTF8LISTING=\"1\x00\"\r\n")
# Double-byte characters whose trail byte is a bracket; lead bytes before
# breaks, before a NUL and at the end of the file.
case("big5-trail-bracket-comment", b"[OTHERS] ;\xb3\x5d\r\nUTF8LISTING=0\r\n")
case("big5-trail-bracket-header", b"[OTHERS]\xb3]\r\nUTF8LISTING=1\r\n")
case("big5-lead-before-nul", b"[OTHERS]\r\nUTF8LISTING=1\xfe\x00\r\n")
case("big5-lead-at-end", b"[OTHERS]\nA=\xa4")
case("big5-lead-at-end-no-section", b"[MAIN]\r\nA=\xa4")
case("big5-ideographic-space", b"[OTHERS]\r\nUTF8LISTING=1\xa1\x40\r\n")
# A UTF-8 mark with a header on line 1, which Windows 10 is reported not to see.
case("bom-utf8-header-line-1-one", "\xef\xbb\xbf[OTHERS]\r\nUTF8LISTING=1\r\n")
case("bom-utf8-header-line-1-lf", "\xef\xbb\xbf[OTHERS]\nUTF8LISTING=0\n")
case("bom-utf8-big5-hidden-header", b"\xef\xbb\xbf[MAIN]\nA=\xa4\n[OTHERS]\nUTF8LISTING=0\n")
def utf16(text, big=False):
    return (b"\xfe\xff" + text.encode("utf-16-be")) if big else (b"\xff\xfe" + text.encode("utf-16-le"))
case("utf16le-zero", utf16("[MAIN]\r\nNAME=\u4e2d\u6587\r\n[OTHERS]\r\nUTF8LISTING=0\r\n"))
case("utf16le-one", utf16("[OTHERS]\r\nUTF8LISTING=1\r\n"))
case("utf16le-missing-section", utf16("[MAIN]\r\nA=1\r\n"))
case("utf16be-zero", utf16("[OTHERS]\r\nUTF8LISTING=0\r\n", big=True))
case("utf16le-odd-length", utf16("[OTHERS]\r\nUTF8LISTING=0\r\n") + b"A")

out = pathlib.Path(__file__).resolve().parent.parent / "tests" / "ini_corpus"
out.mkdir(parents=True, exist_ok=True)
for name, data in C.items():
    (out / (name + ".ini")).write_bytes(data)
