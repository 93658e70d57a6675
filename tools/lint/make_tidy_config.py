#!/usr/bin/env python3
"""Writes .clang-tidy from the naming rule and the list of kept names."""
import pathlib

root = pathlib.Path(__file__).resolve().parents[2]
kept = [l.strip() for l in (root / "tools/lint/kept-names.txt").read_text().splitlines()
        if l.strip() and not l.startswith("#")]
# Control names and the handlers named after them (Timer_IdCard, PMN_VERIClick, BMP_SPLASH).
controls = r"[A-Z][A-Za-z0-9]*_[A-Za-z0-9_]*"
ignored = "^(" + "|".join(kept + [controls]) + ")$"

kinds = {
    "Namespace": "lower_case",
    "Class": "CamelCase",
    "Struct": "CamelCase",
    "Enum": "CamelCase",
    "EnumConstant": "CamelCase",
    "TypeAlias": "CamelCase",
    "Typedef": "CamelCase",
    "Function": "camelBack",
    "Method": "camelBack",
    "Parameter": "camelBack",
    "LocalVariable": "camelBack",
    "Member": "camelBack",
}
lines = [
    "# Made by tools/lint/make_tidy_config.py from tools/lint/kept-names.txt; edit those.",
    "Checks: >-",
    "  -*,",
    "  readability-identifier-naming,",
    "  bugprone-*,",
    "  performance-*,",
    "  -bugprone-easily-swappable-parameters,",
    "  -bugprone-narrowing-conversions,",
    "  -bugprone-implicit-widening-of-multiplication-result,",
    "  -performance-no-int-to-ptr",
    "WarningsAsErrors: '*'",
    "HeaderFilterRegex: '.*/(src|engine|reader|service|tests|bench|tools)/.*'",
    "ExtraArgs: ['-Wno-unknown-warning-option']",
    "CheckOptions:",
]
options = []
for kind, case in kinds.items():
    options.append((f"{kind}Case", case))
    if kind != "Namespace":
        options.append((f"{kind}IgnoredRegexp", ignored))
# A kind given any option is checked by its own options only, so each one listed here carries
# its case too.
for kind, case in (("PrivateMember", "camelBack"), ("ProtectedMember", "camelBack"),
                   ("PublicMember", "camelBack"), ("ClassMember", "camelBack"),
                   ("Variable", "camelBack"), ("StaticVariable", "camelBack"),
                   ("GlobalVariable", "camelBack"), ("ClassMethod", "camelBack"),
                   ("PrivateMethod", "camelBack"), ("ProtectedMethod", "camelBack"),
                   ("PublicMethod", "camelBack"), ("GlobalFunction", "camelBack"),
                   ("LocalConstant", "camelBack")):
    options.append((f"{kind}Case", case))
    options.append((f"{kind}IgnoredRegexp", ignored))
options += [
    ("PrivateMemberSuffix", "_"),
    ("ProtectedMemberSuffix", "_"),
    ("ConstexprVariableCase", "CamelCase"),
    ("ConstexprVariablePrefix", "k"),
    ("ConstexprVariableIgnoredRegexp", ignored),
    ("GlobalConstantCase", "CamelCase"),
    ("GlobalConstantPrefix", "k"),
    ("GlobalConstantIgnoredRegexp", ignored),
]
for key, value in options:
    lines.append(f"  - key: readability-identifier-naming.{key}")
    lines.append(f"    value: '{value}'")
(root / ".clang-tidy").write_text("\n".join(lines) + "\n")
