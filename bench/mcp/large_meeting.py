"""Writes one meeting file of many one-word bubbles, just under the file
limit: FOLDER WORD_LETTERS. One-letter words (4.8 million bubbles) are too
short to be search terms; two-letter words (4.4 million) each are one.
"""

import os
import string
import sys


def main():
    folder, letters = sys.argv[1], int(sys.argv[2])
    count = 4_800_000 if letters == 1 else 4_400_000
    abc = string.ascii_lowercase
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "large.json"), "w") as f:
        f.write('{"format":"harlow-transcript","name":"Large","entries":[')
        words = (abc[i % 26] + (abc[(i // 26) % 26] if letters > 1 else "") for i in range(count))
        f.write(",".join('{"text":"%s"}' % w for w in words))
        f.write("]}")
    # Old enough that the server reads it once.
    os.utime(os.path.join(folder, "large.json"), (1_600_000_000, 1_600_000_000))


if __name__ == "__main__":
    main()
