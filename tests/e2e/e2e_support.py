"""What the black-box tests share: free ports, one HTTP GET read to the end
and the JSON protocol's answer, exact reads and WebSocket frames from a
socket, polling for a condition, the settings file, a JACK server of the
test's own on the dummy backend, and the program started in a home folder of
its own, waited for until its web port answers and stopped by a signal.

Only the standard library: the browser and capture tests bring their own."""
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

SETTINGS_NAME = "Quendrix_Decoder.ini"
SECTION = "Korvan Quendrix Decoder"
JACK_RATE = 192000
JACK_PERIOD = 1024
# The soaks' servers run hours: long periods, so that a client running late
# now and then costs the graph a period seldom (each soak says why it matters).
SOAK_JACK_PERIOD = 4096
# How the program lists the test's JACK server among its sound cards.
JACK_DEVICE = "system (JACK Audio Connection Kit)"


# Ports the system hands out to outgoing connections and unbound senders (32768 and up on Linux) can be
# taken by another test between the check and the program's bind: pick below that range.
_PORTS_BELOW_EPHEMERAL = (20000, 32767)


def _free_below_ephemeral(family, kind, address):
    while True:
        port = random.randint(*_PORTS_BELOW_EPHEMERAL)
        with socket.socket(family, kind) as s:
            try:
                s.bind((address, port))
            except OSError:
                continue
            return port


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port of `kind` that no socket holds right now."""
    return _free_below_ephemeral(socket.AF_INET, kind, "127.0.0.1")


def free_udp_port():
    """A UDP port free on every address, IPv4 and IPv6: the stream port the decoder binds."""
    return _free_below_ephemeral(socket.AF_INET6, socket.SOCK_DGRAM, "::")


def fetch(port, path, timeout=10, version="HTTP/1.1"):
    """The whole answer to one GET, header included: the server's answers are
    HTTP/1.0 and end when it closes, whichever version the request names."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} {version}\r\nHost: 127.0.0.1\r\n\r\n".encode())
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def json_values(port, document):
    """The JSON protocol's answer to `document` ({id: {} to read, {"new_value": text} to set})."""
    reply = fetch(port, "/json-1/" + urllib.parse.quote(json.dumps(document, ensure_ascii=False)))
    return json.loads(reply.split(b"\r\n\r\n", 1)[1].decode("utf-8"))


def recv_exactly(sock, count):
    """`count` bytes from the socket; ConnectionError when it closes before."""
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {count} bytes")
        data += chunk
    return data


def websocket_frame(sock):
    """One frame from the server (never masked): its first byte (FIN and opcode) and its payload."""
    first, second = recv_exactly(sock, 2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", recv_exactly(sock, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", recv_exactly(sock, 8))[0]
    return first, recv_exactly(sock, length)


def wait_until(condition, timeout, step=0.05):
    """The condition's first true value, or None after the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(step)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_listening(port, proc=None, timeout=20.0):
    """Whether the web port answers within the time-out; gives up early when `proc` has ended."""
    return bool(wait_until(lambda: listening(port) or (proc is not None and proc.poll() is not None), timeout)
                and listening(port))


def write_settings(home, text):
    """The settings file in `home` as the program keeps it (CRLF, UTF-8); its path."""
    path = os.path.join(home, SETTINGS_NAME)
    with open(path, "wb") as f:
        f.write(text.replace("\n", "\r\n").encode("utf-8"))
    return path


def settings_text(web_port, udp_port, card=None):
    """The web port and the stream port; `card` names the sound card ("Missing card" plays to none)."""
    card_part = f"[FM output sound card]\nDevice ID={card}\n" if card else ""
    return f"[Web interface]\nPort={web_port}\n{card_part}[{SECTION}]\nKorvan Quendrix Port={udp_port}\n"


def stop_process(proc, sig=signal.SIGINT, timeout=20.0):
    """Signals a running process, kills it when it does not end in time; its exit code."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


# JACK keeps its servers in a table of eight places, and a killed server keeps its place until a server of
# its name starts. So the tests' servers take their names from six fixed ones (the C++ tests' servers too),
# each held by a lock on a file of its own while a test uses it, and by the server, which inherits it: tests
# side by side never run more than six servers, and a killed server's place goes to the next of its name.
JACK_PLACES = 6
JACK_PLACE_WAIT = 90.0


class JackPlace:
    """One of the tests' server names, held until release() (or the process's end)."""

    def __init__(self, timeout=JACK_PLACE_WAIT):
        import fcntl

        start = time.monotonic()
        deadline = start + timeout
        waiting = False
        while True:
            for index in range(JACK_PLACES):
                f = open(f"/dev/shm/qx-test-jack-{os.getuid()}-{index}.lock", "a")
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    f.close()
                    continue
                self._file = f
                self.name = f"qx_test_{index}"
                if waiting:
                    print(f"JACK server name {self.name} came free after {time.monotonic() - start:.1f} s",
                          file=sys.stderr, flush=True)
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"no JACK server name of the tests came free in {timeout:.0f} s")
            if not waiting:
                # Said at once, so that a test that runs out of time shows where the time went.
                print(f"All {JACK_PLACES} JACK server names of the tests are taken: waiting for one",
                      file=sys.stderr, flush=True)
                waiting = True
            time.sleep(0.05)

    def fds(self):
        return (self._file.fileno(),) if self._file else ()

    def release(self):
        if self._file:
            self._file.close()
            self._file = None


class JackServer:
    """jackd on the dummy backend (a sound card without hardware) under one of
    the tests' names (JackPlace), or `name` for a run that has the machine to
    itself; its clients' environment comes from env(). The server's output
    goes to `log_path`, or to a temporary file. With `realtime` the server and
    its clients' process threads ask for real-time priority; where the system
    refuses it, the server says so in its log and runs without. It runs at
    `rate` frames a second (the decoder's own rate unless told). With
    `started` False the name is held and the server not started: a client
    meets no server until start_again()."""

    def __init__(self, log_path=None, period=JACK_PERIOD, realtime=False, name=None, started=True, rate=JACK_RATE):
        self._place = None if name else JackPlace()
        self.name = name or self._place.name
        self.period = period
        self.rate = rate
        self.realtime = realtime
        self.proc = None
        self.log = None
        if started:
            self._launch(log_path)

    def _launch(self, log_path):
        self.log = open(log_path, "wb") if log_path else tempfile.TemporaryFile()
        # The server ends with the test (setpriv's death signal), however the test ends: left running, a
        # killed test's server would keep its name from every later test.
        self.proc = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM",
             "jackd", "--realtime" if self.realtime else "--no-realtime", "-n", self.name,
             "-d", "dummy", "-r", str(self.rate), "-p", str(self.period)],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True,
            pass_fds=self._place.fds() if self._place else ())
        waited = subprocess.run(["jack_wait", "-w", "-s", self.name, "-n", f"wait{os.getpid()}", "-t", "15"],
                                env=self.env(), capture_output=True)
        if waited.returncode != 0:
            self.stop()
            raise RuntimeError(f"jackd {self.name} did not start")

    def start_again(self, log_path=None, rate=None):
        """The server, stopped with stop(keep_name=True), started again under its name (at `rate` when given)."""
        if rate is not None:
            self.rate = rate
        self._launch(log_path)

    def env(self, base=None):
        """`base` (the process's environment when None) with this server as the clients' default."""
        env = dict(base if base is not None else os.environ)
        env["JACK_DEFAULT_SERVER"] = self.name
        env["JACK_NO_START_SERVER"] = "1"
        return env

    def has_port(self, name):
        """Whether a client of this server has registered the port `name` (a client that plays has)."""
        listed = subprocess.run(["jack_lsp", "-s", self.name], env=self.env(), capture_output=True, text=True)
        return name in listed.stdout.split("\n")

    def connect(self, source, destination):
        subprocess.run(["jack_connect", "-s", self.name, source, destination], env=self.env(), check=True)

    def stop(self, keep_name=False):
        if self.proc:
            stop_process(self.proc, signal.SIGTERM, timeout=10)
            self.log.close()
        if self._place and not keep_name:
            self._place.release()


class Program:
    """The program with `home` as its home folder (settings file, log folder),
    its output discarded, started once its web port answers."""

    def __init__(self, program, home, web_port, env=None):
        self.home = home
        self.port = web_port
        self.proc = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL, env=dict(os.environ, HOME=home, **(env or {})))
        if not wait_listening(web_port, self.proc):
            self.stop()
            raise RuntimeError(f"the program does not listen on its web port {web_port}")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self, sig=signal.SIGINT, timeout=20.0):
        """Signals the program; its exit code (killed when it hangs)."""
        return stop_process(self.proc, sig, timeout)


class TemporaryProgram(Program):
    """The program in a temporary home folder of its own that holds the
    settings `text` (path: self.settings); close() stops it and removes the folder.
    Settings that name no stream port get a free one: the default port is the
    shell test's, and a second program cannot bind it while another holds it."""

    def __init__(self, program, web_port, text, env=None):
        if "Korvan Quendrix Port=" not in text:
            text += f"[{SECTION}]\nKorvan Quendrix Port={free_udp_port()}\n"
        self.tmp = tempfile.TemporaryDirectory()
        self.settings = write_settings(self.tmp.name, text)
        try:
            super().__init__(program, self.tmp.name, web_port, env)
        except BaseException:
            self.tmp.cleanup()
            raise

    def close(self, sig=signal.SIGINT):
        code = self.stop(sig)
        self.tmp.cleanup()
        return code


def report(name, failures):
    """Prints a long run's verdict, one line per failure, and returns its exit code."""
    for failure in failures:
        print(f"{name} FAILED: {failure}", flush=True)
    if not failures:
        print(f"{name} passed", flush=True)
    return 1 if failures else 0


# Names outside ASCII that every road of a text must carry whole: Latin-1 letters and the euro sign, Greek, CJK
# beside a character one of whose bytes is 0xB5, and a character of four bytes.
TEXT_NAMES = ["/srv/audio/Müsik café €.wav", "/srv/Grüße Ωmega.wav", "/srv/東京 õ.wav", "/srv/😀 x.wav"]
# A name of exactly 260 bytes in UTF-8, the backup file field's limit, in 133 characters.
NAME_AT_LIMIT = "/srv/" + "é" * 127 + "a"
