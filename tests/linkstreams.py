"""Writes many link-information streams in one run with the test-file
writer (tools/vifile, its link module), for the linker's tests.

  python3 tests/linkstreams.py SPECS.json

SPECS.json is a list of {"key", "desc", "switch"} (switch optional, as the
writer's --switch). For each it prints

  stream KEY HEX                the stream's bytes
  field KEY OFFSET WHAT         each field the writer put, in order

and "switches KEY N" with the number of truncation points. A description
the writer refuses ends the run with status 1 and its message."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from vifile import link  # noqa: E402
from vifile.common import VifileError  # noqa: E402


def main():
    with open(sys.argv[1]) as f:
        specs = json.load(f)
    for s in specs:
        try:
            owners = link.parse(s["desc"])
            b, st = link.build(owners, s.get("switch") or None)
        except VifileError as e:
            print(f"{s['key']}: {e}", file=sys.stderr)
            return 1
        print("stream", s["key"], b.hex() or "-")
        for off, what in st.fields:
            print("field", s["key"], off, what.replace(" ", "_"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
