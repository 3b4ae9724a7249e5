"""The live server's passes: how far back each one looks, which of their words
are final, and when a pass may be left out.

A pass recognises the last seconds of audio (the look-back) and costs about
the same for each of them, so on a slow processor a long look-back makes every
word late. LookBack measures what a second of look-back costs here, from the
passes themselves, and picks the longest look-back whose passes still show a
word within TARGET_LAG of its end, never below FLOOR: a word is seen by two
passes and with the words before it. The hold and the edge rules below follow
the look-back the pass had.
"""

import collections
import statistics

import numpy as np

# Audio between two passes, at the least.
HOP = 1.0
# How far inside a window a word must start to be heard whole there; a word
# that ends this close to the newest audio may have been cut by it.
EDGE = 1.0
# The shortest look-back. Below 4 s a slow pass (twice the hop) leaves a word
# in no more than one window, so it is confirmed on one sighting far more
# often; and a trained model hears a word with less of the sentence before it.
FLOOR = 4.0
TARGET_LAG = 2.0
# How far back a pass may read to hear again a word the last pass may have
# cut (the server keeps more audio than this).
REACH = 20.0
# A quiet stretch: no 100 ms of it louder than this.
SILENCE_RMS = 0.004
QUIET_FRAME = 0.1


def expected_lag(pass_seconds, hop=HOP):
    """The median lag of a word behind its end when every pass takes
    `pass_seconds`: it waits for the next pass to start (half the gap between
    passes, on average) and then for that pass."""
    return pass_seconds + max(hop, pass_seconds) / 2


def pass_budget(target=TARGET_LAG, hop=HOP):
    """The longest pass that keeps the expected lag within `target`."""
    if target <= 1.5 * hop:
        return max(0.0, target - hop / 2)
    return 2 * target / 3


def hold_for(look_back):
    """How long a word that the passes do not agree on waits before it is
    confirmed anyway: well inside the look-back, and never so short that a
    word cut at the newest audio could be confirmed by it."""
    return max(2 * EDGE + 0.5, 0.6 * look_back)


class LookBack:
    """The look-back fitted to what a pass costs on this computer: from a
    measure at start, then from the last passes (the cost follows the load
    other programs put on the processor)."""

    def __init__(self, ceiling, floor=FLOOR, target=TARGET_LAG, keep=9):
        self.ceiling = ceiling
        self.floor = min(floor, ceiling)
        self.target = target
        self.rates = collections.deque(maxlen=keep)
        self.seconds = ceiling

    def measured(self, audio_seconds, wall_seconds):
        """Takes a pass's cost. Passes over less than a second are mostly
        fixed cost and say little about a longer one."""
        if audio_seconds >= 1.0:
            self.rates.append(wall_seconds / audio_seconds)
            self.seconds = self.fit()

    def rate(self):
        """Wall seconds a pass takes per second of look-back here."""
        return statistics.median(self.rates) if self.rates else None

    def fit(self):
        rate = self.rate()
        if not rate:
            return self.ceiling
        return min(self.ceiling, max(self.floor, pass_budget(self.target) / rate))

    def lag(self):
        """The lag this computer gives with the fitted look-back, rounded to
        a tenth; None before any measure."""
        rate = self.rate()
        if rate is None:
            return None
        return round(expected_lag(rate * self.seconds), 1)


def first_sound(samples, rms=SILENCE_RMS):
    """Where the first QUIET_FRAME of `samples` louder than `rms` starts (the
    last frame may be shorter), or None when all of it is quiet: a short word
    in a long quiet stretch is found too."""
    size = int(QUIET_FRAME * 16000)
    for at in range(0, len(samples), size):
        frame = samples[at:at + size]
        if float(np.sqrt(np.mean(frame * frame))) >= rms:
            return at
    return None


def confirmed_count(pending, keys, before, t, next_first, hold, limit, final):
    """How many leading words of `pending` ([text, start, end], with their
    normalised `keys`) are final after a pass whose audio ends at t. A word
    is final when this pass and the one before agree on it and on all before
    it (`before`: the last pass's unconfirmed keys); or, on this sighting
    alone, when it has waited `hold` or would start before `next_first` (the
    next window, which would not hear it whole). A word that ends within EDGE
    of t may be cut by this window's end and heard as another: it is never
    final on one sighting, unless it would start before `limit`, the
    earliest the next window can reach back to."""
    if final:
        return len(pending)
    n = 0
    while n < len(pending) and n < len(before) and keys[n] == before[n]:
        n += 1
    while n < len(pending):
        start, end = pending[n][1], pending[n][2]
        whole = end <= t - EDGE
        if not ((whole and (end < t - hold or start < next_first)) or start < limit):
            break
        n += 1
    return n


def next_reach(pending, n, next_first):
    """Where the next window must start, at the latest, to hear whole the
    first word left unconfirmed."""
    if n < len(pending) and pending[n][1] < next_first:
        return pending[n][1] - EDGE
    return None


def heard_twice(words, key, earlier, word, norm):
    """Whether this pass heard `word` apart from the confirmed `earlier`
    (key, start, end) it repeats: it holds another word with the same key
    over earlier's time. Two passes that each heard one copy, timed apart,
    heard one word."""
    for other in words:
        if other is word or norm(other[0]) != key:
            continue
        if other[1] < earlier[2] + 0.05 and other[2] > earlier[1] - 0.05 and other[1] < word[1]:
            return True
    return False
