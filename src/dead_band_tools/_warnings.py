"""The warning of inputs that run without an error but most likely give a wrong result."""


class LikelyMistakeWarning(UserWarning):
    """An input that runs but most likely does not mean what was asked: timestamps that all fall within
    January 1970 (a unit mistaken), or a table of several tags compressed as one series.

    Each warning names what fixes the call; ``warnings.filterwarnings("ignore",
    category=dead_band_tools.LikelyMistakeWarning)`` silences them.
    """
