#!/usr/bin/env python3
"""Endurance of the native side, driven through build/kelvane-invoke as the page would drive it.

    bench/endurance.py [--cycles 50] [--minutes 30] [--build build]

On a private Xvfb screen with an animated window and a private sound server: `cycles` rounds of
start_stream, start_recording, switch_source, stop_recording, stop_stream; then one stream at 1080p60 while
recording for `minutes`. Prints the frames sent per second (RTP marker bits at a loopback receiver) and the
program's CPU and page faults over the live run; its resident memory, threads and open descriptors at the start,
after the first cycle, after the cycles, during and at the end of the live run and after the last stop; the
allocator's own account of the bytes it holds and uses (through gdb); the threads and descriptors by name; and
ffprobe's reading of every recording. Asserts nothing; prints "LEFT RUNNING" lines if threads or descriptors
after the last stop differ from their count after the first cycle (see below for why that is the baseline).
The program binds the live stream's fixed local ports: run it where no other stream runs (in a network
namespace of its own).
"""
import argparse
import collections
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUALITY = {"width": 1920, "height": 1080, "fps": 60, "bitrateKbps": 8000}
ANSWER_WAIT = 60  # seconds for one command's answer
# Seconds to wait before counting threads after a stop: the command pool lets an idle thread go after 10 s, and
# a stopped stream's statistics thread ends within about a second.
IDLE_WAIT = 12


class Receiver:
    """Loopback UDP ports that count what arrives: RTP packets, and video frames by their marker bits."""

    def __init__(self):
        self.sockets = {}
        for name in ("video_rtp", "video_rtcp", "audio_rtp", "audio_rtcp"):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            self.sockets[name] = s
        self.frames = 0
        self.audio_packets = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def port(self, name):
        return self.sockets[name].getsockname()[1]

    def run(self):
        video = self.sockets["video_rtp"]
        audio = self.sockets["audio_rtp"]
        while not self.stopping:
            ready, _, _ = select.select(list(self.sockets.values()), [], [], 0.5)
            for s in ready:
                while True:
                    try:
                        packet = s.recv(65536)
                    except BlockingIOError:
                        break
                    if s is video and len(packet) >= 12 and packet[1] & 0x80 and (packet[1] & 0x7F) == 100:
                        self.frames += 1
                    elif s is audio and len(packet) >= 12:
                        self.audio_packets += 1

    def stop(self):
        self.stopping = True
        self.thread.join()


class Program:
    """build/kelvane-invoke with its answers read from descriptor 3."""

    def __init__(self, binary, env, log):
        read_end, write_end = os.pipe()
        self.answers = os.fdopen(read_end, "r")
        self.process = subprocess.Popen(
            [binary, "--fd", str(write_end)], stdin=subprocess.PIPE, stdout=log, stderr=log, env=env,
            pass_fds=(write_end,), text=True)
        os.close(write_end)
        self.next_id = 1

    def call(self, cmd, args=None):
        call_id = self.next_id
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + ANSWER_WAIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.answers], [], [], 1)
            if not ready:
                continue
            line = self.answers.readline()
            if not line:
                raise RuntimeError(f"the program ended during {cmd}")
            answer = json.loads(line)
            if answer.get("id") == call_id:
                if "err" in answer:
                    raise RuntimeError(f"{cmd}: {answer['err']}")
                return answer.get("ok")
        stacks = self.stacks()
        raise RuntimeError(f"no answer to {cmd} within {ANSWER_WAIT} s; the program's threads:\n{stacks}")

    def stacks(self):
        if not shutil.which("gdb"):
            return "(gdb is not installed)"
        out = subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-ex", "thread apply all bt 30"],
                             capture_output=True, text=True, timeout=120)
        return out.stdout

    def figures(self):
        pid = self.process.pid
        rss_kb = 0
        anon_kb = 0
        file_kb = 0
        threads = 0
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    rss_kb = int(line.split()[1])
                elif line.startswith("RssAnon:"):
                    anon_kb = int(line.split()[1])
                elif line.startswith("RssFile:"):
                    file_kb = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        targets = collections.Counter()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                # Sockets and pipes by their kind; files and anonymous inodes (eventfd, ...) by name.
                targets[target.split(":[")[0] if target.startswith(("socket:", "pipe:")) else target] += 1
            except OSError:
                pass
        descriptors = sum(targets.values())
        names = collections.Counter()
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/comm") as comm:
                    names[comm.read().strip()] += 1
            except OSError:
                pass
        return {"rss_mb": rss_kb / 1024, "anon_mb": anon_kb / 1024, "file_mb": file_kb / 1024, "threads": threads, "fds": descriptors, "names": names,
                "targets": targets}

    def cpu(self):
        """CPU seconds the program has used (user, system) and its minor page faults so far."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return {"user": int(fields[11]) / ticks, "system": int(fields[12]) / ticks, "faults": int(fields[7])}

    def heap(self, log_path):
        """The allocator's own account (malloc_stats through gdb): bytes it holds from the system and bytes in use.
        Resident memory that grows while the bytes in use stay put is the allocator keeping freed memory, not a
        leak."""
        if not shutil.which("gdb"):
            return None
        subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-ex", "call (void)malloc_stats()"],
                       capture_output=True, text=True, timeout=120)
        with open(log_path, errors="replace") as f:
            text = f.read()
        at = text.rfind("Total (incl. mmap):")
        if at < 0:
            return None
        figures = {}
        for line in text[at:].splitlines()[1:3]:
            name, _, value = line.partition("=")
            figures[name.strip()] = int(value) / (1 << 20)
        arenas = text[:at].count("Arena ", text.rfind("Total (incl. mmap):", 0, at) + 1)
        return {"held_mb": figures.get("system bytes", 0), "in_use_mb": figures.get("in use bytes", 0),
                "heaps": arenas}

    def end(self):
        self.process.stdin.close()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()


def start_servers(tmp):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten",
                             "tcp", "+extension", "Composite", "+extension", "RANDR", "-noreset"],
                            pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        display = ":" + f.readline().strip()
    pulse_dir = os.path.join(tmp, "pulse")
    os.makedirs(pulse_dir)
    pulse_socket = os.path.join(pulse_dir, "native")
    pulse_env = dict(os.environ, PULSE_RUNTIME_PATH=pulse_dir, PULSE_STATE_PATH=pulse_dir, HOME=pulse_dir)
    pulse = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                              "--use-pid-file=no", "--log-target=stderr",
                              f"--load=module-native-protocol-unix socket={pulse_socket} auth-anonymous=1",
                              "--load=module-null-sink sink_name=speakers",
                              "--load=module-sine-source source_name=tone frequency=440"],
                             env=pulse_env, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(pulse_socket):
            break
        time.sleep(0.1)
    env = dict(os.environ, DISPLAY=display, PULSE_SERVER=f"unix:{pulse_socket}", PULSE_RUNTIME_PATH=pulse_dir,
               XDG_CACHE_HOME=os.path.join(tmp, "cache"))
    # An animated full-screen picture, drawn with the system's own plugins.
    painter = subprocess.Popen(["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=smpte",
                                "horizontal-speed=6", "!", "video/x-raw,width=1920,height=1080,framerate=60/1", "!",
                                "timeoverlay", "font-desc=Sans 48", "!", "videoconvert", "!", "ximagesink",
                                "sync=false"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return env, [painter, pulse, xvfb]


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name",
                          "-of", "json", path], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    data = json.loads(out.stdout)
    return float(data.get("format", {}).get("duration", 0)), [s["codec_name"] for s in data.get("streams", [])]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=50)
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    options = parser.parse_args()
    binary = os.path.join(options.build, "kelvane-invoke")
    tmp = tempfile.mkdtemp(prefix="kelvane-endurance-")
    env, servers = start_servers(tmp)
    receiver = Receiver()
    log_path = os.path.join(tmp, "program.log")
    log = open(log_path, "w")
    program = Program(binary, env, log)
    recordings = []
    try:
        time.sleep(2)
        args = {"videoHost": "127.0.0.1", "videoRtpPort": receiver.port("video_rtp"),
                "videoRtcpPort": receiver.port("video_rtcp"), "audioHost": "127.0.0.1",
                "audioRtpPort": receiver.port("audio_rtp"), "audioRtcpPort": receiver.port("audio_rtcp"),
                "quality": QUALITY, "monitorIndex": 0}
        program.call("list_monitors")
        start = program.figures()
        after_first = start
        cycle_seconds = []
        for cycle in range(options.cycles):
            began = time.monotonic()
            program.call("start_stream", args)
            path = os.path.join(tmp, f"cycle-{cycle:02d}.mp4")
            program.call("start_recording", {"path": path, "watermark": cycle % 2 == 0})
            time.sleep(1.5)
            program.call("switch_source", {"windowHandle": 0, "monitorIndex": 0})
            time.sleep(0.5)
            program.call("stop_recording")
            recordings.append((path, 2.0))
            program.call("stop_stream")
            cycle_seconds.append(time.monotonic() - began)
            if cycle == 0:
                time.sleep(IDLE_WAIT)
                after_first = program.figures()
        time.sleep(2)
        after_cycles = program.figures()
        heap_after_cycles = program.heap(log_path)

        program.call("start_stream", args)
        long_path = os.path.join(tmp, "long.mp4")
        time.sleep(2)
        frames_before = receiver.frames
        cpu_before = program.cpu()
        began = time.monotonic()
        program.call("start_recording", {"path": long_path, "watermark": True})
        samples = []
        end_at = began + options.minutes * 60
        while time.monotonic() < end_at:
            time.sleep(min(10, max(0.1, end_at - time.monotonic())))
            samples.append(program.figures())
        live_seconds = time.monotonic() - began
        frames = receiver.frames - frames_before
        cpu_after = program.cpu()
        at_end = program.figures()
        heap_live_end = program.heap(log_path)
        program.call("stop_recording")
        recordings.append((long_path, live_seconds))
        program.call("stop_stream")
        time.sleep(IDLE_WAIT)
        after_stop = program.figures()
        heap_after_stop = program.heap(log_path)
    finally:
        program.end()
        receiver.stop()
        for server in servers:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
        log.close()

    def line(name, f):
        print(f"  {name:<26} RSS {f['rss_mb']:8.1f} MB (anonymous {f['anon_mb']:6.1f}, files {f['file_mb']:5.1f})   threads {f['threads']:4d}   descriptors {f['fds']:4d}")

    def percent(now, then):
        return (now - then) / then * 100

    print(f"endurance: {options.cycles} cycles (start_stream, start_recording, switch_source, stop_recording, "
          f"stop_stream), then {options.minutes:g} min live at 1080p60 while recording")
    print(f"  cycle time: mean {sum(cycle_seconds) / max(1, len(cycle_seconds)):.2f} s, "
          f"max {max(cycle_seconds, default=0):.2f} s")
    line("at start", start)
    line("after the first cycle", after_first)
    line("after the cycles", after_cycles)
    if samples:
        line("first live sample (10 s)", samples[0])
    line("end of the live run", at_end)
    line("after the last stop", after_stop)
    for name, heap in (("after the cycles", heap_after_cycles), ("at the end of the live run", heap_live_end),
                       ("after the last stop", heap_after_stop)):
        if heap:
            print(f"  allocator {name}: {heap['heaps']} heaps, {heap['held_mb']:.1f} MB of address space (freed pages "
                  f"given back included), "
                  f"{heap['in_use_mb']:.1f} MB in use")
    if samples:
        peak = max(s["rss_mb"] for s in samples)
        tenths = [samples[min(len(samples) - 1, round(len(samples) * k / 10))] for k in range(1, 11)]
        print("  live RSS at each tenth of the run (MB): " + " ".join(f"{s['rss_mb']:.0f}" for s in tenths))
        print("  of it anonymous (MB):                  " + " ".join(f"{s['anon_mb']:.0f}" for s in tenths))
        minute = samples[5] if len(samples) > 5 else samples[-1]  # a sample every 10 s
        print(f"  live run: growth from one minute in to the end {percent(at_end['rss_mb'], minute['rss_mb']):+.1f} % "
              f"(anonymous {percent(at_end['anon_mb'], minute['anon_mb']):+.1f} %)")
        print(f"  live run: peak RSS {peak:.1f} MB; growth from the first live sample to the end "
              f"{percent(at_end['rss_mb'], samples[0]['rss_mb']):+.1f} %")
    # The first stream loads the plugins, the encoders' tables and GStreamer's type system once for the process;
    # the cycles' growth is therefore counted from the end of the first one.
    if options.cycles > 1:
        grown = after_cycles["rss_mb"] - after_first["rss_mb"]
        print(f"  RSS over cycles 2 to {options.cycles}: {grown:+.1f} MB "
              f"({percent(after_cycles['rss_mb'], after_first['rss_mb']):+.1f} %, "
              f"{grown / (options.cycles - 1):+.2f} MB a cycle); after the last stop against after the cycles "
              f"{percent(after_stop['rss_mb'], after_cycles['rss_mb']):+.1f} %")
    print(f"  frames sent per second over the live run: {frames / live_seconds:.2f} ({frames} in {live_seconds:.0f} s)")
    user = cpu_after["user"] - cpu_before["user"]
    system = cpu_after["system"] - cpu_before["system"]
    print(f"  program CPU over the live run: {(user + system) / live_seconds:.2f} cores "
          f"({user / live_seconds:.2f} user, "
          f"{system / live_seconds:.2f} system), {(user + system) * 1000 / max(1, frames):.1f} ms a frame sent; "
          f"{(cpu_after['faults'] - cpu_before['faults']) / live_seconds:.0f} page faults a second")
    # The first stream starts what the process then keeps for good: an idle worker of GLib's shared thread pool
    # (its streaming threads run on that pool, and GLib keeps one worker waiting for the next task) and one
    # descriptor of GLib's own. What has to come back after the last stop is the count after the first cycle.
    for key in ("threads", "fds"):
        if after_stop[key] != after_first[key]:
            print(f"  LEFT RUNNING: {key} {after_first[key]} after the first cycle, {after_stop[key]} after the "
                  f"last stop")
        else:
            print(f"  {key}: {after_stop[key]} after the last stop, as after the first cycle "
                  f"({start[key]} before any stream)")

    def names(counter):
        return ", ".join(f"{name} x{count}" if count > 1 else name for name, count in sorted(counter.items()))
    for name, f in (("at start", start), ("after the first cycle", after_first), ("after the last stop", after_stop)):
        print(f"  threads {name}: {names(f['names'])}; descriptors: {names(f['targets'])}")
    unreadable = 0
    short = 0
    for path, expected in recordings:
        read = probe(path)
        if read is None:
            unreadable += 1
            print(f"  unreadable: {path}")
            continue
        duration, codecs = read
        if duration < expected - 1.5 or sorted(codecs) != ["aac", "h264"]:
            short += 1
            print(f"  short or incomplete: {os.path.basename(path)} {duration:.1f} s of {expected:.1f}, {codecs}")
    print(f"  recordings: {len(recordings)}, unreadable {unreadable}, short or incomplete {short}")
    long_read = probe(recordings[-1][0])
    if long_read:
        print(f"  the long recording: {long_read[0]:.1f} s of {recordings[-1][1]:.1f} s, streams {long_read[1]}")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
