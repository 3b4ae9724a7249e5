"""A streaming Sortformer speaker model with random weights, made with NeMo's own classes.

    made_sortformer.py HF_HOME [--preset real|tiny] [--seed N]

Builds NeMo's SortformerEncLabelModel from a configuration of the published
nvidia/diar_streaming_sortformer_4spk-v2's shape: 128 log-mel features at
10 ms, a FastConformer encoder (depthwise-striding 8x subsampling), a
Transformer encoder over it and the Sortformer modules for four speakers;
saves it with NeMo's save_to() as the .nemo file the model host serves and
lays it in the model cache HF_HOME names, as the install's download leaves it,
so that SortformerEncLabelModel.from_pretrained(SPEAKER_MODEL) (what
whisperlivekit calls) opens it offline.

The "real" preset has the published model's sizes (17 FastConformer layers of
512, 18 Transformer layers of 192: about 117.7 million parameters, a .nemo
file of about 471 MB); "tiny" is the same graph a thousand times smaller, for
tests. The weights are random: the speakers it tells are arbitrary, but each
chunk costs what the published model's costs.

    build(hf_home, preset)   the model cache; returns the .nemo file's path
"""

import argparse
import os
import sys
import tempfile

SPEAKER_MODEL = "nvidia/diar_streaming_sortformer_4spk-v2"
REVISION = "0" * 40

PRESETS = {
    # FastConformer layers, width, heads; Transformer layers, width, heads
    "real": dict(fc_layers=17, fc_d_model=512, fc_heads=8, tf_layers=18, tf_d_model=192, tf_heads=8),
    "tiny": dict(fc_layers=1, fc_d_model=32, fc_heads=2, tf_layers=1, tf_d_model=16, tf_heads=2),
}


def config(preset):
    from omegaconf import OmegaConf

    p = PRESETS[preset]
    return OmegaConf.create({
        "sample_rate": 16000,
        "max_num_of_spks": 4,
        "streaming_mode": True,
        "model_defaults": {"fc_d_model": p["fc_d_model"], "tf_d_model": p["tf_d_model"]},
        "preprocessor": {
            "_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
            "normalize": "NA", "window_size": 0.025, "sample_rate": 16000, "window_stride": 0.01,
            "window": "hann", "features": 128, "n_fft": 512, "frame_splicing": 1, "dither": 0.00001,
        },
        "sortformer_modules": {
            "_target_": "nemo.collections.asr.modules.sortformer_modules.SortformerModules",
            "num_spks": 4, "dropout_rate": 0.5, "fc_d_model": p["fc_d_model"], "tf_d_model": p["tf_d_model"],
            "subsampling_factor": 8, "spkcache_len": 188, "fifo_len": 188, "chunk_len": 6,
            "spkcache_update_period": 144, "chunk_left_context": 1, "chunk_right_context": 7,
        },
        "encoder": {
            "_target_": "nemo.collections.asr.modules.ConformerEncoder",
            "feat_in": 128, "feat_out": -1, "n_layers": p["fc_layers"], "d_model": p["fc_d_model"],
            "subsampling": "dw_striding", "subsampling_factor": 8, "subsampling_conv_channels": 256,
            "causal_downsampling": False, "ff_expansion_factor": 4, "self_attention_model": "rel_pos",
            "n_heads": p["fc_heads"], "att_context_size": [-1, -1], "xscaling": True,
            "untie_biases": True, "pos_emb_max_len": 5000, "conv_kernel_size": 9,
            "conv_norm_type": "batch_norm", "dropout": 0.1, "dropout_pre_encoder": 0.1, "dropout_emb": 0.0,
            "dropout_att": 0.1,
        },
        "transformer_encoder": {
            "_target_": "nemo.collections.asr.modules.transformer.transformer_encoders.TransformerEncoder",
            "num_layers": p["tf_layers"], "hidden_size": p["tf_d_model"], "inner_size": 4 * p["tf_d_model"],
            "num_attention_heads": p["tf_heads"], "attn_score_dropout": 0.5, "attn_layer_dropout": 0.5,
            "ffn_dropout": 0.5, "hidden_act": "relu", "pre_ln": False, "pre_ln_final_layer_norm": True,
        },
        "loss": {"_target_": "nemo.collections.asr.losses.bce_loss.BCELoss", "weight": None,
                 "reduction": "mean"},
    })


def make_model(preset, seed=0):
    import torch
    from nemo.collections.asr.models import SortformerEncLabelModel

    torch.manual_seed(seed)
    model = SortformerEncLabelModel(cfg=config(preset))
    return model.eval()


def parameters(model):
    return sum(p.numel() for p in model.parameters())


def build(hf_home, preset="tiny", seed=0):
    """Writes the model into HF_HOME's cache as the download leaves it; the
    .nemo file's path."""
    repo = os.path.join(hf_home, "hub", "models--" + SPEAKER_MODEL.replace("/", "--"))
    snapshot = os.path.join(repo, "snapshots", REVISION)
    os.makedirs(snapshot, exist_ok=True)
    os.makedirs(os.path.join(repo, "refs"), exist_ok=True)
    with open(os.path.join(repo, "refs", "main"), "w") as f:
        f.write(REVISION)
    path = os.path.join(snapshot, SPEAKER_MODEL.split("/")[1] + ".nemo")
    model = make_model(preset, seed)
    # save_to packs in a scratch folder of its own; keep it off a small /tmp.
    with tempfile.TemporaryDirectory(dir=hf_home):
        model.save_to(path)
    return path, parameters(model)


def quiet():
    import logging
    import warnings

    logging.disable(logging.CRITICAL)
    warnings.filterwarnings("ignore")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("hf_home")
    parser.add_argument("--preset", choices=sorted(PRESETS), default="real")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    quiet()
    path, count = build(args.hf_home, args.preset, args.seed)
    print("{}: {:.1f} M parameters, {:.1f} MB".format(path, count / 1e6, os.path.getsize(path) / 1e6))


if __name__ == "__main__":
    main(sys.argv[1:])
