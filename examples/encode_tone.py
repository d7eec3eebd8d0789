#!/usr/bin/env python3
"""Encodes two seconds of a 440 Hz stereo tone to an MPEG audio file through
velqa's C interface, with the standard ctypes module only.

    encode_tone.py out.mp3 [layer] [--library path/to/libvelqa.so.1]
"""
import ctypes
import ctypes.util
import math
import struct
import sys

OUTPUT_ROOM = 2880
INFO_STRING_ROOM = 80
STATUS_OK = 0


class Config(ctypes.Structure):
    """velqa_config, field for field."""
    _fields_ = [(name, ctypes.c_uint32 if name == "config_size" else ctypes.c_int32)
                for name in ("config_size", "mode", "bitrate", "sample_rate", "nsbstereo",
                             "filter_select", "bandwidth_hz", "max_subbands",
                             "stereo_blend_lines", "npass", "psy_lines", "layer", "quality",
                             "width_flag", "algor_select", "mono_downmix")]


def load(path):
    lib = ctypes.CDLL(path or ctypes.util.find_library("velqa") or "libvelqa.so.1")
    status = ctypes.c_int
    size_p = ctypes.POINTER(ctypes.c_size_t)
    buf = ctypes.c_char_p
    lib.velqa_status_string.restype = ctypes.c_char_p
    lib.velqa_status_string.argtypes = [status]
    lib.velqa_config_init.restype = status
    lib.velqa_config_init.argtypes = [ctypes.POINTER(Config), ctypes.c_size_t]
    lib.velqa_encoder_create.restype = status
    lib.velqa_encoder_create.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    lib.velqa_encoder_destroy.restype = None
    lib.velqa_encoder_destroy.argtypes = [ctypes.c_void_p]
    lib.velqa_encoder_init.restype = status
    lib.velqa_encoder_init.argtypes = [ctypes.c_void_p, ctypes.POINTER(Config)]
    lib.velqa_input_block_bytes.restype = ctypes.c_size_t
    lib.velqa_input_block_bytes.argtypes = [ctypes.c_void_p]
    lib.velqa_encode.restype = status
    lib.velqa_encode.argtypes = [ctypes.c_void_p, buf, ctypes.c_size_t, ctypes.c_void_p,
                                 ctypes.c_size_t, size_p, size_p]
    lib.velqa_flush.restype = status
    lib.velqa_flush.argtypes = [ctypes.c_void_p, buf, ctypes.c_size_t, ctypes.c_void_p,
                                ctypes.c_size_t, size_p]
    lib.velqa_info_string.restype = status
    lib.velqa_info_string.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    return lib


def check(lib, what, status):
    if status != STATUS_OK:
        raise RuntimeError("%s: %s" % (what, lib.velqa_status_string(status).decode()))


def tone(rate, seconds):
    """Interleaved 16-bit little-endian stereo PCM (the C and C++ examples' samples)."""
    samples = (int(12000.0 * math.sin(2.0 * math.pi * 440.0 * n / rate))
               for n in range(rate * seconds))
    return b"".join(struct.pack("<hh", s, s) for s in samples)


def encode(lib, pcm, rate, layer):
    config = Config()
    check(lib, "velqa_config_init", lib.velqa_config_init(ctypes.byref(config),
                                                          ctypes.sizeof(config)))
    config.sample_rate = rate
    config.layer = layer
    handle = ctypes.c_void_p()
    check(lib, "velqa_encoder_create", lib.velqa_encoder_create(ctypes.byref(handle)))
    try:
        check(lib, "velqa_encoder_init", lib.velqa_encoder_init(handle, ctypes.byref(config)))
        info = ctypes.create_string_buffer(INFO_STRING_ROOM)
        check(lib, "velqa_info_string", lib.velqa_info_string(handle, info, len(info)))
        print(info.value.decode())
        need = lib.velqa_input_block_bytes(handle)
        frame = ctypes.create_string_buffer(OUTPUT_ROOM)
        consumed, produced = ctypes.c_size_t(), ctypes.c_size_t()
        stream, pos = bytearray(), 0
        while len(pcm) - pos >= need:
            check(lib, "velqa_encode",
                  lib.velqa_encode(handle, pcm[pos:pos + need], need, frame, OUTPUT_ROOM,
                                   ctypes.byref(consumed), ctypes.byref(produced)))
            pos += consumed.value
            stream += frame.raw[:produced.value]
        rest = pcm[pos:]
        while True:
            check(lib, "velqa_flush", lib.velqa_flush(handle, rest, len(rest), frame, OUTPUT_ROOM,
                                                      ctypes.byref(produced)))
            if produced.value == 0:
                return bytes(stream)
            stream += frame.raw[:produced.value]
            rest = b""
    finally:
        lib.velqa_encoder_destroy(handle)


def main(argv):
    library = None
    if "--library" in argv:
        i = argv.index("--library")
        library = argv[i + 1]
        argv = argv[:i] + argv[i + 2:]
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    layer = int(argv[2]) if len(argv) > 2 else 3
    rate = 44100
    stream = encode(load(library), tone(rate, 2), rate, layer)
    with open(argv[1], "wb") as out:
        out.write(stream)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
