"""A small Parakeet TDT model in the layout onnx_asr opens for
"nemo-parakeet-tdt-0.6b-v3" with quantization="int8", for tests of the real
runtime where the real weights cannot be fetched.

The two graphs have the real model's inputs and outputs, names, types and
shapes: the encoder takes 128 log-mel features per 10 ms and gives 1024
values per 80 ms frame (8x subsampling); the decoder-joint takes one encoder
frame, the last token and two LSTM states (2 x 640) and gives the scores of
the 8193 tokens (blank last) and of the 5 TDT durations. Their weights are
made, int8 with a scale, so the words are known instead of learned: a frame
louder than the recording's average says the next token of SENTENCE_TOKENS
(the chain starts over after its last token), any other frame says blank, and
every token moves on by one frame. Sound in the middle of an 80 ms frame
(SOUND_FIRST to SOUND_STOP samples into it) makes exactly that frame loud.

With words=True the decoder-joint hears the words of the tests' streams
instead ("w12", "w12." at a sentence's end, as the stand-in model says them):
a word is carrier noise over its frames and, in the middle of its first
frame, a chord of two of the WORD_BANDS tones; the pair says the word. The
encoder's channels 1 to 127 give each mel band's level against the frame's
mean, which is the same for every band in noise or silence, so a frame whose
best pair of bands stands WORD_THRESHOLD above the rest says " w" and then,
on the same frame, the word's number. Any order of words is heard, from
wherever a window starts; a word whose first frame lies before the window's
start is not heard at all.

    write_model(folder, words)    the files, as a model repository holds them
    write_hub_cache(hf_home)      the same in the model cache that HF_HOME names,
                                  as the installer's download leaves it
    frames_audio(frames, total)   samples with sound in the given 80 ms frames
    words_audio(items)            samples of words and pauses for words=True
"""

import itertools
import json
import os

import numpy as np

REPOSITORY = "istupakov/parakeet-tdt-0.6b-v3-onnx"
REVISION = "0" * 40
FEATURES = 128
SUBSAMPLING = 8
ENCODER_DIM = 1024
STATE_LAYERS = 2
STATE_DIM = 640
VOCAB = 8193
DURATIONS = 5
SR = 16000
FRAME_SAMPLES = 1280
# Where a frame's sound lies: the features of the frame before and after it
# (25 ms windows every 10 ms, centred) never reach it.
SOUND_FIRST, SOUND_STOP = 300, 980
SENTENCE_TOKENS = ["\u2581the", "\u2581quick", "\u2581br", "own", "\u2581fox", "."]
OPSET = 17
# The format version of opset 17, which every onnxruntime the pins may name reads.
IR_VERSION = 8

# Mel bands far enough apart that a tone at one's centre does not reach
# another above the carrier, and the FFT bins (of 31.25 Hz) at their centres.
WORD_BANDS = [20, 26, 32, 38, 44, 50, 56, 60, 64, 68, 72, 76, 80, 84, 88, 91, 94, 97, 100, 103, 106, 109, 112, 115,
              118, 121, 124, 127]
WORD_BINS = [16, 20, 25, 29, 34, 39, 45, 50, 55, 60, 66, 73, 80, 89, 98, 105, 113, 121, 130, 140, 151, 162, 174, 187,
             201, 216, 232, 250]
# Code j is the pair of bands WORD_CODES[j]: word number j // 2, a sentence's
# end when j is odd.
WORD_CODES = list(itertools.combinations(range(len(WORD_BANDS)), 2))
MAX_WORD = len(WORD_CODES) // 2 - 1
# A chord's pair of bands stands 0.9 or more above the frame's mean on the
# tests' streams, carrier and pauses at most 0.5.
WORD_THRESHOLD = 0.7
WORD_CARRIER = 0.01  # RMS of the carrier noise: above the engine's quiet level
WORD_TONE = 0.3
W_TOKEN = 1


def vocabulary(words=False):
    """[token] by id: <unk>, the sentence's tokens (or " w" and the words'
    numbers), made fillers, <blk> last."""
    if words:
        tokens = ["<unk>", "\u2581w"] + ["{}{}".format(j // 2, "." if j % 2 else "") for j in range(len(WORD_CODES))]
    else:
        tokens = ["<unk>", *SENTENCE_TOKENS]
    tokens += ["\u2581x{}".format(i) for i in range(VOCAB - 1 - len(tokens))]
    return tokens + ["<blk>"]


def _encoder(rng):
    from onnx import TensorProto, helper, numpy_helper

    # Output channel 0 is the mean of the 8 x 128 features it covers: the
    # frame's loudness against the recording's (the features are normalised
    # per mel band). Channel b from 1 to 127 is band b's mean less channel 0's
    # (127 on its band and -1 on the others, in 1024ths). The other channels
    # are made weights nothing reads.
    weights = rng.integers(-127, 128, size=(ENCODER_DIM, FEATURES, SUBSAMPLING), dtype=np.int8)
    weights[0] = 127
    scales = np.full(ENCODER_DIM, 0.01, dtype=np.float32)
    scales[0] = 1.0 / (127 * FEATURES * SUBSAMPLING)
    weights[1:FEATURES] = -1
    for band in range(1, FEATURES):
        weights[band, band] = 127
    scales[1:FEATURES] = 1.0 / (FEATURES * SUBSAMPLING)
    nodes = [
        helper.make_node("DequantizeLinear", ["conv_w_int8", "conv_w_scale"], ["conv_w"], axis=0),
        helper.make_node("Conv", ["audio_signal", "conv_w"], ["outputs"], strides=[SUBSAMPLING],
                         pads=[0, SUBSAMPLING - 1]),
        # encoded_lengths = ceil(length / 8), as three stride-2 convolutions give.
        helper.make_node("Add", ["length", "seven"], ["length_up"]),
        helper.make_node("Div", ["length_up", "eight"], ["encoded_lengths"]),
    ]
    inits = [
        numpy_helper.from_array(weights, "conv_w_int8"),
        numpy_helper.from_array(scales, "conv_w_scale"),
        numpy_helper.from_array(np.array(SUBSAMPLING - 1, dtype=np.int64), "seven"),
        numpy_helper.from_array(np.array(SUBSAMPLING, dtype=np.int64), "eight"),
    ]
    graph = helper.make_graph(
        nodes, "encoder", [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", FEATURES, "time"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"]),
        ], [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", ENCODER_DIM, "frames"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"]),
        ], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], ir_version=IR_VERSION)


def _sentence_joint():
    """The decoder-joint's nodes and constants for the sentence."""
    from onnx import TensorProto, helper, numpy_helper

    blank = VOCAB - 1
    # The token each token is followed by: the sentence's next, round again.
    following = np.full(VOCAB, 1, dtype=np.int64)
    for i in range(1, len(SENTENCE_TOKENS)):
        following[i] = i + 1
    # A token scores its frame's loudness; blank scores a hair above silence,
    # and of the durations, one frame wins.
    bias = np.zeros(VOCAB + DURATIONS, dtype=np.float32)
    bias[blank] = 1e-3
    bias[VOCAB + 1] = 1.0
    nodes = [
        helper.make_node("Gather", ["encoder_outputs", "channel0"], ["loud"], axis=1),
        helper.make_node("Cast", ["targets"], ["targets64"], to=TensorProto.INT64),
        helper.make_node("Gather", ["following", "targets64"], ["next_token"], axis=0),
        helper.make_node("OneHot", ["next_token", "depth", "one_hot_values"], ["choice"], axis=-1),
        helper.make_node("Mul", ["choice", "loud"], ["scored"]),
        helper.make_node("Add", ["scored", "bias"], ["scores"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "channel0"),
        numpy_helper.from_array(following, "following"),
        numpy_helper.from_array(np.array(VOCAB + DURATIONS, dtype=np.int64), "depth"),
        numpy_helper.from_array(np.array([0.0, 1.0], dtype=np.float32), "one_hot_values"),
        numpy_helper.from_array(bias, "bias"),
    ]
    return nodes, inits


def _words_joint():
    """The decoder-joint's nodes and constants for the tests' words. After
    any token but " w" the best pair's score goes to " w" and to a step of
    no frame, so the same frame is read again; after " w" the pairs' scores
    go to the numbers and the step is one frame. Blank scores WORD_THRESHOLD.
    Only a frame louder than the window's average starts a word: in a pause,
    the bands of the chords heard elsewhere in the window stand above the
    others (their spread over the window is wider, so silence lies fewer
    spreads below their mean)."""
    from onnx import TensorProto, helper, numpy_helper

    codes = len(WORD_CODES)
    pair = np.zeros((len(WORD_BANDS), codes), dtype=np.float32)
    for j, (a, b) in enumerate(WORD_CODES):
        pair[a, j] = pair[b, j] = 0.5
    bias = np.zeros(VOCAB + DURATIONS, dtype=np.float32)
    bias[VOCAB - 1] = WORD_THRESHOLD
    bias[VOCAB + 1] = WORD_THRESHOLD
    start = np.zeros(VOCAB + DURATIONS, dtype=np.float32)
    start[W_TOKEN] = 1.0
    start[VOCAB] = 1.0
    first_number = W_TOKEN + 1
    nodes = [
        helper.make_node("Gather", ["encoder_outputs", "bands"], ["levels"], axis=1),  # B, K, 1
        helper.make_node("Transpose", ["levels"], ["levels_t"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["levels_t", "pair"], ["codes"]),  # B, 1, codes
        helper.make_node("ReduceMax", ["codes"], ["best"], axes=[-1], keepdims=1),
        helper.make_node("Equal", ["targets", "w_token"], ["after_w"]),
        helper.make_node("Cast", ["after_w"], ["after_w_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["after_w_f", "axis2"], ["number_turn"]),  # B, 1, 1
        helper.make_node("Sub", ["one", "number_turn"], ["w_turn"]),
        helper.make_node("Mul", ["codes", "number_turn"], ["numbers"]),
        helper.make_node("Pad", ["numbers", "number_pads"], ["number_scores"]),
        helper.make_node("Gather", ["encoder_outputs", "channel0"], ["loud"], axis=1),
        helper.make_node("Greater", ["loud", "zero"], ["sounding"]),
        helper.make_node("Cast", ["sounding"], ["sounding_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["best", "w_turn"], ["w_best"]),
        helper.make_node("Mul", ["w_best", "sounding_f"], ["w_score"]),
        helper.make_node("Mul", ["w_score", "start"], ["start_scores"]),
        helper.make_node("Add", ["number_scores", "start_scores"], ["heard"]),
        helper.make_node("Add", ["heard", "bias"], ["scores"]),
    ]
    inits = [
        numpy_helper.from_array(np.array(WORD_BANDS, dtype=np.int64), "bands"),
        numpy_helper.from_array(pair, "pair"),
        numpy_helper.from_array(np.array(W_TOKEN, dtype=np.int32), "w_token"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "channel0"),
        numpy_helper.from_array(np.array([0, 0, first_number, 0, 0, VOCAB + DURATIONS - first_number - codes],
                                         dtype=np.int64), "number_pads"),
        numpy_helper.from_array(start, "start"),
        numpy_helper.from_array(bias, "bias"),
    ]
    return nodes, inits


def _decoder_joint(words):
    from onnx import TensorProto, helper, numpy_helper

    nodes, inits = _words_joint() if words else _sentence_joint()
    nodes += [
        helper.make_node("Unsqueeze", ["scores", "axis1"], ["outputs"]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["input_states_1"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"))
    state = ["state_layers", "batch", STATE_DIM]
    graph = helper.make_graph(
        nodes, "decoder_joint", [
            helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["batch", ENCODER_DIM, 1]),
            helper.make_tensor_value_info("targets", TensorProto.INT32, ["batch", 1]),
            helper.make_tensor_value_info("target_length", TensorProto.INT32, ["batch"]),
            helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [STATE_LAYERS, "batch", STATE_DIM]),
            helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [STATE_LAYERS, "batch", STATE_DIM]),
        ], [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", 1, 1, VOCAB + DURATIONS]),
            helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["batch"]),
            helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, state),
            helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, state),
        ], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], ir_version=IR_VERSION)


def write_model(folder, seed=0, words=False):
    """Writes encoder-model.int8.onnx, decoder_joint-model.int8.onnx,
    vocab.txt and config.json into `folder`: the model of the sentence, or
    with `words` of the tests' words."""
    import onnx

    os.makedirs(folder, exist_ok=True)
    onnx.save(_encoder(np.random.default_rng(seed)), os.path.join(folder, "encoder-model.int8.onnx"))
    onnx.save(_decoder_joint(words), os.path.join(folder, "decoder_joint-model.int8.onnx"))
    with open(os.path.join(folder, "vocab.txt"), "w", encoding="utf-8") as f:
        f.writelines("{} {}\n".format(token, i) for i, token in enumerate(vocabulary(words)))
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"model_type": "nemo-conformer-tdt", "features_size": FEATURES,
                   "subsampling_factor": SUBSAMPLING}, f)
    return folder


def write_hub_cache(hf_home):
    """The model in HF_HOME's cache, where load_model(name) finds it offline."""
    repo = os.path.join(hf_home, "hub", "models--" + REPOSITORY.replace("/", "--"))
    write_model(os.path.join(repo, "snapshots", REVISION))
    os.makedirs(os.path.join(repo, "refs"), exist_ok=True)
    with open(os.path.join(repo, "refs", "main"), "w") as f:
        f.write(REVISION)
    return hf_home


def frames_audio(frames, total_frames, level=0.1, seed=1):
    """float32 samples of `total_frames` 80 ms frames, silent but for noise in
    the middle of each frame of `frames`."""
    rng = np.random.default_rng(seed)
    samples = np.zeros(total_frames * FRAME_SAMPLES, dtype=np.float32)
    for frame in frames:
        first = frame * FRAME_SAMPLES
        samples[first + SOUND_FIRST:first + SOUND_STOP] = rng.uniform(-level, level, SOUND_STOP - SOUND_FIRST)
    return samples


def sentence_token(k):
    """The k-th token (from 0) the model says: the sentence's, round again,
    as onnx_asr gives it (a word's start as a space)."""
    return SENTENCE_TOKENS[k % len(SENTENCE_TOKENS)].replace("\u2581", " ")


def words_audio(items, seed=1):
    """float32 samples of items on the 80 ms grid: ("silence", frames) or
    (number, frames, ends_sentence), a word of `frames` frames (one or more)
    that the model of words=True hears as "w<number>", with a full stop when
    it ends a sentence."""
    rng = np.random.default_rng(seed)
    parts = []
    t = np.arange(SOUND_STOP - SOUND_FIRST) / SR
    envelope = np.hanning(len(t))
    for item in items:
        if item[0] == "silence":
            parts.append(np.zeros(item[1] * FRAME_SAMPLES, dtype=np.float32))
            continue
        number, frames, end = item
        if not 0 <= number <= MAX_WORD or frames < 1:
            raise ValueError("no sound for word {} of {} frames: numbers go from 0 to {}".format(
                number, frames, MAX_WORD))
        word = rng.standard_normal(frames * FRAME_SAMPLES) * WORD_CARRIER
        for band in WORD_CODES[2 * number + int(bool(end))]:
            tone = WORD_TONE * envelope * np.sin(2 * np.pi * WORD_BINS[band] * (SR / 512) * t)
            word[SOUND_FIRST:SOUND_STOP] += tone
        parts.append(word.astype(np.float32))
    return np.concatenate(parts) if parts else np.zeros(0, dtype=np.float32)
