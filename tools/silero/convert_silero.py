#!/usr/bin/python3
"""Converts the published Silero VAD ONNX model to ravlin's model files.

    convert_silero.py MODEL.onnx [--gguf OUT.gguf] [--legacy OUT.bin]

The weights are the Constant nodes of the 16 kHz branch of the model's top-level
`If`. The GGUF file carries the family "silero_vad" with its geometry keys and
the tensors under the engine's names; the legacy file is the "silero-16k" binary
layout with the tensors under their original names.
"""

import argparse
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

SAMPLE_RATE = 16000

# Original tensor name -> (engine tensor name, numpy shape expected in the ONNX file).
TENSORS = [
    ("encoder.0.reparam_conv.weight", "enc.0.conv.weight", (128, 129, 3)),
    ("encoder.0.reparam_conv.bias", "enc.0.conv.bias", (128,)),
    ("encoder.1.reparam_conv.weight", "enc.1.conv.weight", (64, 128, 3)),
    ("encoder.1.reparam_conv.bias", "enc.1.conv.bias", (64,)),
    ("encoder.2.reparam_conv.weight", "enc.2.conv.weight", (64, 64, 3)),
    ("encoder.2.reparam_conv.bias", "enc.2.conv.bias", (64,)),
    ("encoder.3.reparam_conv.weight", "enc.3.conv.weight", (128, 64, 3)),
    ("encoder.3.reparam_conv.bias", "enc.3.conv.bias", (128,)),
    ("decoder.rnn.weight_ih", "lstm.weight_ih", (512, 128)),
    ("decoder.rnn.weight_hh", "lstm.weight_hh", (512, 128)),
    ("decoder.rnn.bias_ih", "lstm.bias_ih", (512,)),
    ("decoder.rnn.bias_hh", "lstm.bias_hh", (512,)),
    ("decoder.decoder.2.weight", "head.weight", (1, 128, 1)),
    ("decoder.decoder.2.bias", "head.bias", (1,)),
    ("stft.forward_basis_buffer", "frontend.stft_basis", (258, 1, 256)),
]

# Shapes in the engine's files, fastest dimension first.
GGUF_SHAPES = {
    "head.weight": (128,),
    "frontend.stft_basis": (256, 258),
}
LEGACY_DIMS = {
    "head.weight": (128,),
    "head.bias": (),
}

# Geometry of the published version 5 and 6 models.
GEOMETRY = dict(sample_rate=16000, n_fft=256, hop_length=128, frame_samples=512, context_samples=64,
                reflect_pad=64, channels=[129, 128, 64, 64, 128], strides=[1, 2, 2, 1], lstm_hidden=128)
LEGACY_GEOMETRY = [512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1]
LEGACY_VERSION = (5, 1, 2)


class ConvertError(Exception):
    pass


def sixteen_khz_branch(model):
    """The subgraph that the top-level If runs when sr == 16000."""
    graph = model.graph
    consts = {}
    for node in graph.node:
        if node.op_type == "Constant":
            consts[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)
    equal = {n.output[0]: n for n in graph.node if n.op_type == "Equal"}
    for node in graph.node:
        if node.op_type != "If":
            continue
        cond = equal.get(node.input[0])
        if cond is None:
            continue
        rate = [consts[i] for i in cond.input if i in consts]
        if len(rate) != 1 or int(rate[0]) not in (8000, SAMPLE_RATE):
            continue
        branches = {a.name: a.g for a in node.attribute}
        # The If's condition is "sr == rate": then_branch serves that rate.
        if int(rate[0]) == SAMPLE_RATE:
            return branches["then_branch"]
        return branches["else_branch"]
    raise ConvertError("no sample-rate If found at the top level of the model")


def extract_weights(path):
    model = onnx.load(path)
    branch = sixteen_khz_branch(model)
    found = {}
    for node in branch.node:
        if node.op_type != "Constant" or not node.attribute:
            continue
        out = node.output[0]
        for src, _, _ in TENSORS:
            if out.endswith("__" + src) or out == src:
                if src in found:
                    raise ConvertError(f"tensor {src} appears twice")
                found[src] = numpy_helper.to_array(node.attribute[0].t)
    weights = {}
    for src, dst, shape in TENSORS:
        if src not in found:
            raise ConvertError(f"tensor {src} not found in the 16 kHz branch")
        arr = np.ascontiguousarray(found[src], dtype=np.float32)
        if arr.shape != shape:
            raise ConvertError(f"tensor {src} has shape {arr.shape}, expected {shape}")
        if not np.all(np.isfinite(arr)):
            raise ConvertError(f"tensor {src} holds non-finite values")
        weights[src] = arr
    return weights


# ---- GGUF (version 3) -----------------------------------------------------------
GGUF_UINT32, GGUF_INT32, GGUF_STRING, GGUF_ARRAY = 4, 5, 8, 9
GGML_F32 = 0
ALIGN = 32


def gguf_str(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def gguf_kv(key, kind, value):
    out = gguf_str(key) + struct.pack("<I", kind)
    if kind == GGUF_UINT32:
        out += struct.pack("<I", value)
    elif kind == GGUF_STRING:
        out += gguf_str(value)
    elif kind == GGUF_ARRAY:
        elem, values = value
        assert elem == GGUF_INT32
        out += struct.pack("<IQ", elem, len(values)) + struct.pack(f"<{len(values)}i", *values)
    else:
        raise ValueError(kind)
    return out


def write_gguf(path, weights):
    g = GEOMETRY
    kvs = [
        ("general.architecture", GGUF_STRING, "silero_vad"),
        ("general.name", GGUF_STRING, "Silero VAD v5"),
        ("general.license", GGUF_STRING, "MIT"),
        ("stt.variant", GGUF_STRING, "silero-vad-v5"),
        ("stt.frontend.sample_rate", GGUF_UINT32, g["sample_rate"]),
        ("stt.frontend.n_fft", GGUF_UINT32, g["n_fft"]),
        ("stt.frontend.hop_length", GGUF_UINT32, g["hop_length"]),
        ("stt.vad.frame_samples", GGUF_UINT32, g["frame_samples"]),
        ("stt.silero_vad.context_samples", GGUF_UINT32, g["context_samples"]),
        ("stt.silero_vad.reflect_pad", GGUF_UINT32, g["reflect_pad"]),
        ("stt.silero_vad.lstm_hidden", GGUF_UINT32, g["lstm_hidden"]),
        ("stt.silero_vad.encoder_channels", GGUF_ARRAY, (GGUF_INT32, g["channels"])),
        ("stt.silero_vad.encoder_strides", GGUF_ARRAY, (GGUF_INT32, g["strides"])),
    ]
    infos = b""
    data = b""
    for src, dst, shape in TENSORS:
        arr = weights[src]
        ne = GGUF_SHAPES.get(dst, tuple(reversed(shape)))
        assert int(np.prod(ne)) == arr.size
        pad = (-len(data)) % ALIGN
        data += b"\0" * pad
        infos += gguf_str(dst) + struct.pack("<I", len(ne)) + struct.pack(f"<{len(ne)}Q", *ne)
        infos += struct.pack("<IQ", GGML_F32, len(data))
        data += arr.astype("<f4").tobytes()
    head = b"GGUF" + struct.pack("<IQQ", 3, len(TENSORS), len(kvs))
    head += b"".join(gguf_kv(*kv) for kv in kvs) + infos
    head += b"\0" * ((-len(head)) % ALIGN)
    with open(path, "wb") as f:
        f.write(head + data)


# ---- legacy "silero-16k" file ---------------------------------------------------------
def write_legacy(path, weights):
    out = struct.pack("<II", 0x67676D6C, 10) + b"silero-16k"
    out += struct.pack("<3I", *LEGACY_VERSION)
    out += struct.pack(f"<{len(LEGACY_GEOMETRY)}I", *LEGACY_GEOMETRY)
    for src, dst, shape in TENSORS:
        arr = weights[src]
        dims = LEGACY_DIMS.get(dst, tuple(reversed(shape)))
        name = ("_model." + src).encode("ascii")
        out += struct.pack("<III", len(dims), len(name), 0)
        out += struct.pack(f"<{len(dims)}I", *dims) + name
        out += arr.astype("<f4").tobytes()
    with open(path, "wb") as f:
        f.write(out)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("onnx", help="the Silero VAD ONNX model")
    ap.add_argument("--gguf", help="write the GGUF model file here")
    ap.add_argument("--legacy", help="write the legacy silero-16k file here")
    args = ap.parse_args(argv)
    if not args.gguf and not args.legacy:
        ap.error("nothing to write: give --gguf and/or --legacy")
    try:
        weights = extract_weights(args.onnx)
        if args.gguf:
            write_gguf(args.gguf, weights)
        if args.legacy:
            write_legacy(args.legacy, weights)
    except (ConvertError, OSError) as e:
        print(f"convert_silero: {e}", file=sys.stderr)
        return 1
    except Exception as e:  # an unreadable or foreign ONNX file
        print(f"convert_silero: cannot read {args.onnx}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
