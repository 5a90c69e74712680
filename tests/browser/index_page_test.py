#!/usr/bin/env python3
"""Directory index pages in a real browser.

Starts brenvale on a free port over a temporary root, drives headless Chromium
through the DevTools protocol: opens the root's index page, follows the link
to a subdirectory whose name has a space and non-ASCII letters, downloads a
file through its link, follows the parent link back, and walks the pages
with dot-files hidden. Checks the DOM as the browser built it and the page
source as the server sent it, and saves screenshots of the pages. It
reloads files and an index page in a fresh tab, watching the Network events:
every file is revalidated with a 304 and its validators, the index page,
which has none, comes again whole.

Then the writes a browser makes on behalf of a page: a page of another
origin (a second brenvale on another port, reached as 127.0.0.1 and as
localhost) fails to store a file with fetch(..., {method: "POST", mode:
"no-cors"}), which needs no preflight, while a page of the server itself
still can. Last, a name that resolves to 127.0.0.1 in the browser (as after
DNS rebinding) gets 403 from the server, which listens on 127.0.0.1 only.

Exit status: 0 passed, 1 failed, 77 skipped (no Chromium).

    index_page_test.py --server <brenvale binary> --artefacts <dir>

Chromium is the CHROMIUM environment variable when set, else "chromium" or
"chromium-browser" on PATH.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

# The helper module sits beside this script; leave no bytecode in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import DevTools, DevToolsError  # noqa: E402

SKIP = 77
TIMEOUT = 30  # seconds for any one step: start-up, a page load, a download

DIR_ICON = "\U0001F5BF"  # &#128447;
FILE_ICON = "\U0001F5C8"  # &#128456;
PARENT_ICON = "\u2190 "  # "&larr; "

REBOUND_NAME = "rebound.test"
OTHER_ORIGIN_PAGE = "other.html"
OTHER_ORIGIN_TREE = {OTHER_ORIGIN_PAGE: b"<!DOCTYPE html><title>another site</title><p>another site</p>"}

# Posts `body` to `url` the way any page can without a preflight; gives the
# response type ("opaque" for a no-cors request) or the error's text.
POST_JS = """fetch(%s, {method: "POST", mode: %s, body: %s})
    .then(r => r.type + " " + r.status, e => "error: " + e.message)"""

SUBDIR = "Straße café"
SUBDIR_HREF = "/Stra%C3%9Fe%20caf%C3%A9"
DOWNLOAD = bytes((i * 37 + 11) % 256 for i in range(3000))

# The tree under the root: name -> bytes, or a dict for a directory.
TREE = {
    ".hidden": b"dots!",
    "Tom & Jerry.txt": b"",
    "a.txt": b"x" * 1536,
    SUBDIR: {
        "data.bin": DOWNLOAD,
        "inner": {},
        "notes.txt": b"0123456789",
    },
}

# Rows of the index pages as the DOM shows them: icon, name, size (None for a
# directory, which has two cells) and the link's href.
ROOT_ROWS = [
    (FILE_ICON, ".hidden",         "5 bytes", "/.hidden"),
    (DIR_ICON,  SUBDIR,            None,      SUBDIR_HREF + "/"),
    (FILE_ICON, "Tom & Jerry.txt", "0 bytes", "/Tom%20%26%20Jerry.txt"),
    (FILE_ICON, "a.txt",           "2 KiB",   "/a.txt"),
]  # fmt: skip
SUBDIR_ROWS = [
    (PARENT_ICON, "..",        None,       "/"),
    (FILE_ICON,   "data.bin",  "3 KiB",    SUBDIR_HREF + "/data.bin"),
    (DIR_ICON,    "inner",     None,       SUBDIR_HREF + "/inner/"),
    (FILE_ICON,   "notes.txt", "10 bytes", SUBDIR_HREF + "/notes.txt"),
]  # fmt: skip
HIDDEN_Q = "?hidden=false"
ROOT_ROWS_HIDDEN = [(i, n, s, h + HIDDEN_Q) for i, n, s, h in ROOT_ROWS if not n.startswith(".")]
SUBDIR_ROWS_HIDDEN = [(i, n, s, h + HIDDEN_Q) for i, n, s, h in SUBDIR_ROWS]

# Rows of the same pages as the server writes them.
ROOT_SOURCE = [
    "<title>Index of /</title>",
    '<tr><td>&#128447;</td><td><a href="%s/">%s</a></td></tr>' % (SUBDIR_HREF, SUBDIR),
    '<tr><td>&#128456;</td><td><a href="/Tom%20%26%20Jerry.txt">Tom &amp; Jerry.txt</a></td><td>0 bytes</td></tr>',
]
SUBDIR_SOURCE = [
    "<title>Index of /%s</title>" % SUBDIR,
    '<tr><td>&larr; </td><td><a href="/">..</a></td></tr>',
    '<tr><td>&#128456;</td><td><a href="%s/data.bin">data.bin</a></td><td>3 KiB</td></tr>' % SUBDIR_HREF,
    '<tr><td>&#128447;</td><td><a href="%s/inner/">inner</a></td></tr>' % SUBDIR_HREF,
]

# Reads the index page back out of the DOM.
READ_PAGE_JS = """(() => ({
    title: document.title,
    h1: document.querySelector('h1') ? document.querySelector('h1').textContent : null,
    location: decodeURIComponent(location.pathname) + location.search,
    header: [...document.querySelectorAll('table tr')].slice(0, 1)
        .flatMap(tr => [...tr.cells].map(c => c.tagName + ':' + c.textContent)),
    rows: [...document.querySelectorAll('table tr')].slice(1).map(tr => ({
        cells: [...tr.cells].map(c => c.textContent),
        href: tr.querySelector('a') ? tr.querySelector('a').getAttribute('href') : null,
    })),
}))()"""


class Failures:
    def __init__(self):
        self.items = []

    def check(self, what, got, want):
        if got != want:
            self.items.append(f"{what}:\n    got:  {got!r}\n    want: {want!r}")

    def fail(self, what):
        self.items.append(what)


def find_chromium():
    setting = os.environ.get("CHROMIUM")
    if setting:
        found = shutil.which(setting)
        if not found:
            raise SystemExit(f"CHROMIUM={setting!r} is not an executable")
        return found
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def make_tree(path, tree):
    os.makedirs(path, exist_ok=True)
    for name, content in tree.items():
        target = os.path.join(path, name)
        if isinstance(content, dict):
            make_tree(target, content)
        else:
            with open(target, "wb") as f:
                f.write(content)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what):
    deadline = time.monotonic() + TIMEOUT
    while not predicate():
        if time.monotonic() > deadline:
            raise DevToolsError(f"timed out: {what}")
        time.sleep(0.02)


def start_server(binary, root, env, log_path):
    """Starts brenvale on a free port of 127.0.0.1 and waits until it accepts; retries when the port was taken meanwhile."""
    for _ in range(5):
        port = free_port()
        log = open(log_path, "wb")
        proc = subprocess.Popen(
            [binary, "-p", str(port), "-b", "127.0.0.1", "-d", root, "-k", "5"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
        )  # fmt: skip
        log.close()
        deadline = time.monotonic() + TIMEOUT
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return proc, port
            except OSError:
                time.sleep(0.02)
        stop(proc)
        with open(log_path, encoding="utf-8", errors="replace") as f:
            output = f.read()
        if "Could not bind" not in output:
            raise DevToolsError(f"brenvale did not start:\n{output}")
    raise DevToolsError("no free port for brenvale")


def stop(proc, group=False):
    """Ends the process (with `group`, its whole process group) and waits for it."""
    if proc is None:
        return

    def send(sig):
        try:
            if group:
                os.killpg(proc.pid, sig)
            elif proc.poll() is None:
                proc.send_signal(sig)
        except ProcessLookupError:
            pass

    send(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        send(signal.SIGKILL)
        proc.wait()
    if group:
        # Chromium's helper processes outlive the browser process briefly.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.killpg(proc.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.02)
        send(signal.SIGKILL)


def start_chromium(chromium, profile, env, log_path):
    args = [
        chromium,
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        f"--user-data-dir={profile}",
        "--remote-debugging-port=0",
        "--window-size=900,600",
        # A name of an attacker's that now resolves to this machine.
        f"--host-resolver-rules=MAP {REBOUND_NAME} 127.0.0.1",
    ]
    if os.geteuid() == 0:
        # Chromium's sandbox refuses to start as root.
        args.append("--no-sandbox")
    args.append("about:blank")
    with open(log_path, "wb") as log:
        return subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True
        )


class Page:
    """One browser tab attached in flat mode."""

    def __init__(self, devtools):
        self.dt = devtools
        target = devtools.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = devtools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")

    def call(self, method, params=None):
        return self.dt.call(method, params, session=self.session)

    def evaluate(self, expression):
        reply = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in reply:
            raise DevToolsError(f"script failed: {reply['exceptionDetails'].get('text')}")
        return reply["result"].get("value")

    def navigate(self, url):
        self.dt.discard_events("Page.loadEventFired")
        reply = self.call("Page.navigate", {"url": url})
        if reply.get("errorText"):
            raise DevToolsError(f"navigation to {url} failed: {reply['errorText']}")
        self.dt.wait_event("Page.loadEventFired", self.session)

    def click_link(self, text, navigates=True):
        """Clicks the link with this text the way a user does: a mouse press and release over it."""
        self.dt.discard_events("Page.loadEventFired")
        box = self.evaluate(
            "(() => { const a = [...document.querySelectorAll('a')].find(a => a.textContent === %s);"
            " if (!a) return null; a.scrollIntoView(); const r = a.getBoundingClientRect();"
            " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()" % _js_string(text)
        )
        if box is None:
            raise DevToolsError(f"no link named {text!r} on the page")
        for kind in ("mousePressed", "mouseReleased"):
            self.call(
                "Input.dispatchMouseEvent",
                {"type": kind, "x": box["x"], "y": box["y"], "button": "left", "clickCount": 1},
            )
        if navigates:
            self.dt.wait_event("Page.loadEventFired", self.session)

    def evaluate_async(self, expression):
        """The value of a promise-valued expression once it settles."""
        reply = self.call(
            "Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True}
        )
        if "exceptionDetails" in reply:
            raise DevToolsError(f"script failed: {reply['exceptionDetails'].get('text')}")
        return reply["result"].get("value")

    def post(self, url, body, mode="no-cors"):
        return self.evaluate_async(POST_JS % (_js_string(url), _js_string(mode), _js_string(body)))

    def read(self):
        return self.evaluate(READ_PAGE_JS)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


def _js_string(text):
    return json.dumps(text)


def check_page(failures, page, name, title, rows):
    """The DOM of one index page against its expected title and rows."""
    seen = page.read()
    failures.check(f"{name}: title", seen["title"], title)
    failures.check(f"{name}: h1", seen["h1"], title)
    failures.check(f"{name}: header row", seen["header"], ["TH:", "TH:Name", "TH:Size"])
    got_rows = seen["rows"]
    for i, (icon, entry, size, href) in enumerate(rows):
        if i >= len(got_rows):
            failures.fail(f"{name}: row {entry!r} missing")
            continue
        cells = [icon, entry] + ([size] if size is not None else [])
        failures.check(f"{name}: cells of row {entry!r}", got_rows[i]["cells"], cells)
        failures.check(f"{name}: href of row {entry!r}", got_rows[i]["href"], href)
    if len(got_rows) > len(rows):
        failures.fail(f"{name}: unexpected rows {got_rows[len(rows):]!r}")
    return seen


def check_source(failures, port, path, fragments):
    """The page bytes as the server sends them: icons and escapes as character references."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        body = reply.read().decode("utf-8")
        failures.check(f"GET {path}: status", reply.status, 200)
        failures.check(f"GET {path}: Content-Type", reply.getheader("Content-Type"), "text/html")
    finally:
        conn.close()
    for fragment in fragments:
        if fragment not in body:
            failures.fail(f"GET {path}: page source lacks {fragment!r}:\n{body}")


# Files reloaded in the browser: each must come back as a 304.
RELOADED_FILES = ["/a.txt", SUBDIR_HREF + "/notes.txt", "/Tom%20%26%20Jerry.txt"]


def check_reloads(failures, devtools, base, server_log):
    """Loads each file, then reloads it: the reload is revalidated and answered 304 with the validators."""
    page = Page(devtools)
    page.call("Network.enable")

    def document_response(url):
        """The response as the page saw it, with the status the server sent (a 304 shows as the cached 200)."""
        received = devtools.wait_event(
            "Network.responseReceived",
            page.session,
            accept=lambda p: p.get("type") == "Document" and p["response"]["url"] == url,
        )
        extra = devtools.wait_event(
            "Network.responseReceivedExtraInfo",
            page.session,
            accept=lambda p: p.get("requestId") == received["requestId"],
        )
        response = dict(received["response"])
        response["status"] = extra["statusCode"]
        response["headers"] = extra["headers"]
        return response

    def header(response, name):
        for key, value in response.get("headers", {}).items():
            if key.lower() == name.lower():
                return value
        return None

    for path in RELOADED_FILES + ["/"]:
        url = base + path
        devtools.discard_events("Network.responseReceived")
        devtools.discard_events("Network.responseReceivedExtraInfo")
        page.navigate(url)
        first = document_response(url)
        page.dt.discard_events("Page.loadEventFired")
        page.call("Page.reload")
        page.dt.wait_event("Page.loadEventFired", page.session)
        again = document_response(url)
        failures.check(f"{path}: first load status", first["status"], 200)
        if path == "/":
            # An index page has no validators: it is fetched whole again.
            failures.check(f"{path}: ETag", header(first, "ETag"), None)
            failures.check(f"{path}: reload status", again["status"], 200)
            continue
        failures.check(f"{path}: ETag sent", header(first, "ETag") is not None, True)
        failures.check(f"{path}: Last-Modified sent", header(first, "Last-Modified") is not None, True)
        failures.check(f"{path}: reload status", again["status"], 304)
        failures.check(f"{path}: ETag of the 304", header(again, "ETag"), header(first, "ETag"))
    with open(server_log, encoding="utf-8", errors="replace") as f:
        log = f.read()
    for path in RELOADED_FILES:
        line = f"GET {urllib.parse.unquote(path)} 304 NOT MODIFIED\n"
        failures.check(f"request log shows {line.strip()!r}", line in log, True)


def check_cross_site_writes(failures, page, binary, work, env, root, port):
    """A page of another origin cannot store a file; a page of the server itself can."""
    other_root = os.path.join(work, "other-root")
    make_tree(other_root, OTHER_ORIGIN_TREE)
    other = None
    try:
        other, other_port = start_server(binary, other_root, env, os.path.join(work, "other.log"))
        # Same host, another port: the browser calls it "same-site", still
        # another origin. localhost against 127.0.0.1: "cross-site".
        for origin, name in (
            (f"http://127.0.0.1:{other_port}", "written-by-other-port.txt"),
            (f"http://localhost:{other_port}", "written-by-other-site.txt"),
        ):
            page.navigate(f"{origin}/{OTHER_ORIGIN_PAGE}")
            failures.check(f"page of {origin}: title", page.evaluate("document.title"), "another site")
            outcome = page.post(f"http://127.0.0.1:{port}/{name}", "from another origin")
            # A no-cors answer is opaque to the page whatever its status.
            failures.check(f"POST from {origin}: what the page sees", outcome, "opaque 0")
            failures.check(f"POST from {origin}: file stored", os.path.exists(os.path.join(root, name)), False)
    finally:
        stop(other)

    # The server's own page: same origin, so the write goes through.
    page.navigate(f"http://127.0.0.1:{port}/")
    name = "written-by-same-origin.txt"
    failures.check("POST from the server's own page", page.post(f"/{name}", "from the same origin", "same-origin"),
                   "basic 200")
    stored = os.path.join(root, name)
    if os.path.exists(stored):
        with open(stored, "rb") as f:
            failures.check("POST from the server's own page: content", f.read(), b"from the same origin")
    else:
        failures.fail("POST from the server's own page: the file was not stored")


def run(args, work):
    chromium = find_chromium()
    if chromium is None:
        print("SKIPPED: Chromium not found (install Debian's chromium package or set CHROMIUM)")
        return SKIP

    root = os.path.join(work, "root")
    make_tree(root, TREE)
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    env = dict(os.environ)
    for var in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        env[var] = os.path.join(work, var.lower())
        os.makedirs(env[var])
    env.pop("BRENVALE_PRIV_ACCOUNTS", None)
    os.makedirs(args.artefacts, exist_ok=True)
    server_log = os.path.join(work, "brenvale.log")
    chromium_log = os.path.join(work, "chromium.log")

    server = browser = devtools = None
    failures = Failures()
    try:
        server, port = start_server(args.server, root, env, server_log)
        base = f"http://127.0.0.1:{port}"
        browser = start_chromium(chromium, os.path.join(work, "profile"), env, chromium_log)
        devtools = DevTools.connect(os.path.join(work, "profile"), TIMEOUT)
        page = Page(devtools)

        # The root page.
        page.navigate(base + "/")
        check_page(failures, page, "/", "Index of /", ROOT_ROWS)
        page.screenshot(os.path.join(args.artefacts, "index-root.png"))
        check_source(failures, port, "/", ROOT_SOURCE)

        # Into the subdirectory through its link.
        page.click_link(SUBDIR)
        seen = check_page(failures, page, SUBDIR, "Index of /" + SUBDIR, SUBDIR_ROWS)
        failures.check("location after following the subdirectory link", seen["location"], "/" + SUBDIR + "/")
        page.screenshot(os.path.join(args.artefacts, "index-subdir.png"))
        check_source(failures, port, SUBDIR_HREF, SUBDIR_SOURCE)

        # A download through a link: the same bytes land in the download folder.
        devtools.call(
            "Browser.setDownloadBehavior",
            {"behavior": "allowAndName", "downloadPath": downloads, "eventsEnabled": True},
        )
        page.click_link("data.bin", navigates=False)
        begun = devtools.wait_event("Browser.downloadWillBegin")
        failures.check("download: suggested file name", begun.get("suggestedFilename"), "data.bin")
        failures.check("download: URL", begun.get("url"), base + SUBDIR_HREF + "/data.bin")
        done = devtools.wait_event(
            "Browser.downloadProgress",
            accept=lambda p: p.get("guid") == begun["guid"] and p.get("state") in ("completed", "canceled"),
        )
        failures.check("download: state", done.get("state"), "completed")
        saved = os.path.join(downloads, begun["guid"])
        wait_until(lambda: os.path.exists(saved), "downloaded file on disk")
        with open(saved, "rb") as f:
            got = f.read()
        failures.check("download: size", len(got), len(DOWNLOAD))
        failures.check("download: bytes equal the file", got == DOWNLOAD, True)

        # Back up through the parent link.
        page.click_link("..")
        seen = check_page(failures, page, "/ (after ..)", "Index of /", ROOT_ROWS)
        failures.check("location after following the parent link", seen["location"], "/")

        # Dot-files hidden: the choice stays in every link, page to page.
        page.navigate(base + "/" + HIDDEN_Q)
        check_page(failures, page, "/" + HIDDEN_Q, "Index of /", ROOT_ROWS_HIDDEN)
        page.click_link(SUBDIR)
        seen = check_page(failures, page, SUBDIR + HIDDEN_Q, "Index of /" + SUBDIR, SUBDIR_ROWS_HIDDEN)
        failures.check("location with dot-files hidden", seen["location"], "/" + SUBDIR + "/" + HIDDEN_Q)

        # Reloads: a 304 for every file.
        check_reloads(failures, devtools, base, server_log)

        check_cross_site_writes(failures, page, args.server, work, env, root, port)

        # DNS rebinding: the browser reaches 127.0.0.1 under a foreign name,
        # and sends that name as Host.
        page.navigate(f"http://{REBOUND_NAME}:{port}/")
        seen = page.read()
        failures.check("page under a rebound name: title", seen["title"], "403 FORBIDDEN")
        failures.check("page under a rebound name: rows", seen["rows"], [])

        if server.poll() is not None:
            failures.fail(f"brenvale exited with status {server.returncode}")
    except DevToolsError as e:
        failures.fail(f"browser session failed: {e}")
    finally:
        if devtools is not None:
            devtools.close()
        stop(browser, group=True)
        stop(server)

    if failures.items:
        print("FAILED:\n" + "\n".join(failures.items))
        for name, path in (("brenvale", server_log), ("chromium", chromium_log)):
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    print(f"--- {name} output (last lines) ---\n" + "".join(f.readlines()[-40:]))
        return 1
    print(f"passed; screenshots in {args.artefacts}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, help="the brenvale binary")
    parser.add_argument("--artefacts", required=True, help="folder for the screenshots")
    args = parser.parse_args()
    # ctest ends a test that runs too long with SIGTERM: clean up on the way out.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _: sys.exit(128 + number))
    work = tempfile.mkdtemp(prefix="brenvale-browser-")
    try:
        return run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
