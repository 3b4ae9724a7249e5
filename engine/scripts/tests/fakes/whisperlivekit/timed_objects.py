from dataclasses import dataclass
from typing import Optional


@dataclass
class Timed:
    start: Optional[float] = 0
    end: Optional[float] = 0


@dataclass
class SpeakerSegment(Timed):
    speaker: Optional[int] = -1
