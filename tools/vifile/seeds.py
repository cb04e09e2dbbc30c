"""Fuzz seeds: for each listed description, the file it makes and the files
of the chosen switches, written into one folder (OUT), named
NAME-SWITCH.bin, with OUT/seeds.manifest.txt naming each seed.

Description: {"seeds": [{"name": "rsrc", "command": "rsrc", "input":
{...} or "file": "desc.json", "switches": ["all"] or [...]}]}. With "all",
every switch the command lists for the description, and truncations at 0, 31, half and the
last byte for those that take truncate:N."""
import importlib
import os
import re

from .common import VifileError, load_json, only_keys, sha256

COMMANDS = ("rsrc", "td", "flat", "link", "vi", "codeblock", "archive", "qvapp", "prefs", "dtlg")


def _all(mod, desc, base, size):
    from .cli import listed_switches
    out = []
    for s in listed_switches(mod, desc, base):
        name = s.split(" ")[0]
        if "@" in name:
            continue
        if name.endswith(":N"):
            out += [f"{name[:-1]}{k}" for k in sorted({0, min(31, size - 1), size // 2, size - 1})]
        else:
            out.append(name)
    return out


def command(desc, base, switch, outdir):
    only_keys(desc, ("seeds",), "seeds description")
    if switch:
        raise VifileError("seeds takes no switch; list them per seed")
    os.makedirs(outdir, exist_ok=True)
    lines = []
    for k, s in enumerate(desc.get("seeds", [])):
        only_keys(s, ("name", "command", "input", "file", "switches"), f"seed {k}")
        cmd = s.get("command")
        if cmd not in COMMANDS:
            raise VifileError(f"seed {k}: command is one of {', '.join(COMMANDS)}")
        mod = importlib.import_module("vifile." + cmd)
        if "file" in s:
            d, b = load_json(os.path.join(base, s["file"]))
        else:
            d, b = s.get("input", {}), base
        name = s.get("name", f"{cmd}{k}")
        content, _ = mod.command(d, b, None)
        todo = [None]
        want = s.get("switches", [])
        todo += _all(mod, d, b, len(content)) if want == ["all"] else want
        for sw in todo:
            data = content if sw is None else mod.command(d, b, sw)[0]
            fn = f"{name}-{re.sub(r'[^A-Za-z0-9_.+-]', '_', sw or 'plain')}.bin"
            with open(os.path.join(outdir, fn), "wb") as f:
                f.write(data)
            lines.append(f"seed {fn} {cmd} {sw or '-'} {len(data)} {sha256(data)}")
    with open(os.path.join(outdir, "seeds.manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def switches(desc, base):
    return []
