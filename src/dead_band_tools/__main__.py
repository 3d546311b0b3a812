"""`python -m dead_band_tools`: the `dead-band` command."""
import sys

from dead_band_tools.cli import main

if __name__ == "__main__":
    sys.exit(main())
