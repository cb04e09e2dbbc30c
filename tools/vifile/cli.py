"""The command line: CMD IN.json OUT [--switch NAME] [--list-switches]."""
import copy
import importlib
import sys

from .common import VifileError, load_json, write_output

USAGE = """usage: python3 tools/vifile CMD IN.json OUT [--switch NAME]
       python3 tools/vifile CMD IN.json --list-switches
       python3 tools/vifile dtlg-walk FILE [--cut] [--no-values]
       python3 tools/vifile selftest [--keep DIR] [--quick]
commands: rsrc td flat link vi codeblock archive qvapp prefs dtlg seeds dtlg-walk selftest
Each command reads the JSON description IN.json and writes OUT with
OUT.manifest.json and OUT.manifest.txt beside it (seeds writes a folder).
--switch NAME writes one malformed form instead; --list-switches names them.
dtlg-walk prints the walk of a datalog file as JSON, or names the rule it
breaks (exit status 1).
See tools/vifile/README.md."""


COMMANDS = ("rsrc", "td", "flat", "link", "vi", "codeblock", "archive", "qvapp", "prefs", "dtlg", "seeds")


def listed_switches(mod, desc, base):
    """The switches the command can make for this description: each is made
    once and left out when the description cannot take it (a one-resource
    file has no second block to overlap). Templates (truncate:N, NAME@K)
    are listed as they are."""
    out = []
    for s in mod.switches(desc, base):
        name = s.split(" ")[0]
        if name.endswith(":N") or "@" in name or name.startswith("NAME"):
            out.append(s)
            continue
        try:
            mod.command(copy.deepcopy(desc), base, name)
        except VifileError:
            continue
        out.append(s)
    return out


def main(argv):
    if not argv or argv[0] in ("-h", "--help", "help"):
        print(USAGE)
        return 0 if argv else 2
    cmd, rest = argv[0], argv[1:]
    try:
        if cmd == "selftest":
            from . import selftest
            return selftest.main(rest)
        if cmd == "dtlg-walk":
            from . import dtlg
            return dtlg.walk_command(rest)
        if cmd not in COMMANDS:
            print(f"vifile: unknown command {cmd!r}\n{USAGE}", file=sys.stderr)
            return 2
        switch = None
        listing = False
        args = []
        i = 0
        while i < len(rest):
            a = rest[i]
            if a == "--switch" and i + 1 < len(rest):
                switch = rest[i + 1]
                i += 2
                continue
            if a.startswith("--switch="):
                switch = a.split("=", 1)[1]
            elif a == "--list-switches":
                listing = True
            elif a.startswith("-"):
                print(f"vifile: unknown option {a}\n{USAGE}", file=sys.stderr)
                return 2
            else:
                args.append(a)
            i += 1
        if len(args) != (1 if listing else 2):
            print(USAGE, file=sys.stderr)
            return 2
        desc, base = load_json(args[0])
        mod = importlib.import_module("vifile." + cmd)
        if listing:
            for n in listed_switches(mod, desc, base):
                print(n)
            return 0
        if cmd == "seeds":
            mod.command(desc, base, switch, args[1])
            return 0
        content, manifest = mod.command(desc, base, switch)
        write_output(args[1], content, manifest)
        return 0
    except VifileError as e:
        print(f"vifile {cmd}: {e}", file=sys.stderr)
        return 1
