"""A Parakeet TDT speech model with made weights, in the ONNX layout onnx_asr loads.

    made_parakeet.py FOLDER [--preset real|tiny] [--weights random|sentence|words] [--seed N] [--check]

Builds the FastConformer-TDT encoder (dw-striding 8x subsampling, relative
position attention, macaron feed-forward and convolution modules) and the
prediction (LSTM) and joint networks with the TDT duration outputs, as
encoder-model.onnx and decoder_joint-model.onnx, quantizes both to int8 with
onnxruntime's dynamic quantization (encoder-model.int8.onnx,
decoder_joint-model.int8.onnx) and writes vocab.txt and config.json beside
them, so that

    onnx_asr.load_model("nemo-parakeet-tdt-0.6b-v3", FOLDER, quantization="int8")

runs it. The "real" preset has the published model's sizes (about 0.6 billion
parameters); "tiny" is the same graph a few hundred times smaller, for tests.
The weights are random: the words are nonsense, but every pass costs what the
real model's pass costs. The joint's output bias makes blank the usual answer
and a one-frame step the usual duration, so that the decoding loop calls the
decoder about as often per second as on speech (see Preset.blank_bias).

With --weights sentence or words, the graphs keep the real preset's inputs
and outputs, names, types and shapes (128 log-mel features in, 1024 values
per 80 ms frame, two 2 x 640 LSTM states, 8193 tokens and 5 TDT durations
out) but hold made int8 weights, so that the words are known instead of
learned, for tests of the real runtime:

sentence: a frame louder than the recording's average says the next token of
SENTENCE_TOKENS (the chain starts over after its last token), any other frame
says blank, and every token moves on by one frame. Sound in the middle of an
80 ms frame (SOUND_FIRST to SOUND_STOP samples into it) makes exactly that
frame loud (frames_audio).

words: the words of the tests' streams ("w12", "w12." at a sentence's end, as
the stand-in model says them): a word is carrier noise over its frames and,
in the middle of its first frame, a chord of two of the WORD_BANDS tones; the
pair says the word (words_audio). The encoder's channels 1 to 127 give each
mel band's level against the frame's mean, which is the same for every band
in noise or silence, so a frame whose best pair of bands stands
WORD_THRESHOLD above the rest says " w" and then, on the same frame, the
word's number. Any order of words is heard, from wherever a window starts; a
word whose first frame lies before the window's start is not heard at all.

    build(folder, weights=...)    the files, as a model repository holds them
    write_hub_cache(hf_home)      the sentence model in the model cache that
                                  HF_HOME names, as the installer's download
                                  leaves it

Needs numpy and onnx; onnxruntime too for random weights (it quantizes them).
"""

import argparse
import dataclasses
import itertools
import json
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
# The format version of opset 17, which every onnxruntime the pins may name reads.
IR_VERSION = 8
MODEL_NAME = "nemo-parakeet-tdt-0.6b-v3"
REPOSITORY = "istupakov/parakeet-tdt-0.6b-v3-onnx"
REVISION = "0" * 40


@dataclasses.dataclass(frozen=True)
class Preset:
    layers: int
    d_model: int
    heads: int
    ff: int
    conv_kernel: int
    sub_channels: int
    features: int
    pred_hidden: int
    pred_layers: int
    joint_hidden: int
    vocab: int  # tokens, without the blank
    durations: tuple = (0, 1, 2, 3, 4)
    subsampling: int = 8
    pos_max_len: int = 5000
    # Added to the blank's and to each duration's logit. With random weights
    # the largest of the token logits stands about this far above zero; the
    # blank then wins most frames, as it does on speech (a few tokens a second
    # against 12.5 frames).
    blank_bias: float = 3.6
    duration_bias: tuple = (0.0, 2.0, 0.5, 0.0, 0.0)


PRESETS = {
    "real": Preset(layers=24, d_model=1024, heads=8, ff=4096, conv_kernel=9, sub_channels=256, features=128,
                   pred_hidden=640, pred_layers=2, joint_hidden=640, vocab=8192),
    "tiny": Preset(layers=2, d_model=64, heads=2, ff=128, conv_kernel=9, sub_channels=16, features=128,
                   pred_hidden=32, pred_layers=2, joint_hidden=32, vocab=64, pos_max_len=1000, blank_bias=2.0),
}


class Graph:
    """Nodes and initializers of one ONNX graph, with made-up unique names."""

    def __init__(self, rng):
        self.rng = rng
        self.nodes = []
        self.inits = []
        self.count = 0
        self.params = 0

    def name(self, hint):
        self.count += 1
        return "{}_{}".format(hint, self.count)

    def const(self, array, hint="c", weight=False):
        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        if weight:
            self.params += int(np.asarray(array).size)
        return name

    def ints(self, values):
        return self.const(np.asarray(values, dtype=np.int64), "shape")

    def weight(self, shape, fan_in, hint="w"):
        w = self.rng.standard_normal(size=shape, dtype=np.float32)
        w *= np.float32(1.0 / math.sqrt(fan_in))
        return self.const(w, hint, weight=True)

    def vector(self, size, value=0.0, hint="b", spread=0.02):
        v = np.full(size, value, dtype=np.float32)
        v += self.rng.standard_normal(size=size, dtype=np.float32) * np.float32(spread)
        return self.const(v, hint, weight=True)

    def op(self, op_type, inputs, outputs=1, hint=None, **attrs):
        names = [self.name(hint or op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, names, name=self.name(op_type), **attrs))
        return names[0] if outputs == 1 else names

    def linear(self, x, n_in, n_out, bias=True):
        y = self.op("MatMul", [x, self.weight((n_in, n_out), n_in, "linear_w")])
        return self.op("Add", [y, self.vector(n_out)]) if bias else y

    def layer_norm(self, x, size):
        return self.op("LayerNormalization", [x, self.vector(size, 1.0, "ln_scale"), self.vector(size, 0.0, "ln_bias")],
                       axis=-1, epsilon=1e-5)

    def swish(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])


# --- encoder --------------------------------------------------------------------------


def subsampled_length(g, length, steps):
    """(length - 1) // 2 + 1 per stride-2 convolution (kernel 3, padding 1)."""
    one = g.ints(1)
    two = g.ints(2)
    for _ in range(steps):
        length = g.op("Add", [g.op("Div", [g.op("Sub", [length, one]), two]), one])
    return length


def relative_positions(p):
    """The sinusoidal table of relative positions max_len - 1 down to -(max_len - 1)."""
    positions = np.arange(p.pos_max_len - 1, -p.pos_max_len, -1, dtype=np.float32)[:, None]
    div = np.exp(np.arange(0, p.d_model, 2, dtype=np.float32) * -(math.log(10000.0) / p.d_model))
    pe = np.zeros((len(positions), p.d_model), dtype=np.float32)
    pe[:, 0::2] = np.sin(positions * div)
    pe[:, 1::2] = np.cos(positions * div)
    return pe[None]


def feed_forward(g, p, x):
    h = g.layer_norm(x, p.d_model)
    h = g.swish(g.linear(h, p.d_model, p.ff))
    h = g.linear(h, p.ff, p.d_model)
    return g.op("Add", [x, g.op("Mul", [h, g.const(np.float32(0.5))])])


def attention(g, p, x, pos, mask, frames):
    dk = p.d_model // p.heads
    split = g.ints([0, 0, p.heads, dk])
    h = g.layer_norm(x, p.d_model)
    q = g.op("Reshape", [g.linear(h, p.d_model, p.d_model), split])
    k = g.op("Transpose", [g.op("Reshape", [g.linear(h, p.d_model, p.d_model), split])], perm=[0, 2, 3, 1])
    v = g.op("Transpose", [g.op("Reshape", [g.linear(h, p.d_model, p.d_model), split])], perm=[0, 2, 1, 3])
    rel = g.op("Reshape", [g.linear(pos, p.d_model, p.d_model, bias=False), split])
    rel = g.op("Transpose", [rel], perm=[0, 2, 3, 1])
    q_u = g.op("Transpose", [g.op("Add", [q, g.vector((p.heads, dk), hint="pos_bias_u")])], perm=[0, 2, 1, 3])
    q_v = g.op("Transpose", [g.op("Add", [q, g.vector((p.heads, dk), hint="pos_bias_v")])], perm=[0, 2, 1, 3])
    content = g.op("MatMul", [q_u, k])  # B, H, T, T
    position = g.op("MatMul", [q_v, rel])  # B, H, T, 2T-1
    # The relative shift: row i takes the columns of relative positions
    # i - j for j = 0 .. T-1.
    position = g.op("Pad", [position, g.ints([0, 0, 0, 1, 0, 0, 0, 0])])
    position = g.op("Reshape", [position, g.op("Concat", [g.ints([0, 0, -1]), frames], axis=0)])
    position = g.op("Slice", [position, g.ints([1]), g.ints([2 ** 62]), g.ints([2])])
    position = g.op("Reshape", [position, g.op("Concat", [g.ints([0, 0]), frames, g.ints([-1])], axis=0)])
    position = g.op("Slice", [position, g.ints([0]), frames, g.ints([3])])
    scores = g.op("Mul", [g.op("Add", [content, position]), g.const(np.float32(1.0 / math.sqrt(dk)))])
    scores = g.op("Where", [mask, scores, g.const(np.float32(-10000.0))])
    weights = g.op("Where", [mask, g.op("Softmax", [scores], axis=-1), g.const(np.float32(0.0))])
    out = g.op("Transpose", [g.op("MatMul", [weights, v])], perm=[0, 2, 1, 3])
    out = g.op("Reshape", [out, g.ints([0, 0, p.d_model])])
    return g.op("Add", [x, g.linear(out, p.d_model, p.d_model)])


def convolution(g, p, x, pad_mask):
    d = p.d_model
    h = g.op("Transpose", [g.layer_norm(x, d)], perm=[0, 2, 1])  # B, D, T
    h = g.op("Conv", [h, g.weight((2 * d, d, 1), d, "pointwise1"), g.vector(2 * d)], kernel_shape=[1])
    a, b = g.op("Split", [h, g.ints([d, d])], outputs=2, axis=1)
    h = g.op("Mul", [a, g.op("Sigmoid", [b])])
    h = g.op("Where", [pad_mask, h, g.const(np.float32(0.0))])
    half = (p.conv_kernel - 1) // 2
    h = g.op("Conv", [h, g.weight((d, 1, p.conv_kernel), p.conv_kernel, "depthwise"), g.vector(d)],
             kernel_shape=[p.conv_kernel], pads=[half, half], group=d)
    h = g.op("BatchNormalization", [h, g.vector(d, 1.0), g.vector(d), g.vector(d), g.vector(d, 1.0)], epsilon=1e-5)
    h = g.swish(h)
    h = g.op("Conv", [h, g.weight((d, d, 1), d, "pointwise2"), g.vector(d)], kernel_shape=[1])
    return g.op("Add", [x, g.op("Transpose", [h], perm=[0, 2, 1])])


def encoder(p, rng):
    g = Graph(rng)
    c = p.sub_channels
    x = g.op("Unsqueeze", [g.op("Transpose", ["audio_signal"], perm=[0, 2, 1]), g.ints([1])])  # B, 1, T, F
    x = g.op("Relu", [g.op("Conv", [x, g.weight((c, 1, 3, 3), 9, "sub_conv"), g.vector(c)],
                           kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])])
    steps = int(math.log2(p.subsampling))
    for _ in range(steps - 1):
        x = g.op("Conv", [x, g.weight((c, 1, 3, 3), 9, "sub_dw"), g.vector(c)],
                 kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1], group=c)
        x = g.op("Relu", [g.op("Conv", [x, g.weight((c, c, 1, 1), c, "sub_pw"), g.vector(c)], kernel_shape=[1, 1])])
    freq = p.features
    for _ in range(steps):
        freq = (freq - 1) // 2 + 1
    x = g.op("Reshape", [g.op("Transpose", [x], perm=[0, 2, 1, 3]), g.ints([0, 0, c * freq])])
    x = g.linear(x, c * freq, p.d_model)
    x = g.op("Mul", [x, g.const(np.float32(math.sqrt(p.d_model)))])

    length = subsampled_length(g, "length", steps)
    frames = g.op("Slice", [g.op("Shape", [x]), g.ints([1]), g.ints([2])])  # [T]
    centre = g.ints([p.pos_max_len])
    table = g.const(relative_positions(p), "pos_table")
    pos = g.op("Slice", [table, g.op("Sub", [centre, frames]),
                         g.op("Sub", [g.op("Add", [centre, frames]), g.ints([1])]), g.ints([1])])
    steps_range = g.op("Range", [g.const(np.int64(0)), g.op("Squeeze", [frames]), g.const(np.int64(1))])
    valid = g.op("Less", [g.op("Unsqueeze", [steps_range, g.ints([0])]),
                          g.op("Unsqueeze", [length, g.ints([1])])])  # B, T
    mask = g.op("And", [g.op("Unsqueeze", [valid, g.ints([1])]), g.op("Unsqueeze", [valid, g.ints([2])])])
    mask = g.op("Unsqueeze", [mask, g.ints([1])])  # B, 1, T, T
    pad_mask = g.op("Unsqueeze", [valid, g.ints([1])])  # B, 1, T

    for _ in range(p.layers):
        x = feed_forward(g, p, x)
        x = attention(g, p, x, pos, mask, frames)
        x = convolution(g, p, x, pad_mask)
        x = feed_forward(g, p, x)
        x = g.layer_norm(x, p.d_model)
    g.nodes.append(helper.make_node("Transpose", [x], ["outputs"], perm=[0, 2, 1]))
    g.nodes.append(helper.make_node("Identity", [length], ["encoded_lengths"]))
    graph = encoder_graph(p, g.nodes, g.inits)
    return model_of(graph), g.params


# --- prediction and joint networks ------------------------------------------------------


def decoder_joint(p, rng):
    g = Graph(rng)
    h = p.pred_hidden
    rows = p.vocab + 1  # the blank is the last row and pads
    x = g.op("Gather", [g.weight((rows, h), 1, "embedding"), "targets"])  # B, 1, H
    x = g.op("Transpose", [x], perm=[1, 0, 2])  # 1, B, H
    hs, cs = [], []
    for layer in range(p.pred_layers):
        index = g.ints([layer])
        h0 = g.op("Gather", ["input_states_1", index], axis=0)
        c0 = g.op("Gather", ["input_states_2", index], axis=0)
        y, y_h, y_c = g.op("LSTM", [x, g.weight((1, 4 * h, h), h, "lstm_w"), g.weight((1, 4 * h, h), h, "lstm_r"),
                                    g.vector((1, 8 * h)), "", h0, c0], outputs=3, hidden_size=h)
        x = g.op("Squeeze", [y, g.ints([1])])
        hs.append(y_h)
        cs.append(y_c)
    prediction = g.op("Transpose", [x], perm=[1, 0, 2])  # B, 1, H
    enc = g.linear(g.op("Transpose", ["encoder_outputs"], perm=[0, 2, 1]), p.d_model, p.joint_hidden)
    pred = g.linear(prediction, h, p.joint_hidden)
    f = g.op("Relu", [g.op("Add", [g.op("Unsqueeze", [enc, g.ints([2])]), g.op("Unsqueeze", [pred, g.ints([1])])])])
    n_out = rows + len(p.durations)
    bias = np.zeros(n_out, dtype=np.float32)
    bias[p.vocab] = p.blank_bias
    bias[rows:] = p.duration_bias
    out = g.op("MatMul", [f, g.weight((p.joint_hidden, n_out), p.joint_hidden, "joint_out")])
    g.params += n_out
    g.nodes.append(helper.make_node("Add", [out, g.const(bias, "joint_bias")], ["outputs"]))
    g.nodes.append(helper.make_node("Identity", ["target_length"], ["prednet_lengths"]))
    g.nodes.append(helper.make_node("Concat", hs, ["output_states_1"], axis=0))
    g.nodes.append(helper.make_node("Concat", cs, ["output_states_2"], axis=0))
    graph = decoder_joint_graph(p, g.nodes, g.inits)
    return model_of(graph), g.params


def encoder_graph(p, nodes, inits):
    """The encoder's graph: the names, types and shapes onnx_asr reads."""
    return helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", p.features, "time"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", p.d_model, "frames"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])],
        inits)


def decoder_joint_graph(p, nodes, inits):
    """The decoder-joint's graph: the names, types and shapes onnx_asr reads."""
    state = [p.pred_layers, "batch", p.pred_hidden]
    return helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["batch", p.d_model, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, ["batch", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["batch"]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, state),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, state)],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT,
                                       ["batch", 1, 1, p.vocab + 1 + len(p.durations)]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["batch"]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, state),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, state)],
        inits)


def model_of(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="made_parakeet")
    model.ir_version = IR_VERSION
    return model


# --- made weights that say known words -------------------------------------------------

REAL = PRESETS["real"]
FEATURES = REAL.features
SUBSAMPLING = REAL.subsampling
ENCODER_DIM = REAL.d_model
VOCAB = REAL.vocab + 1  # with the blank, last
DURATIONS = len(REAL.durations)
SR = 16000
FRAME_SAMPLES = 1280
# Where a frame's sound lies: the features of the frame before and after it
# (25 ms windows every 10 ms, centred) never reach it.
SOUND_FIRST, SOUND_STOP = 300, 980
SENTENCE_TOKENS = ["\u2581the", "\u2581quick", "\u2581br", "own", "\u2581fox", "."]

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


def known_vocabulary(words=False):
    """[token] by id: <unk>, the sentence's tokens (or " w" and the words'
    numbers), made fillers, <blk> last."""
    if words:
        tokens = ["<unk>", "\u2581w"] + ["{}{}".format(j // 2, "." if j % 2 else "") for j in range(len(WORD_CODES))]
    else:
        tokens = ["<unk>", *SENTENCE_TOKENS]
    tokens += ["\u2581x{}".format(i) for i in range(VOCAB - 1 - len(tokens))]
    return tokens + ["<blk>"]


def known_encoder(rng):
    """The encoder of the known words (both kinds)."""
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
    return model_of(encoder_graph(REAL, nodes, inits))


def sentence_joint():
    """The decoder-joint's nodes and constants for the sentence."""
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


def words_joint():
    """The decoder-joint's nodes and constants for the tests' words. After
    any token but " w" the best pair's score goes to " w" and to a step of
    no frame, so the same frame is read again; after " w" the pairs' scores
    go to the numbers and the step is one frame. Blank scores WORD_THRESHOLD.
    Only a frame louder than the window's average starts a word: in a pause,
    the bands of the chords heard elsewhere in the window stand above the
    others (their spread over the window is wider, so silence lies fewer
    spreads below their mean)."""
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


def known_decoder_joint(words):
    """The decoder-joint of the sentence, or with `words` of the tests' words."""
    nodes, inits = words_joint() if words else sentence_joint()
    nodes += [
        helper.make_node("Unsqueeze", ["scores", "axis1"], ["outputs"]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["input_states_1"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"))
    return model_of(decoder_joint_graph(REAL, nodes, inits))


# --- files ------------------------------------------------------------------------------


def vocabulary(size, words=None):
    """size tokens, then the blank: `words` first (each begins a word), then
    made pieces."""
    tokens = ["<unk>"] + ["\u2581" + w for w in (words or [])]
    i = 0
    while len(tokens) < size:
        tokens.append(("\u2581t{}" if i % 2 == 0 else "p{}").format(i))
        i += 1
    return tokens[:size] + ["<blk>"]


def save(model, path):
    """Writes the model, its weights in a .data file beside it when the
    protocol buffer's 2 GB limit needs that."""
    data = os.path.basename(path) + ".data"
    if os.path.exists(path + ".data"):
        os.remove(path + ".data")
    big = sum(len(t.raw_data) for t in model.graph.initializer) > 1_800_000_000
    onnx.save_model(model, path, save_as_external_data=big, all_tensors_to_one_file=True, location=data,
                    size_threshold=1024)


def quantize(source, target):
    from onnxruntime.quantization import quantize_dynamic

    quantize_dynamic(source, target)


def build(folder, preset="tiny", seed=0, words=None, keep_float=True, weights="random"):
    """Writes the model's files into `folder`; returns {part: parameter
    count}. With weights "sentence" or "words", the known words' int8 graphs
    at the real preset's interface (`preset`, `words` and `keep_float` do not
    apply)."""
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(seed)
    if weights != "random":
        known = weights == "words"
        params = {}
        for part, model in (("encoder", known_encoder(rng)), ("decoder_joint", known_decoder_joint(known))):
            params[part] = sum(int(np.prod(t.dims)) for t in model.graph.initializer)
            onnx.save(model, os.path.join(folder, part + "-model.int8.onnx"))
        write_files(folder, REAL, known_vocabulary(known))
        return params
    p = PRESETS[preset] if isinstance(preset, str) else preset
    params = {}
    for part, make in (("encoder", encoder), ("decoder_joint", decoder_joint)):
        model, params[part] = make(p, rng)
        path = os.path.join(folder, part + "-model.onnx")
        save(model, path)
        del model
        quantize(path, os.path.join(folder, part + "-model.int8.onnx"))
        if not keep_float:
            for name in (path, path + ".data"):
                if os.path.exists(name):
                    os.remove(name)
    write_files(folder, p, vocabulary(p.vocab, words))
    return params


def write_files(folder, p, tokens):
    """vocab.txt ([token] by id, the blank last) and config.json."""
    with open(os.path.join(folder, "vocab.txt"), "w", encoding="utf-8") as f:
        f.writelines("{} {}\n".format(token, i) for i, token in enumerate(tokens))
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"model_type": "nemo-conformer-tdt", "features_size": p.features,
                   "subsampling_factor": p.subsampling}, f)
    return folder


def write_hub_cache(hf_home):
    """The sentence model in HF_HOME's cache, where load_model(name) finds it
    offline."""
    repo = os.path.join(hf_home, "hub", "models--" + REPOSITORY.replace("/", "--"))
    build(os.path.join(repo, "snapshots", REVISION), weights="sentence")
    os.makedirs(os.path.join(repo, "refs"), exist_ok=True)
    with open(os.path.join(repo, "refs", "main"), "w") as f:
        f.write(REVISION)
    return hf_home


def describe(folder):
    """File sizes, and the inputs and outputs of the int8 graphs, as lines."""
    import onnxruntime as rt

    lines = []
    for name in sorted(os.listdir(folder)):
        lines.append("{:>10.1f} MB  {}".format(os.path.getsize(os.path.join(folder, name)) / 1e6, name))
    for part in ("encoder", "decoder_joint"):
        session = rt.InferenceSession(os.path.join(folder, part + "-model.int8.onnx"),
                                      providers=["CPUExecutionProvider"])
        for kind, items in (("in", session.get_inputs()), ("out", session.get_outputs())):
            for item in items:
                lines.append("{} {:>3} {} {} {}".format(part, kind, item.name, item.type, item.shape))
    return lines


# --- the known words' audio ------------------------------------------------------------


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


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--preset", default="tiny", choices=sorted(PRESETS))
    parser.add_argument("--weights", default="random", choices=["random", "sentence", "words"])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--check", action="store_true", help="only describe a folder built before")
    args = parser.parse_args(argv)
    if not args.check:
        params = build(args.folder, args.preset, args.seed, weights=args.weights)
        print("parameters: {} ({})".format(
            sum(params.values()), ", ".join("{} {}".format(k, v) for k, v in params.items())))
    print("\n".join(describe(args.folder)))


if __name__ == "__main__":
    main(sys.argv[1:])
