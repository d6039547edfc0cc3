#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the relative links of README.md and docs/*.md: each names a file or folder of
the repository, and a #fragment names a heading of its target (as GitHub makes heading
anchors). Prints one line per broken link and exits 1 when there is any.

Usage: check-doc-links.py [ROOT]   (default: the repository holding this script)"""
import pathlib
import re
import sys

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^(```|~~~)")


def prose(text):
    """The text outside fenced code blocks and inline code."""
    out, fenced = [], False
    for line in text.splitlines():
        if FENCE.match(line.strip()):
            fenced = not fenced
            continue
        if not fenced:
            out.append(re.sub(r"`[^`]*`", "", line))
    return "\n".join(out)


def anchors(path):
    """GitHub's anchors for the headings of a Markdown file."""
    found, seen, fenced = set(), {}, False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line.strip()):
            fenced = not fenced
        if fenced or not line.startswith("#"):
            continue
        title = line.lstrip("#").strip().lower()
        slug = re.sub(r"[^\w\- ]", "", title).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def broken_links(root):
    files = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    for source in files:
        for target in LINK.findall(prose(source.read_text(encoding="utf-8"))):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # https:, mailto:, ...
            name, _, fragment = target.partition("#")
            path = (source.parent / name).resolve() if name else source
            if not path.exists():
                yield f"{source.relative_to(root)}: {target}: no such file"
            elif fragment and path.suffix == ".md" and fragment not in anchors(path):
                yield f"{source.relative_to(root)}: {target}: no such heading"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    problems = list(broken_links(root.resolve()))
    for problem in problems:
        print(problem)
    print(f"check-doc-links: {len(problems)} broken link(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
