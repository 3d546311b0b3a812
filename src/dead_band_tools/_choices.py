"""The names that the API's options take, in a module of their own that
loads nothing: the command line offers them as choices before numpy and
pandas load."""

# What one count of numeric timestamps is.
TIMESTAMP_UNITS = ("s", "ms", "us", "ns")
# The swinging door's tests.
VARIANTS = ("strict", "classic")
