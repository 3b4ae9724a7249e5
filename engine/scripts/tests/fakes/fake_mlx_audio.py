"""What the stand-ins of mlx-audio and MLX were asked, and what they should
answer; kept out of the stand-in packages, which have only the real ones' names.

$FAKE_MLX_LOG: every call is appended as one JSON object a line.
$FAKE_MLX_SCRIPT: a JSON object read at each call:
  "answers": [text, ...]   one per generation; the first is used up while more
                           than one is left
  "delay": s               pause before each token
  "load_delay": s          pause while loading
  "prompt_length": n       length of the prompt ids (default 100)
  "fail_load": text        loading fails with this error
"""

import json
import os


def record(call, **details):
    path = os.environ.get("FAKE_MLX_LOG")
    if path:
        details["call"] = call
        with open(path, "a") as f:
            f.write(json.dumps(details, sort_keys=True) + "\n")


def script():
    path = os.environ.get("FAKE_MLX_SCRIPT")
    if not path or not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def next_answer():
    current = script()
    answers = current.get("answers") or [""]
    if len(answers) > 1:
        current["answers"] = answers[1:]
        with open(os.environ["FAKE_MLX_SCRIPT"], "w") as f:
            json.dump(current, f)
    return answers[0]


class Tokenizer:
    """The model's tokenizer (from transformers): a token is a character's code."""

    def decode(self, ids, skip_special_tokens=False):
        return "".join(chr(i) for i in ids)
