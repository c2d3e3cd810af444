"""Opens every page of the built site in a headless Chromium and fails on a page that
does not render its title or that logs an error to the console (a script's exception, a
file that failed to load); checks every internal link and image of the pages (the file
and the #anchor exist); keeps a screenshot of the front page. Talks to Chromium over
its DevTools protocol on a pipe: no dependency beyond Python's standard library.

    python3 tools/check_docs.py SITE_DIR CHROMIUM     # writes SITE_DIR/_check/
"""
import base64
import fcntl
import html.parser
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

PAGE_TIMEOUT_S = 30


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids, self.refs, self.h1 = set(), [], []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.add(a["id"])
        if tag == "a" and "name" in a:
            self.ids.add(a["name"])
        for key in ("href", "src"):
            if a.get(key) and not (tag == "link" and a.get("rel") in ("canonical",)):
                self.refs.append(a[key])


def parse(path, cache={}):
    if path not in cache:
        p = Links()
        p.feed(path.read_text(errors="replace"))
        cache[path] = p
    return cache[path]


def check_links(site, pages):
    """Every relative href/src of every page: its file exists, its #anchor is in it."""
    bad = []
    for page in pages:
        for ref in parse(page).refs:
            url = urllib.parse.urlsplit(ref)
            if url.scheme or ref.startswith("//"):
                continue  # the outside world is not checked here
            target = page if not url.path else (page.parent / urllib.parse.unquote(url.path)).resolve()
            if url.path.endswith("/"):
                target = target / "index.html"
            rel = page.relative_to(site)
            if not target.exists():
                bad.append(f"{rel}: {ref}: no such file")
            elif url.fragment and target.suffix == ".html" and url.fragment not in parse(target).ids:
                bad.append(f"{rel}: {ref}: no anchor #{url.fragment}")
    return bad


class Browser:
    def __init__(self, chromium, profile):
        # fd 3: our commands to Chromium, fd 4: its answers and events (NUL-terminated JSON)
        self.cmd_r, self.cmd_w = os.pipe()
        self.ev_r, self.ev_w = os.pipe()
        self.proc = subprocess.Popen(
            [chromium, "--headless=new", "--remote-debugging-pipe", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--allow-file-access-from-files", f"--user-data-dir={profile}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), preexec_fn=self._fds)
        os.close(self.cmd_r)
        os.close(self.ev_w)
        self.buf = b""
        self.next_id = 0
        self.events = []

    def _fds(self):
        # (through fds above 9 first: either pipe end may be 3 or 4 itself)
        cmd, ev = fcntl.fcntl(self.cmd_r, fcntl.F_DUPFD, 10), fcntl.fcntl(self.ev_w, fcntl.F_DUPFD, 10)
        os.dup2(cmd, 3)
        os.dup2(ev, 4)

    def _read(self, deadline):
        while b"\0" not in self.buf:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from Chromium")
            ready, _, _ = select.select([self.ev_r], [], [], max(0.0, deadline - time.monotonic()))
            if ready:
                chunk = os.read(self.ev_r, 1 << 20)
                if not chunk:
                    raise RuntimeError("Chromium closed its pipe")
                self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def send(self, method, params=None, session=None, timeout=PAGE_TIMEOUT_S):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.cmd_w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            m = self._read(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, name, timeout=PAGE_TIMEOUT_S):
        deadline = time.monotonic() + timeout
        for i, m in enumerate(self.events):
            if m.get("method") == name:
                del self.events[i]
                return m
        while True:
            m = self._read(deadline)
            if m.get("method") == name:
                return m
            self.events.append(m)

    def close(self):
        try:
            self.send("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def console_errors(events):
    out = []
    for m in events:
        method, p = m.get("method"), m.get("params", {})
        if method == "Runtime.exceptionThrown":
            d = p["exceptionDetails"]
            out.append("exception: " + d.get("exception", {}).get("description", d.get("text", "")))
        elif method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            out.append("console." + p["type"] + ": " + " ".join(str(a.get("value", a.get("description", "")))
                                                                 for a in p.get("args", [])))
        elif method == "Log.entryAdded" and p["entry"].get("level") == "error":
            e = p["entry"]
            out.append(f"log: {e.get('text')} {e.get('url', '')}".strip())
    return out


TITLE_JS = """(() => {
  const h1 = document.querySelector('article h1, main h1, h1');
  const r = h1 ? h1.getBoundingClientRect() : null;
  return JSON.stringify({title: document.title,
                         h1: h1 ? h1.textContent.replace(/\\u00b6|#$/g, '').trim() : null,
                         shown: !!(r && r.width > 0 && r.height > 0 &&
                                   getComputedStyle(h1).visibility !== 'hidden')});
})()"""


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    site = pathlib.Path(argv[0]).resolve()
    chromium = argv[1]
    out = site / "_check"
    out.mkdir(exist_ok=True)
    pages = sorted(p for p in site.rglob("*.html") if "_check" not in p.parts and "_sources" not in p.parts)
    failures = check_links(site, pages)
    profile = tempfile.mkdtemp(prefix="korvane-docs-chromium-")
    browser = Browser(chromium, profile)
    report = []
    try:
        target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            browser.send(f"{domain}.enable", session=session)
        browser.send("Emulation.setDeviceMetricsOverride",
                     {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session=session)
        for page in pages:
            rel = page.relative_to(site)
            browser.events.clear()
            browser.send("Page.navigate", {"url": page.as_uri()}, session=session)
            browser.wait_event("Page.loadEventFired")
            time.sleep(0.2)  # scripts run at load: let their errors arrive
            browser.send("Runtime.evaluate", {"expression": "1"}, session=session)
            errors = console_errors(browser.events)
            res = json.loads(browser.send("Runtime.evaluate", {"expression": TITLE_JS, "returnByValue": True},
                                          session=session)["result"]["value"])
            ok_title = bool(res["title"].strip()) and (res["h1"] is None and rel.name in ("genindex.html", "search.html", "py-modindex.html")
                                                       or (res["shown"] and res["h1"] and res["h1"] in res["title"]))
            if not ok_title:
                failures.append(f"{rel}: the title is not rendered (title {res['title']!r}, h1 {res['h1']!r}, "
                                f"shown {res['shown']})")
            failures += [f"{rel}: {e}" for e in errors]
            report.append(f"{rel}: {res['title']!r}" + (f", {len(errors)} console error(s)" if errors else ""))
            if rel.name == "index.html" and rel.parent == pathlib.Path("."):
                shot = browser.send("Page.captureScreenshot", {"format": "png"}, session=session)["data"]
                (out / "front.png").write_bytes(base64.b64decode(shot))
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    (out / "pages.log").write_text("\n".join(report + ["", *failures]) + "\n")
    print(f"[docs] {len(pages)} pages opened in Chromium; front page: {out / 'front.png'}")
    for f in failures:
        print(f"[docs] FAIL {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
