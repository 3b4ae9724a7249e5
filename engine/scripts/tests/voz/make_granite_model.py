"""Writes a tiny stand-in for Granite's CTC model: the same inputs and output
as the real one, with its weight kept in an external ".data" file.

    make_granite_model.py FOLDER FIRST_ID LAST_ID DIM

Each output frame covers four feature rows and counts as voiced when the
loudest feature of those rows comes within 1 of the clip's loudest. A run of
voiced frames gives FIRST_ID on its first frame and LAST_ID on its last, and
the blank id 0 elsewhere, so a tone burst becomes one word with its times.
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

MODEL = "ctc_conformer_q4f16.onnx"


def main(folder, first, last, dim):
    inputs = [
        helper.make_tensor_value_info("input_features", TensorProto.FLOAT, [1, "rows", dim]),
        helper.make_tensor_value_info("padding_mask", TensorProto.BOOL, [1, "rows"]),
    ]
    outputs = [helper.make_tensor_value_info("ids", TensorProto.INT64, [1, "frames"])]
    # The gain is the one tensor large enough to go to the ".data" file; the
    # reshape target must stay inline for shape inference.
    weights = [
        numpy_helper.from_array(np.ones(dim, dtype=np.float32), "gain"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        numpy_helper.from_array(np.array(-1e9, dtype=np.float32), "far"),
        numpy_helper.from_array(np.array([1, -1, 4], dtype=np.int64), "groups"),
        numpy_helper.from_array(np.array(first, dtype=np.int64), "first_id"),
        numpy_helper.from_array(np.array(last, dtype=np.int64), "last_id"),
        numpy_helper.from_array(np.zeros((1, 1), dtype=np.bool_), "silent"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "from_start"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "from_one"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "from_two"),
        numpy_helper.from_array(np.array([-2], dtype=np.int64), "to_minus_two"),
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "to_minus_one"),
        numpy_helper.from_array(np.array([2**62], dtype=np.int64), "to_end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "time_axis"),
    ]
    nodes = [
        helper.make_node("Mul", ["input_features", "gain"], ["scaled"]),
        helper.make_node("ReduceMax", ["scaled"], ["row"], axes=[2], keepdims=0),
        helper.make_node("Cast", ["padding_mask"], ["pad"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["one", "pad"], ["real"]),
        helper.make_node("Mul", ["row", "real"], ["kept"]),
        helper.make_node("Mul", ["pad", "far"], ["sunk"]),
        helper.make_node("Add", ["kept", "sunk"], ["rows"]),
        helper.make_node("Reshape", ["rows", "groups"], ["grouped"]),
        helper.make_node("ReduceMax", ["grouped"], ["frame"], axes=[2], keepdims=0),
        helper.make_node("ReduceMax", ["rows"], ["loudest"], keepdims=0),
        helper.make_node("Sub", ["loudest", "one"], ["threshold"]),
        helper.make_node("Greater", ["frame", "threshold"], ["voiced"]),
        # Neighbours of each frame, with silence past both ends.
        helper.make_node("Concat", ["silent", "voiced", "silent"], ["framed"], axis=1),
        helper.make_node("Slice", ["framed", "from_start", "to_minus_two", "time_axis"], ["before"]),
        helper.make_node("Slice", ["framed", "from_two", "to_end", "time_axis"], ["after"]),
        helper.make_node("Not", ["before"], ["not_before"]),
        helper.make_node("Not", ["after"], ["not_after"]),
        helper.make_node("And", ["voiced", "not_before"], ["onset"]),
        helper.make_node("And", ["voiced", "not_after"], ["offset"]),
        helper.make_node("Cast", ["onset"], ["onset_flag"], to=TensorProto.INT64),
        helper.make_node("Cast", ["offset"], ["offset_flag"], to=TensorProto.INT64),
        helper.make_node("Mul", ["onset_flag", "first_id"], ["onset_ids"]),
        helper.make_node("Mul", ["offset_flag", "last_id"], ["offset_ids"]),
        helper.make_node("Add", ["onset_ids", "offset_ids"], ["ids"]),
    ]
    graph = helper.make_graph(nodes, "granite-stand-in", inputs, outputs, weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save_model(
        model,
        f"{folder}/{MODEL}",
        save_as_external_data=True,
        all_tensors_to_one_file=True,
        location=MODEL + ".data",
        size_threshold=64,
    )


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
