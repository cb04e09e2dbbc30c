"""Entry point: python3 tools/vifile CMD IN.json OUT [--switch NAME]."""
import os
import sys

# Run as a folder, the package's parent is not on the path yet.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from vifile.cli import main  # noqa: E402

sys.exit(main(sys.argv[1:]))
