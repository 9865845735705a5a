"""`python -m quirvel`: the command line, which lives in quirvel._cli."""

import sys

from quirvel._cli import main

if __name__ == "__main__":
    sys.exit(main())
