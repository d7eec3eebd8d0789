# shellcheck shell=bash
# Helpers the bench scripts share; source it (". bench/lib.sh").

# Number of channels of a WAV file.
wav_channels() {
  python3 -c "import sys, wave; print(wave.open(sys.argv[1]).getnchannels())" "$1"
}

# velqa's -B for total bitrate TOTAL (kbit/s) on WAV: -B is per channel, so a
# stereo clip takes TOTAL/2 and a mono clip TOTAL.
per_channel_kbps() {  # TOTAL WAV
  if [ "$(wav_channels "$2")" = 2 ]; then echo $(($1 / 2)); else echo "$1"; fi
}

# Joins WAV files of one format (channels, sample width, rate) into OUT.
join_wavs() {  # OUT IN...
  python3 - "$@" <<'PY'
import sys, wave
out, ins = sys.argv[1], sys.argv[2:]
with wave.open(ins[0]) as w:
    params = w.getparams()
with wave.open(out, "wb") as o:
    o.setparams(params)
    for name in ins:
        with wave.open(name) as w:
            p = w.getparams()
            if (p.nchannels, p.sampwidth, p.framerate) != (params.nchannels, params.sampwidth, params.framerate):
                sys.exit(f"{name}: format differs from {ins[0]}")
            o.writeframes(w.readframes(p.nframes))
PY
}

# Stops the script unless the velqa binary $VELQA, lame and the built PEAQ
# tool are there; PEAQ_DIR is the shared tools folder whose build.sh makes it.
require_velqa_lame_peaq() {  # PEAQ_DIR
  [ -x "$VELQA" ] || { echo "velqa binary not found: $VELQA" >&2; exit 1; }
  command -v lame >/dev/null || { echo "lame is not installed" >&2; exit 1; }
  [ -x /tmp/peaq/install/bin/peaq ] || { echo "PEAQ tool missing: run $1/build.sh" >&2; exit 1; }
}
