"""The command's defaults and names of choices, in a module that loads
nothing: the parser reads them before numpy, pandas and pyarrow load."""

DISTRIBUTION = "dead-band-compression"
DEFAULT_CHUNK_SIZE = 100_000
# Memory follows the longest line of a CSV input.
DEFAULT_MAX_LINE_BYTES = 16 * 1024 * 1024

DEFAULT_DEAD_BAND = "1e-6"
DEAD_BAND_METHOD = "dead-band"
TWO_STAGES = "dead-band+swinging-door"
DOOR_METHOD = "swinging-door"
METHODS = (DEAD_BAND_METHOD, DOOR_METHOD, TWO_STAGES)

# The dead bands (and the swinging door's deviations) that tune sweeps by default.
DEFAULT_SWEEP = ("0.01%", "0.02%", "0.05%", "0.1%", "0.2%", "0.5%", "1%", "2%", "5%", "10%")
DEFAULT_DEVIATIONS = DEFAULT_SWEEP
# The ratio of rows in per row kept that tune suggests a tag's band for, without --target-ratio.
DEFAULT_TAG_TARGET = 10.0

DEMO_DEAD_BAND = "2"
# The dead band's bound on the swinging door's line.
DEMO_DEVIATION = "2"
DEMO_PICTURE = "dead-band-demo.png"
# The tags that plot draws when none is named: a few, so that each stays readable.
DEFAULT_PLOT_TAGS = 3
