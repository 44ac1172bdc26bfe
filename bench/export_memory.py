#!/usr/bin/env python3
"""Memory the program keeps after clip exports, driven through build/kelvane-invoke as the page would drive it.

    bench/export_memory.py [--exports 3] [--build build]

Makes a 12 s 1080p60 recording with ffmpeg, exports an 8 s 9:16 clip of it `exports` times one after the other,
and prints the program's resident memory (anonymous and file pages) before the first export and 3 s after each.
Asserts nothing.
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def resident(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("RssAnon", "RssFile"):
                fields[name] = int(value.split()[0]) / 1024
    return fields


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exports", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="kelvane-export-memory-")
    source = os.path.join(work, "recording.mp4")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=60", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-t", "12", "-c:v", "libx264", "-preset", "superfast", "-b:v", "20M", "-c:a", "aac",
                    "-movflags", "+frag_keyframe+empty_moov", source], check=True, timeout=300)

    answers_read, answers_write = os.pipe()
    program = subprocess.Popen([os.path.join(options.build, "kelvane-invoke"), "--fd", str(answers_write)],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               text=True, pass_fds=(answers_write,))
    os.close(answers_write)
    answers = os.fdopen(answers_read)

    def call(call_id, command, args):
        program.stdin.write(json.dumps({"id": call_id, "cmd": command, "args": args}) + "\n")
        program.stdin.flush()
        for line in answers:  # events (the export's progress) come before the answer
            message = json.loads(line)
            if message.get("id") == call_id:
                return message
        raise RuntimeError(f"{command}: the program ended without an answer")

    def show(label):
        f = resident(program.pid)
        print(f"  {label:<22} anonymous {f['RssAnon']:7.1f} MB   files {f['RssFile']:6.1f} MB")

    try:
        call(0, "list_recordings", {"dir": work})  # GStreamer started, as before a page's first export
        print(f"export_memory: {options.exports} exports of an 8 s 9:16 clip from a 12 s 1080p60 recording")
        show("before the exports")
        for n in range(options.exports):
            answer = call(n + 1, "export_clip", {
                "clipId": f"clip-{n}", "input": source, "output": os.path.join(work, f"clip-{n}.mp4"),
                "startSecs": 1, "endSecs": 9, "cropOffset": 0.5, "watermark": False})
            if "err" in answer:
                print(f"  export {n + 1} failed: {answer['err']}")
            time.sleep(3)
            show(f"3 s after export {n + 1}")
    finally:
        program.stdin.close()
        try:
            program.wait(20)
        except subprocess.TimeoutExpired:
            program.kill()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
