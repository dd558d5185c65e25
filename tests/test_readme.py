#!/usr/bin/python3
"""Runs every code block of the user documentation as a reader runs it, so
that what README.md, docs/*.md and the elements' documentation blocks show
cannot drift from what the build does.

    tests/test_readme.py SOURCE_ROOT BUILD_ROOT FILE...

A FILE (a path from SOURCE_ROOT, or a pattern such as docs/*.md) is Markdown,
or C++ source whose documentation comments hold launch lines between "|["
and "]|" (shell blocks; a marker there is a comment line of its own before
the "|["). Each fenced or indented code block of each FILE is one TAP test.

The reader, as the suite plays them: someone who has cloned the project and
built it (build/), and who runs each block in a fresh shell from the
project's root, with a fresh home and nothing set but what the page itself
has told them to set. So each block runs
  - in a temporary copy of the project's root (a link to every top-level
    entry of the source tree, build/ being BUILD_ROOT), which is its working
    folder: what it writes lands there and goes with it;
  - with HOME a fresh folder of its own (GStreamer's registry cache is then
    the reader's own, scanned anew), and of the suite's environment only
    PATH, the locale and the terminal: no GST_* variable at all;
  - after the page's settings: a shell block that holds nothing but
    "export NAME=VALUE" lines (and comments) is run as a block of its own, and
    also before every later block of the same page, as the reader's terminal
    keeps it. "export GST_PLUGIN_PATH=$PWD/build/src" at a page's start puts
    the plug-in of build/ on GStreamer's path for that page.
The suite sets one variable besides: WERROR, as build/ is configured, so that
a make target's set-up (scripts/setup.sh) leaves build/ as it is rather than
reconfigure it under the running suite. An element's own documentation (the
C++ sources) is read by someone who has the element: its launch lines run
with build/src on GStreamer's path, as an install would put it.

By the block's language (its fence's info string; an indented block is shell):

  shell (no language, sh, shell, bash)
      run by bash -e -o pipefail; it must exit 0 within the time limit.
  c   compiled with GStreamer's and GstApp's flags and run, after the page's
      settings; a block without a main () is the body of one that has called
      gst_init (). GLib warnings and criticals are fatal; it must exit 0.
  json
      must parse; a document with a "Source" member must convert through
      json2xml into a tt:VideoAnalytics document.
  xml must be well-formed inside an element that binds the prefix tt.

A marker on the last non-blank line before a block changes that:

    <!-- not run: writes to /usr -->
        the block is not run, for the reason given: it writes outside the
        project (/usr, the system's packages), needs hardware or a machine
        that a test does not have, runs this suite itself, shows output or a
        format rather than a command, or is a fragment
    <!-- fails with: Filter caps do not completely specify -->
        a shell block that shows what does not work: it must exit non-zero
        within the time limit, its output holding that text
    <!-- serves: 127.0.0.1:8554 127.0.0.1:1883 -->
        a shell block that serves until it is interrupted (make serve, a
        broker): it must accept TCP connections on every address named within
        the time limit; it is then interrupted as Ctrl+C would (SIGINT)
    <!-- needs: make serve -->
        a shell block that talks to what a "serves" block of the same text
        (any FILE) serves: that block is started first, in a copy of its own,
        and interrupted once this one has ended. Where the service listens on
        127.0.0.1:1883 (MQTT), the block shows a delivery: a subscriber to '#'
        that the suite starts before the block must receive a message by the
        block's end (and a few seconds more).

The blocks that serve or need a service use the documented default ports. So
that these are free whatever else runs on the machine (a broker on 1883, a
second run of this suite), the suite runs in a network namespace of its own,
with only a loopback; where it cannot make one (no privilege), those blocks
are skipped with the reason, and the others run alike.

Every other block runs; a block of another language without a marker fails.
"""
import ctypes
import fcntl
import glob
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import markdown_it

TIME_LIMIT = 300                # seconds per block, for a loaded machine
FAILURE_LIMIT = 30              # for a block that shows a failure
DELIVERY_GRACE = 10             # seconds a delivery may lag the block's end
MARKER = re.compile(
    r"^\s*<!--\s*(not run|fails with|serves|needs):\s*(\S.*?)\s*-->\s*$")
SHELL = {"", "sh", "shell", "bash"}
SETTING = re.compile(r"^\s*(#.*)?$|^\s*export\s+[A-Za-z_][A-Za-z0-9_]*=\S")
ONVIF = "http://www.onvif.org/ver10/schema"
MQTT = ("127.0.0.1", 1883)
# What a reader's shell has of the suite's environment.
KEPT = re.compile(r"^(PATH|LANG|LANGUAGE|LC_[A-Z]+|TERM|TZ|USER|LOGNAME|SHELL)$")


class Block:
    def __init__(self, name, line, language, text, marker, settings):
        self.name, self.line, self.language, self.text = name, line, language, text
        self.kind, self.detail = marker or (None, None)
        self.settings = settings        # the page's settings blocks before it

    @property
    def where(self):
        return f"{self.name}:{self.line} ({self.language or 'shell'})"

    @property
    def is_setting(self):
        lines = self.text.splitlines()
        return (self.language in SHELL and self.kind is None and
                any(line.strip() and not line.lstrip().startswith("#")
                    for line in lines) and
                all(SETTING.match(line) for line in lines))

    def script(self):
        return "".join(s + "\n" for s in self.settings) + self.text


def marker_before(lines, start):
    before = start - 1
    while before >= 0 and not lines[before].strip():
        before -= 1
    marker = MARKER.match(lines[before]) if before >= 0 else None
    return marker.groups() if marker else None


def source_blocks(name, path):
    """The launch lines of the documentation comments of a C++ source."""
    with open(path, encoding="utf-8") as f:
        lines = [re.sub(r"^\s*\*( |$)", "", line) for line in f.read().splitlines()]
    start = None
    for number, line in enumerate(lines):
        if line.strip() == "|[":
            start = number
        elif start is not None and line.lstrip().startswith("]|"):
            yield Block(name, start + 2, "", "\n".join(lines[start + 1:number]) + "\n",
                        marker_before(lines, start), [])
            start = None


def markdown_blocks(name, path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = text.splitlines()
    settings = []
    for token in markdown_it.MarkdownIt("commonmark").parse(text):
        if token.type not in ("fence", "code_block") or not token.map:
            continue
        language = token.info.split()[0] if token.info.strip() else ""
        block = Block(name, token.map[0] + 1, language, token.content,
                      marker_before(lines, token.map[0]), list(settings))
        if block.is_setting:
            settings.append(block.text)
        yield block


class Scratch:
    """A temporary copy of the project's root, the working folder of one
    block, and a fresh home beside it."""

    def __init__(self, source_root, build_root):
        self.folder = tempfile.TemporaryDirectory(prefix="readme-")
        self.root = os.path.join(self.folder.name, "project")
        self.home = os.path.join(self.folder.name, "home")
        os.mkdir(self.root)
        os.mkdir(self.home)
        for name in os.listdir(source_root):
            if name != "build":
                os.symlink(os.path.join(source_root, name),
                           os.path.join(self.root, name))
        os.symlink(build_root, os.path.join(self.root, "build"))

    def env(self, base):
        return dict(base, HOME=self.home)

    def close(self):
        self.folder.cleanup()


def start(command, cwd, env, stdin=False, output=subprocess.PIPE):
    return subprocess.Popen(command, cwd=cwd, env=env,
                            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                            stdout=output, stderr=subprocess.STDOUT,
                            start_new_session=True)


def kill_group(process, first=signal.SIGKILL, wait=0):
    """Sends first to the process's group, then SIGKILL to what is left of it
    after wait seconds."""
    try:
        os.killpg(process.pid, first)
        if wait:
            try:
                process.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                pass
        os.killpg(process.pid, signal.SIGKILL)      # what it left behind
    except ProcessLookupError:
        pass


def run(command, cwd, env, stdin=None, limit=TIME_LIMIT):
    """Runs command in its own process group, killed whole after limit
    seconds; returns (exit status, None when killed, and the output)."""
    process = start(command, cwd, env, stdin=stdin is not None)
    try:
        output, _ = process.communicate(stdin, timeout=limit)
    except subprocess.TimeoutExpired:
        kill_group(process)
        output, _ = process.communicate()
        return None, output.decode(errors="replace")
    finally:
        kill_group(process)
    return process.returncode, output.decode(errors="replace")


def shell(script):
    return ["bash", "-e", "-o", "pipefail", "-c", script]


def check_shell(block, scratch, env):
    status, output = run(shell(block.script()), scratch.root, env)
    if status is None:
        return f"did not finish in {TIME_LIMIT} s\n{output}"
    return None if status == 0 else f"exit status {status}\n{output}"


def check_failure(block, scratch, env):
    # gst-launch-1.0 now and then hangs after it has reported an error
    # during preroll: the error text, once printed, is what counts.
    expected = block.detail
    status, output = run(shell(block.script()), scratch.root, env,
                         limit=FAILURE_LIMIT)
    if status is None and expected not in output:
        return f"did not finish in {FAILURE_LIMIT} s\n{output}"
    if status == 0:
        return f"succeeded, but the documentation says it fails\n{output}"
    if expected not in output:
        return f"failed without '{expected}' (exit status {status})\n{output}"
    return None


def check_c(block, scratch, env, build_root):
    text = block.text
    if not re.search(r"\bmain\s*\(", text):
        text = ("#include <gst/gst.h>\n"
                "int\nmain (int argc, char **argv)\n{\n"
                "  gst_init (&argc, &argv);\n  {\n" + text +
                "\n  }\n  return 0;\n}\n")
    program = os.path.join(scratch.folder.name, "block")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs",
                            "gstreamer-1.0", "gstreamer-app-1.0"],
                           check=True, capture_output=True,
                           text=True).stdout.split()
    status, output = run(["cc", "-x", "c", "-", "-o", program] + flags,
                         scratch.root, env, stdin=text.encode())
    if status != 0:
        return f"does not compile\n{output}"
    # Run from the project's root after the page's settings, as the reader
    # runs the program they built.
    settings = "".join(s + "\n" for s in block.settings)
    env = dict(env, G_DEBUG="fatal-warnings")
    status, output = run(shell(settings + f'exec "{program}"'), scratch.root, env)
    if status is None:
        return f"did not finish in {TIME_LIMIT} s\n{output}"
    return None if status == 0 else f"exit status {status}\n{output}"


def check_json(block, scratch, env, build_root):
    try:
        document = json.loads(block.text)
    except ValueError as error:
        return f"is not JSON: {error}"
    if not isinstance(document, dict) or "Source" not in document:
        return None
    path = os.path.join(scratch.folder.name, "block.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(block.text)
    # The suite's own check, not a reader's command: it names the plug-in.
    status, output = run(["gst-launch-1.0", "-q",
                          "--gst-plugin-path=" + os.path.join(build_root, "src"),
                          "multifilesrc", "location=" + path, "stop-index=0",
                          "caps=application/json", "!", "json2xml", "!",
                          "fdsink", "fd=1"], scratch.root, env)
    if status != 0 or not output.startswith("<tt:VideoAnalytics><tt:Frame "):
        return f"json2xml gives no document (exit status {status})\n{output}"
    return None


def check_xml(block, scratch, env, build_root):
    wrapped = f'<check xmlns:tt="{ONVIF}">{block.text}</check>'
    status, output = run(["xmllint", "--noout", "-"], scratch.root, env,
                         stdin=wrapped.encode())
    return None if status == 0 else f"is not well-formed\n{output}"


def command_of(text):
    """A block's commands without comments and blank lines: what a "needs"
    marker names."""
    lines = (re.sub(r"(^|\s)#.*$", "", line).strip() for line in text.splitlines())
    return "\n".join(line for line in lines if line)


def addresses(service):
    found = []
    for address in service.detail.split():
        host, _, port = address.rpartition(":")
        found.append((host, int(port)))
    return found


def accepts(address):
    try:
        with socket.create_connection(address, timeout=1):
            return True
    except OSError:
        return False


class Service:
    """A "serves" block running in a copy of its own until stopped."""

    def __init__(self, block, source_root, build_root, env):
        self.block = block
        self.scratch = Scratch(source_root, build_root)
        self.log = open(os.path.join(self.scratch.folder.name, "service.log"), "w+b")
        self.process = start(shell(block.script()), self.scratch.root,
                             self.scratch.env(env), output=self.log)

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def wait_ready(self):
        """None once every address accepts a connection, else the reason."""
        deadline = time.monotonic() + TIME_LIMIT
        waiting = addresses(self.block)
        while waiting:
            if self.process.poll() is not None:
                return (f"ended (exit status {self.process.returncode}) before "
                        f"it served {waiting[0][0]}:{waiting[0][1]}\n{self.output()}")
            if time.monotonic() > deadline:
                return (f"did not serve {waiting[0][0]}:{waiting[0][1]} within "
                        f"{TIME_LIMIT} s\n{self.output()}")
            if accepts(waiting[0]):
                waiting.pop(0)
            else:
                time.sleep(0.1)
        return None

    def stop(self):
        kill_group(self.process, signal.SIGINT, wait=10)   # as Ctrl+C would
        self.process.wait()
        self.log.close()
        self.scratch.close()


class Subscriber:
    """mosquitto_sub on '#', started before a block that shows a delivery."""

    def __init__(self, folder, env):
        self.path = os.path.join(folder, "subscriber.log")
        with open(self.path, "wb") as log:
            # Line-buffered, so that its log shows the SUBACK when it comes.
            self.process = start(["stdbuf", "-oL", "mosquitto_sub",
                                  "-h", MQTT[0], "-p", str(MQTT[1]),
                                  "-t", "#", "-C", "1", "-d"], folder, env,
                                 output=log)

    def text(self):
        with open(self.path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, text, limit):
        deadline = time.monotonic() + limit
        while text not in self.text():
            if self.process.poll() is not None or time.monotonic() > deadline:
                return text in self.text()
            time.sleep(0.05)
        return True

    def stop(self):
        kill_group(self.process)
        self.process.wait()


def check_needing(block, scratch, env, services, source_root, build_root):
    matching = [s for s in services if command_of(s.text) == block.detail]
    if not matching:
        return f"no block marked 'serves' runs '{block.detail}'"
    service = Service(matching[0], source_root, build_root, env)
    subscriber = None
    try:
        problem = service.wait_ready()
        if problem:
            return f"'{block.detail}' {problem}"
        if MQTT in addresses(matching[0]):
            subscriber = Subscriber(scratch.folder.name, env)
            if not subscriber.wait_for("received SUBACK", 30):
                return f"the suite's subscriber did not subscribe\n{subscriber.text()}"
        problem = check_shell(block, scratch, env)
        if problem:
            return problem
        if subscriber and not subscriber.wait_for("received PUBLISH", DELIVERY_GRACE):
            return ("nothing arrived on the broker at 127.0.0.1:1883 by the "
                    f"block's end\n{subscriber.text()}")
        return None
    finally:
        if subscriber:
            subscriber.stop()
        service.stop()


def check_serving(block, scratch, env, source_root, build_root):
    service = Service(block, source_root, build_root, env)
    try:
        return service.wait_ready()
    finally:
        service.stop()


def private_network():
    """Moves this process into a network namespace of its own with its
    loopback up; returns None, or why it could not."""
    libc = ctypes.CDLL(None, use_errno=True)
    CLONE_NEWNET = 0x40000000
    if libc.unshare(CLONE_NEWNET) != 0:
        return f"no network namespace of its own ({os.strerror(ctypes.get_errno())})"
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            request = struct.pack("16sH14x", b"lo", 0)
            flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
            fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))
    except OSError as error:
        return f"no loopback in a network namespace of its own ({error.strerror})"
    return None


CHECKS = {"c": check_c, "json": check_json, "xml": check_xml}


def configured_werror(build_root):
    with open(os.path.join(build_root, "meson-info",
                           "intro-buildoptions.json")) as f:
        return any(o["name"] == "werror" and o["value"] for o in json.load(f))


def reader_environment(build_root):
    env = {name: value for name, value in os.environ.items() if KEPT.match(name)}
    env.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin")
    env["WERROR"] = "1" if configured_werror(build_root) else "0"
    return env


def main():
    source_root, build_root = (os.path.abspath(a) for a in sys.argv[1:3])
    files = sys.argv[3:]
    reader = reader_environment(build_root)
    # An element's documentation is read where the element is found.
    installed = dict(reader, GST_PLUGIN_PATH=os.path.join(build_root, "src"))
    no_network = private_network()

    names = [os.path.relpath(found, source_root) for pattern in files
             for found in sorted(glob.glob(os.path.join(source_root, pattern)))]
    blocks = [block for name in names
              for block in (source_blocks if name.endswith((".c", ".cpp"))
                            else markdown_blocks)(name, os.path.join(source_root, name))]
    services = [b for b in blocks if b.kind == "serves"]
    print(f"1..{len(blocks)}", flush=True)
    failed = 0
    for number, block in enumerate(blocks, 1):
        if block.kind == "not run":
            print(f"ok {number} - {block.where} # SKIP {block.detail}", flush=True)
            continue
        if block.kind in ("serves", "needs") and no_network:
            print(f"ok {number} - {block.where} # SKIP {no_network}", flush=True)
            continue
        scratch = Scratch(source_root, build_root)
        env = scratch.env(installed if block.name.endswith(".cpp") else reader)
        try:
            if block.language not in SHELL:
                check = CHECKS.get(block.language) if block.kind is None else None
                problem = (check(block, scratch, env, build_root) if check else
                           f"no way to run a block of '{block.language}'"
                           + (f" marked '{block.kind}'" if block.kind else ""))
            elif block.kind == "fails with":
                problem = check_failure(block, scratch, env)
            elif block.kind == "serves":
                problem = check_serving(block, scratch, env, source_root, build_root)
            elif block.kind == "needs":
                problem = check_needing(block, scratch, env, services,
                                        source_root, build_root)
            else:
                problem = check_shell(block, scratch, env)
        finally:
            scratch.close()
        if problem is None:
            print(f"ok {number} - {block.where}", flush=True)
        else:
            failed += 1
            print(f"not ok {number} - {block.where}")
            lines = problem.rstrip().splitlines()
            if len(lines) > 40:         # the reason, and the end of the output
                lines = lines[:1] + ["..."] + lines[-39:]
            print("# " + "\n# ".join(lines))
            print("# a block that cannot run in a test carries the line "
                  "'<!-- not run: REASON -->' before it (tests/test_readme.py)",
                  flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
