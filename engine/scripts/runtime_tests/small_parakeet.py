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

    write_model(folder)           the files, as a model repository holds them
    write_hub_cache(hf_home)      the same in the model cache that HF_HOME names,
                                  as the installer's download leaves it
    frames_audio(frames, total)   samples with sound in the given 80 ms frames
"""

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


def vocabulary():
    """[token] by id: <unk>, the sentence's tokens, made fillers, <blk> last."""
    tokens = ["<unk>", *SENTENCE_TOKENS]
    tokens += ["\u2581x{}".format(i) for i in range(VOCAB - 1 - len(tokens))]
    return tokens + ["<blk>"]


def _encoder(rng):
    from onnx import TensorProto, helper, numpy_helper

    # Output channel 0 is the mean of the 8 x 128 features it covers: the
    # frame's loudness against the recording's (the features are normalised
    # per mel band). The other channels are made weights nothing reads.
    weights = rng.integers(-127, 128, size=(ENCODER_DIM, FEATURES, SUBSAMPLING), dtype=np.int8)
    weights[0] = 127
    scales = np.full(ENCODER_DIM, 0.01, dtype=np.float32)
    scales[0] = 1.0 / (127 * FEATURES * SUBSAMPLING)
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


def _decoder_joint():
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
        helper.make_node("Unsqueeze", ["scores", "axis1"], ["outputs"]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["input_states_1"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "channel0"),
        numpy_helper.from_array(following, "following"),
        numpy_helper.from_array(np.array(VOCAB + DURATIONS, dtype=np.int64), "depth"),
        numpy_helper.from_array(np.array([0.0, 1.0], dtype=np.float32), "one_hot_values"),
        numpy_helper.from_array(bias, "bias"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
    ]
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


def write_model(folder, seed=0):
    """Writes encoder-model.int8.onnx, decoder_joint-model.int8.onnx,
    vocab.txt and config.json into `folder`."""
    import onnx

    os.makedirs(folder, exist_ok=True)
    onnx.save(_encoder(np.random.default_rng(seed)), os.path.join(folder, "encoder-model.int8.onnx"))
    onnx.save(_decoder_joint(), os.path.join(folder, "decoder_joint-model.int8.onnx"))
    with open(os.path.join(folder, "vocab.txt"), "w", encoding="utf-8") as f:
        f.writelines("{} {}\n".format(token, i) for i, token in enumerate(vocabulary()))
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
