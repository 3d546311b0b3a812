"""The names and bounds that the API's options take, in a module of their own
that loads nothing: the command line offers them as choices before numpy and
pandas load."""

# What one count of numeric timestamps is.
TIMESTAMP_UNITS = ("s", "ms", "us", "ns")
# The swinging door's tests.
VARIANTS = ("strict", "classic", "reach")
# The smallest deviation the door takes: below it the slopes from the anchor can fall into the subnormal
# range, where their rounding is no longer relative and the bound is lost.
SMALLEST_DEVIATION = 2.0**-900
