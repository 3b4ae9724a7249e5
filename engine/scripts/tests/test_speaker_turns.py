"""Where one speaker's turn ends and the next one's begins, as the file
service and live captions both tell it: a late-heard new voice takes back the
first words of its own phrase, never the earlier speaker's words across a
pause."""

import pytest

import fake_audio_code as code
import parakeet_server as ps
from conftest import ONNX, stand_in_speech_model
from fake_audio_code import write_wav
from test_file_api import Api
from test_live_server import all_segments, finals, live


def turns(a_words, a_gap, a_ends, pause, b_late):
    """Speaker A's `a_words` words (w1..) then, after `pause` seconds, speaker
    B's four (w20..w23.), of which the speaker model hears the first `b_late`
    still as A."""
    items = []
    for i in range(a_words):
        last = i == a_words - 1
        items.append((1 + i, 0.3, 0, a_ends and last))
        items.append(("silence", pause if last else a_gap))
    for i in range(4):
        items.append((20 + i, 0.3, 0 if i < b_late else 1, i == 3))
        items.append(("silence", 0.1))
    return code.render(items + [("silence", 0.5)])


A = " ".join("w%d" % i for i in range(1, 6))
B = "w20 w21 w22 w23."

TURN_ENDS = [
    # name, audio, expected lines as (speaker, text)
    ("a sentence end keeps A's words", turns(5, 0.1, True, 0.1, 0), [("1", A + "."), ("2", B)]),
    # Under the pause threshold a change is taken as heard late, so the
    # phrase goes to the new voice.
    ("no sentence end and 0.1 s is one phrase", turns(5, 0.1, False, 0.1, 0), [("2", A + " " + B)]),
    ("a 0.3 s pause keeps A's words", turns(5, 0.1, False, 0.3, 0), [("1", A), ("2", B)]),
    ("a 1 s pause keeps A's words", turns(5, 0.1, False, 1.0, 0), [("1", A), ("2", B)]),
    ("a 3 s pause keeps A's words", turns(5, 0.1, False, 3.0, 0), [("1", A), ("2", B)]),
    ("B heard two words late after a 1 s pause takes back only its own",
     turns(5, 0.1, False, 1.0, 2), [("1", A), ("2", B)]),
    ("dense speech, then B after 0.65 s",
     turns(12, 0.05, False, 0.65, 0), [("1", " ".join("w%d" % i for i in range(1, 13))), ("2", B)]),
]


@pytest.mark.parametrize("name,audio,expected", TURN_ENDS, ids=[t[0] for t in TURN_ENDS])
def test_live_captions(name, audio, expected, monkeypatch):
    monkeypatch.setattr(ps, "_model", stand_in_speech_model(ONNX))
    sent = live(audio, segments=all_segments(audio), monkeypatch=monkeypatch)
    assert [(m["speaker"], m["text"]) for m in finals(sent)] == expected


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    from conftest import make_script_dir
    import file_api

    folder = tmp_path_factory.mktemp("turns")
    saved = file_api.HERE
    file_api.HERE = make_script_dir(str(folder / "src"))
    (folder / "glossary.json").write_text("{}")
    service = Api(file_api.HERE, str(folder / "glossary.json"))
    yield service, folder
    service.close()
    file_api.HERE = saved


@pytest.mark.parametrize("name,audio,expected", TURN_ENDS, ids=[t[0] for t in TURN_ENDS])
def test_file_service(name, audio, expected, api):
    service, folder = api
    answer = service.wait(service.upload(write_wav(folder / "turns.wav", audio)))
    assert answer["status"] == "done", answer
    assert [(l["speaker"], l["text"]) for l in answer["result"]["lines"]] == expected
