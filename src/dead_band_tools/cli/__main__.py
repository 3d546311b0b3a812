"""python -m dead_band_tools.cli: the dead-band command."""
import sys

from dead_band_tools.cli import main

sys.exit(main())
