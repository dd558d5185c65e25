#!/usr/bin/python3
"""Runs every code block of the user documentation as it is written, so that
what README.md, docs/*-format.md and the elements' documentation blocks show
cannot drift from what the build does.

    tests/test_readme.py SOURCE_ROOT BUILD_ROOT FILE...

A FILE (a path from SOURCE_ROOT, or a pattern such as src/gst*.cpp) is
Markdown, or C++ source whose documentation comments hold launch lines
between "|[" and "]|" (shell blocks; a marker there is a comment line of its
own before the "|["). Each fenced or indented code block of each FILE is
one TAP test, run from a scratch folder that holds a link to every top-level
entry of the source tree, build/ included (so paths such as build/src and
examples/json resolve as in a clone, and what a block writes lands in the
scratch folder), with the plug-in of build/ on GStreamer's path as if it were
installed, a registry of its own, and WERROR as build/ is configured (so that
a make target's set-up leaves build/ as it is). By the block's language (its fence's
info string; an indented block is shell):

  shell (no language, sh, shell, bash)
      run by bash -e -o pipefail; it must exit 0 within the time limit.
  c   compiled with GStreamer's and GstApp's flags and run; a block without a
      main () is the body of one that has called gst_init (). GLib warnings
      and criticals are fatal; it must exit 0.
  json
      must parse; a document with a "Source" member must convert through
      json2xml into a tt:VideoAnalytics document.
  xml must be well-formed inside an element that binds the prefix tt.

A marker on the last non-blank line before a block changes that:

    <!-- not run: starts a server that runs until interrupted -->
        the block is not run, for the reason given: it reconfigures build/,
        runs until interrupted, needs a server or another machine, shows
        output rather than a command, or is a fragment
    <!-- fails with: Filter caps do not completely specify -->
        a shell block that shows what does not work: it must exit non-zero
        within the time limit, its output holding that text

Every other block runs; a block of another language without a marker fails.
"""
import glob
import json
import os
import re
import signal
import subprocess
import sys
import tempfile

import markdown_it

TIME_LIMIT = 120                # seconds per block, for a loaded machine
MARKER = re.compile(r"^\s*<!--\s*(not run|fails with):\s*(\S.*?)\s*-->\s*$")
SHELL = {"", "sh", "shell", "bash"}
ONVIF = "http://www.onvif.org/ver10/schema"


def source_blocks(path):
    """The launch lines of the documentation comments of a C++ source."""
    with open(path, encoding="utf-8") as f:
        lines = [re.sub(r"^\s*\*( |$)", "", line) for line in f.read().splitlines()]
    start = None
    for number, line in enumerate(lines):
        if line.strip() == "|[":
            start = number
        elif start is not None and line.lstrip().startswith("]|"):
            before = start - 1
            while before >= 0 and not lines[before].strip():
                before -= 1
            marker = MARKER.match(lines[before]) if before >= 0 else None
            yield (start + 2, "", "\n".join(lines[start + 1:number]) + "\n",
                   marker.groups() if marker else None)
            start = None


def blocks(path):
    """(first line, language, text, marker) of each block; the marker is
    None or (kind, text)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = text.splitlines()
    for token in markdown_it.MarkdownIt("commonmark").parse(text):
        if token.type not in ("fence", "code_block") or not token.map:
            continue
        start = token.map[0]
        before = start - 1
        while before >= 0 and not lines[before].strip():
            before -= 1
        marker = MARKER.match(lines[before]) if before >= 0 else None
        language = token.info.split()[0] if token.info.strip() else ""
        yield (start + 1, language, token.content,
               marker.groups() if marker else None)


def run(command, scratch, env, stdin=None, limit=TIME_LIMIT):
    """Runs command in its own process group, killed whole after limit
    seconds; returns (exit status, None when killed, and the output)."""
    process = subprocess.Popen(command, cwd=scratch, env=env,
                               stdin=subprocess.PIPE if stdin else
                               subprocess.DEVNULL,
                               stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        output, _ = process.communicate(stdin, timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        return None, output.decode(errors="replace")
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)      # what it left behind
        except ProcessLookupError:
            pass
    return process.returncode, output.decode(errors="replace")


def check_shell(text, scratch, env):
    status, output = run(["bash", "-e", "-o", "pipefail", "-c", text],
                         scratch, env)
    if status is None:
        return f"did not finish in {TIME_LIMIT} s\n{output}"
    return None if status == 0 else f"exit status {status}\n{output}"


def check_failure(text, scratch, env, expected):
    # gst-launch-1.0 now and then hangs after it has reported an error
    # during preroll: the error text, once printed, is what counts.
    status, output = run(["bash", "-e", "-o", "pipefail", "-c", text],
                         scratch, env, limit=30)
    if status is None and expected not in output:
        return f"did not finish in 30 s\n{output}"
    if status == 0:
        return f"succeeded, but the documentation says it fails\n{output}"
    if expected not in output:
        return f"failed without '{expected}' (exit status {status})\n{output}"
    return None


def check_c(text, scratch, env):
    if not re.search(r"\bmain\s*\(", text):
        text = ("#include <gst/gst.h>\n"
                "int\nmain (int argc, char **argv)\n{\n"
                "  gst_init (&argc, &argv);\n  {\n" + text +
                "\n  }\n  return 0;\n}\n")
    program = os.path.join(scratch, "block")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs",
                            "gstreamer-1.0", "gstreamer-app-1.0"],
                           check=True, capture_output=True,
                           text=True).stdout.split()
    status, output = run(["cc", "-x", "c", "-", "-o", program] + flags,
                         scratch, env, stdin=text.encode())
    if status != 0:
        return f"does not compile\n{output}"
    env = dict(env, G_DEBUG="fatal-warnings")
    status, output = run([program], scratch, env)
    if status is None:
        return f"did not finish in {TIME_LIMIT} s\n{output}"
    return None if status == 0 else f"exit status {status}\n{output}"


def check_json(text, scratch, env):
    try:
        document = json.loads(text)
    except ValueError as error:
        return f"is not JSON: {error}"
    if not isinstance(document, dict) or "Source" not in document:
        return None
    path = os.path.join(scratch, "block.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    status, output = run(["gst-launch-1.0", "-q", "multifilesrc",
                          "location=" + path, "stop-index=0",
                          "caps=application/json", "!", "json2xml", "!",
                          "fdsink", "fd=1"], scratch, env)
    if status != 0 or not output.startswith("<tt:VideoAnalytics><tt:Frame "):
        return f"json2xml gives no document (exit status {status})\n{output}"
    return None


def check_xml(text, scratch, env):
    wrapped = f'<check xmlns:tt="{ONVIF}">{text}</check>'
    status, output = run(["xmllint", "--noout", "-"], scratch, env,
                         stdin=wrapped.encode())
    return None if status == 0 else f"is not well-formed\n{output}"


CHECKS = {"c": check_c, "json": check_json, "xml": check_xml}


def configured_werror(build_root):
    with open(os.path.join(build_root, "meson-info",
                           "intro-buildoptions.json")) as f:
        return any(o["name"] == "werror" and o["value"] for o in json.load(f))


def scratch_root(source_root, build_root, folder):
    for name in os.listdir(source_root):
        if name != "build":
            os.symlink(os.path.join(source_root, name),
                       os.path.join(folder, name))
    os.symlink(build_root, os.path.join(folder, "build"))


def main():
    source_root, build_root = (os.path.abspath(a) for a in sys.argv[1:3])
    files = sys.argv[3:]
    env = dict(os.environ)
    for name in ("GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0"):
        env[name] = os.path.join(build_root, "src")
    # A make target's set-up then finds build/ configured as asked, and
    # neither reconfigures nor rebuilds it under the running suite.
    env["WERROR"] = "1" if configured_werror(build_root) else "0"
    registry = tempfile.TemporaryDirectory()
    for name in ("GST_REGISTRY", "GST_REGISTRY_1_0"):
        env[name] = os.path.join(registry.name, "registry.bin")
    names = [os.path.relpath(found, source_root) for pattern in files
             for found in sorted(glob.glob(os.path.join(source_root, pattern)))]
    cases = [(name,) + block for name in names
             for block in (source_blocks if name.endswith((".c", ".cpp"))
                           else blocks)(os.path.join(source_root, name))]
    print(f"1..{len(cases)}", flush=True)
    failed = 0
    for number, (name, line, language, text, marker) in enumerate(cases, 1):
        where = f"{name}:{line} ({language or 'shell'})"
        kind, detail = marker or (None, None)
        if kind == "not run":
            print(f"ok {number} - {where} # SKIP {detail}", flush=True)
            continue
        if kind == "fails with" and language in SHELL:
            def check(text, scratch, env):
                return check_failure(text, scratch, env, detail)
        elif kind == "fails with":
            check = None
        else:
            check = check_shell if language in SHELL else CHECKS.get(language)
        with tempfile.TemporaryDirectory() as scratch:
            scratch_root(source_root, build_root, scratch)
            problem = (check(text, scratch, env) if check else
                       f"no way to run a block of '{language}'")
        if problem is None:
            print(f"ok {number} - {where}", flush=True)
        else:
            failed += 1
            print(f"not ok {number} - {where}")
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
