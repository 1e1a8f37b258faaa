#!/usr/bin/env python3
"""Each program's man page against its --help.

    manpage_test.py MAN_DIR PROGRAM...

For every program, the options that --help names must be the options of the man page's OPTIONS
section (for quibb-ctl also its COMMANDS section, where each command's options are described),
no more and no fewer; quibb-ctl's commands must be the entries of COMMANDS; every environment
variable that --help names must be under ENVIRONMENT; and the page must have the sections a
reader looks for. Every difference is reported, each naming the option and the page.
"""

import os
import re
import subprocess
import sys

REQUIRED_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
                     "EXIT STATUS", "EXAMPLES"]

# An option starts a word: "--listen", "-d", and the old "/d" form; "Ctrl-C", "non-zero", a
# lone "-" (standard output) or "-d1.5" (a parameter the program ignores) are not options.
OPTION = re.compile(r"(?:^|(?<=[\s\[(,|=]))(--[A-Za-z][A-Za-z0-9-]*|[-/][A-Za-z](?![\w/.]))")
ENVIRONMENT = re.compile(r"\b(?:XDG|QUIBB|SDL)_[A-Z0-9_]+\b")


def roff_to_text(line):
    """The words of one roff line, without font changes and escapes."""
    line = re.sub(r"\\f(?:\[[^\]]*\]|\(..|.)", "", line)
    line = line.replace("\\-", "-").replace("\\(em", "-").replace("\\&", "").replace("\\e", "\\")
    line = re.sub(r"\\.", "", line)
    macro = re.match(r"^\.(B|I|BR|RB|BI|IB|IR|RI|SM|SB)\s+(.*)$", line)
    if macro:
        name, rest = macro.groups()
        words = re.findall(r'"([^"]*)"|(\S+)', rest)
        parts = [quoted or bare for quoted, bare in words]
        # Alternating macros join their arguments without spaces.
        line = ("" if len(name) == 2 else " ").join(parts)
    elif line.startswith("."):
        line = ""
    return line


def read_sections(path):
    """{section name: [text lines]}, and for each section the first line after every .TP."""
    sections = {}
    tags = {}
    current = None
    tag_next = False
    with open(path, encoding="utf-8") as page:
        for raw in page:
            raw = raw.rstrip("\n")
            heading = re.match(r'^\.SH\s+"?([^"]*)"?\s*$', raw)
            if heading:
                current = heading.group(1).strip()
                sections[current] = []
                tags[current] = []
                continue
            if current is None:
                continue
            if raw.startswith(".TP"):
                tag_next = True
                continue
            text = roff_to_text(raw)
            sections[current].append(text)
            if tag_next:
                tags[current].append(text)
                tag_next = False
    return sections, tags


def options_in(text):
    return set(OPTION.findall(text))


def help_text(program):
    result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise AssertionError(f"{program} --help ended with status {result.returncode}: "
                             f"{result.stderr.strip()}")
    return result.stdout


def ctl_commands_in_help(text):
    """The commands of quibb-ctl's --help: lines indented by two spaces that start with a word;
    "key MASK, listen [SECONDS], display FILE.ppm" names three."""
    commands = set()
    for line in text.splitlines():
        match = re.match(r"^  ([a-z][a-z-]*)\b(.*)$", line)
        if match:
            for part in line.strip().split(", "):
                word = re.match(r"^([a-z][a-z-]*)", part)
                if word:
                    commands.add(word.group(1))
    return commands


def ctl_commands_in_page(tags):
    commands = set()
    for tag in tags:
        for part in tag.split(", "):
            word = re.match(r"^\s*([a-z][a-z-]*)", part)
            if word:
                commands.add(word.group(1))
    return commands


def compare(what, page, where, in_help, in_page, failures):
    for name in sorted(in_help - in_page):
        failures.append(f"{page}: {what} {name} is in --help but not in {where}")
    for name in sorted(in_page - in_help):
        failures.append(f"{page}: {what} {name} is in {where} but not in --help")


def check(man_dir, program, failures):
    name = os.path.basename(program)
    page = os.path.join(man_dir, name + ".1")
    if not os.path.exists(page):
        failures.append(f"{name}: no man page {page}")
        return
    sections, tags = read_sections(page)
    for section in REQUIRED_SECTIONS:
        if section not in sections:
            failures.append(f"{page}: no {section} section")
    text = help_text(program)

    described = "\n".join(sections.get("OPTIONS", []))
    where = "OPTIONS"
    if name == "quibb-ctl":
        described += "\n" + "\n".join(sections.get("COMMANDS", []))
        where = "OPTIONS or COMMANDS"
        compare("command", page, "the entries of COMMANDS", ctl_commands_in_help(text),
                ctl_commands_in_page(tags.get("COMMANDS", [])), failures)
    compare("option", page, where, options_in(text), options_in(described), failures)

    environment = "\n".join(sections.get("ENVIRONMENT", []))
    for variable in sorted(set(ENVIRONMENT.findall(text)) - set(ENVIRONMENT.findall(environment))):
        failures.append(f"{page}: environment variable {variable} is in --help but not under "
                        "ENVIRONMENT")


def self_check():
    """The extraction itself, on the forms the pages and help texts use."""
    cases = [
        ("  -d factor, /d factor   scale the window", {"-d", "/d"}),
        ("  --listen ADDR[:PORT]  where to listen", {"--listen"}),
        ("usage: quibb-gateway [--listen ADDR[:PORT]] [--silent]", {"--listen", "--silent"}),
        ("  --help, --version", {"--help", "--version"}),
        ("N keys or Ctrl-C, a non-zero status, (`-` writes to stdout)", set()),
        ("in /etc/velk/VelkIGDCTRL.conf and $XDG_RUNTIME_DIR/7562DE6C/", set()),
        ("  wait-screen REF.png [--timeout S] [--diff FILE]", {"--timeout", "--diff"}),
        ("a factor joined to it as in -d1.5, or --gateway=192.0.2.10", {"--gateway"}),
    ]
    for text, expected in cases:
        got = options_in(text)
        if got != expected:
            raise AssertionError(f"options_in({text!r}) = {sorted(got)}, expected "
                                 f"{sorted(expected)}")
    roff = [
        (r".BI \-d \" factor\fR, \" /d \" factor\"", "-d factor, /d factor"),
        (r".BR \-\-help \" | \" \-\-version", "--help | --version"),
        (r"\fBwatch\fR [\fB\-\-for\fR \fIS\fR]", "watch [--for S]"),
    ]
    for line, expected in roff:
        line = line.replace('\\"', '"')
        got = roff_to_text(line)
        if got != expected:
            raise AssertionError(f"roff_to_text({line!r}) = {got!r}, expected {expected!r}")


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    self_check()
    man_dir = sys.argv[1]
    failures = []
    for program in sys.argv[2:]:
        check(man_dir, program, failures)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print(f"{len(failures)} difference(s) between --help and the man pages; write the "
              "page from the program's current --help")
        return 1
    print(f"{len(sys.argv) - 2} man pages agree with --help")
    return 0


if __name__ == "__main__":
    sys.exit(main())
