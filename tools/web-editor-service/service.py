#!/usr/bin/env python3
"""The web editor service as the desktop app's tests meet it, on loopback only.

    service.py --dir DIR --pairing-prefix PREFIX

Makes a test CA and a server certificate for 127.0.0.1 and localhost in DIR (openssl),
then serves the same API over HTTPS and over plain HTTP, and a control endpoint over plain
HTTP, each on a free port of 127.0.0.1. Prints one line once all three listen:

    ready https=PORT http=PORT control=PORT ca=DIR/ca.pem

and stops when its standard input closes, so it never outlives the test that started it.

The API answers as the service would (ROUTES); a test scripts faults per route through
the control endpoint, in JSON:

    POST /script   {"route": NAME, "replies": [REPLY, ...]}  queued; each request on that
                   route takes the next one instead of the service's own answer
    GET  /log      every request so far: server, method, path, query, headers, body
    GET  /held?route=NAME[&count=N]  answers once N requests (default 1) on that route
                   wait in a "hold" reply
    POST /release  {"route": NAME}  lets the held replies of that route go on
    POST /reset    forgets scripts, log, holds, projects and every issued code and token
    POST /token    {"token": T}  accepts T as an API token, as if a pairing had issued it
    GET  /projects every project: revision, payload, assets and steps in the order taken
    GET  /asset?project=ID&asset=ASSET_ID  the bytes of that asset's file as the service
                   took them (404 when it took none)

A REPLY: {"status": 500, "headers": {...}, "body": TEXT | "json": VALUE, "body_size": N,
          "hold": true, "cut": "before-headers" | "after-headers" | "mid-body"}
"hold" waits for /release before answering; "cut" closes the connection at that point;
"body_size" pads the body with blanks to N bytes (with "answer": true, the service's own);
"drip": {"bytes": B, "every_ms": M} sends the body B bytes at a time, M ms apart (a slow
link that keeps moving);
{"hold": true, "answer": true} waits and then gives the service's own answer;
{"answer": true, "cut": "before-headers"} applies the request and then closes the
connection, so the client never learns that it was taken.

The project API keeps projects with revisions: every request after the create must carry
the current revision as its expectedRevision (else 409), and a replay of work already
taken (the same create payload, clientUploadId, clientStepId, or a second finalize) is
answered 200 with the current revision, since a resumed upload repeats what it did not
record. Each answer carries X-Project-Revision. The editor page of a project,
"/projects/ID/edit", answers 200 with a small page once the project exists.

An asset form is read as strictly as RFC 2046 and RFC 7578 describe multipart/form-data
(parse_form); whatever they do not allow is answered 400.
"""

import argparse
import hashlib
import html
import itertools
import json
import re
import secrets
import socket
import ssl
import string
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, quote, urlsplit

# How long a control call waits for held requests before it gives up (a stuck test fails
# instead of hanging; nothing here is a timing assertion).
HELD_WAIT_S = 60


def make_certificates(directory: Path) -> tuple[Path, Path, Path]:
    """A CA of its own and a server certificate it signed, for 127.0.0.1 and localhost."""
    ca_key, ca_pem = directory / "ca.key", directory / "ca.pem"
    key, csr, pem = directory / "server.key", directory / "server.csr", directory / "server.pem"
    ext = directory / "server.ext"
    ext.write_text(
        "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n"
    )
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", str(ca_key), "-out", str(ca_pem), "-days", "2",
        "-subj", "/CN=Velotra test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", str(key), "-out", str(csr), "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca_pem), "-CAkey", str(ca_key),
        "-CAcreateserial", "-out", str(pem), "-days", "2", "-extfile", str(ext))
    return ca_pem, pem, key


# ---- multipart/form-data, as RFC 2046 (section 5.1.1) and RFC 7578 define it -------------

TCHAR = frozenset("!#$%&'*+-.^_`|~" + string.ascii_letters + string.digits)
BCHAR_NO_SPACE = frozenset(string.ascii_letters + string.digits + "'()+_,-./:=?")
WSP = b" \t"


class FormError(ValueError):
    """What makes a body no multipart/form-data; its text goes into the 400 answer."""


class HeaderValue:
    """A header value of the form  head *( ";" name "=" ( token / quoted-string ) ), read from
    a text, where blanks may stand around the separators and, in a MIME part's header
    (RFC 5322's structured fields), comments too. Parameter names compare without case; a
    name given twice is refused."""

    def __init__(self, text: str, media_type: bool, comments: bool):
        self.text, self.i, self.comments = text, 0, comments
        self.skip()
        head = self.token()
        if media_type:
            self.expect("/")
            head += "/" + self.token()
        self.head = head.lower()
        self.params = {}
        while True:
            self.skip()
            if self.i == len(self.text):
                return
            self.expect(";")
            self.skip()
            name = self.token().lower()
            if self.comments:
                self.skip()
            self.expect("=")
            if self.comments:
                self.skip()
            value = self.quoted() if self.peek() == '"' else self.token()
            if name in self.params:
                raise FormError(f"parameter {name} given twice")
            self.params[name] = value

    def peek(self):
        return self.text[self.i] if self.i < len(self.text) else ""

    def expect(self, char):
        if self.peek() != char:
            raise FormError(f"{char!r} expected at {self.i} of {self.text!r}")
        self.i += 1

    def token(self):
        start = self.i
        while self.peek() and self.peek() in TCHAR:
            self.i += 1
        if self.i == start:
            raise FormError(f"a token expected at {start} of {self.text!r}")
        return self.text[start:self.i]

    def quoted(self):
        self.expect('"')
        out = []
        while True:
            c = self.peek()
            if not c:
                raise FormError("an unterminated quoted string")
            self.i += 1
            if c == '"':
                return "".join(out)
            if c == "\\":
                c = self.peek()
                if not c:
                    raise FormError("an unterminated quoted pair")
                self.i += 1
            if c != "\t" and (ord(c) < 0x20 or ord(c) == 0x7F):
                raise FormError("a control character in a quoted string")
            out.append(c)

    def skip(self):
        while self.i < len(self.text):
            c = self.text[self.i]
            if c in " \t":
                self.i += 1
            elif c == "(" and self.comments:
                depth = 0
                while True:
                    c = self.peek()
                    if not c:
                        raise FormError("an unterminated comment")
                    self.i += 1
                    if c == "\\":
                        self.i += 1
                    elif c == "(":
                        depth += 1
                    elif c == ")":
                        depth -= 1
                        if depth == 0:
                            break
            else:
                return


def form_boundary(content_type: str) -> bytes:
    """The boundary of a multipart/form-data Content-Type: 1 to 70 bchars, the last no blank."""
    value = HeaderValue(content_type, media_type=True, comments=False)
    if value.head != "multipart/form-data":
        raise FormError(f"media type {value.head}")
    boundary = value.params.get("boundary")
    if boundary is None:
        raise FormError("no boundary parameter")
    if not 1 <= len(boundary) <= 70:
        raise FormError(f"a boundary of {len(boundary)} characters")
    if any(c not in BCHAR_NO_SPACE and c != " " for c in boundary) or boundary.endswith(" "):
        raise FormError(f"boundary {boundary!r} has a character outside bchars or ends in a blank")
    return boundary.encode("ascii")


class FormPart:
    def __init__(self, headers: dict, content: bytes):
        self.headers = headers  # lower-case name -> value
        self.content = content
        disposition = headers.get("content-disposition")
        if disposition is None:
            raise FormError("a part without Content-Disposition")
        d = HeaderValue(disposition, media_type=False, comments=True)
        if d.head != "form-data":
            raise FormError(f"disposition {d.head}")
        if "filename*" in d.params:
            raise FormError("filename* in a form")  # RFC 7578 4.2
        if "name" not in d.params:
            raise FormError("a part without a name")
        self.name = d.params["name"]
        self.filename = d.params.get("filename")
        self.content_type = None
        if "content-type" in headers:
            self.content_type = HeaderValue(headers["content-type"], media_type=True, comments=True).head


def parse_part_headers(data: bytes, pos: int, end: int) -> tuple[dict, int]:
    """The header fields of a part from `pos`, each line ending in CRLF, up to the empty line
    (or the part's end); folded lines are joined. Returns the fields and where the content
    starts."""
    fields = []
    while pos < end:
        eol = data.find(b"\r\n", pos, end)
        if eol < 0:
            raise FormError("a header line without CRLF")
        line = data[pos:eol]
        pos = eol + 2
        if not line:
            break
        if b"\r" in line or b"\n" in line:
            raise FormError("a bare CR or LF in a part's header")
        if line[:1] in (b" ", b"\t"):
            if not fields:
                raise FormError("a continuation line before any header")
            fields[-1][1] += line
            continue
        name, colon, value = line.partition(b":")
        if not colon or not name or any(c < 33 or c > 126 for c in name):
            raise FormError(f"a malformed header line {line[:80]!r}")
        fields.append([name, value])
    headers = {}
    for name, value in fields:
        key = name.decode("ascii").lower()
        try:
            text = value.decode("utf-8").strip(" \t")
        except UnicodeDecodeError as e:
            raise FormError(f"header {key} is not UTF-8") from e
        if any(c != "\t" and (ord(c) < 0x20 or ord(c) == 0x7F) for c in text):
            raise FormError(f"a control character in header {key}")
        if key == "content-transfer-encoding":
            raise FormError("Content-Transfer-Encoding in a form")  # RFC 7578 4.7
        if key not in ("content-disposition", "content-type"):
            raise FormError(f"header {key} in a form part")  # RFC 7578 4.8
        if key in headers:
            raise FormError(f"header {key} given twice")
        headers[key] = text
    return headers, pos


def parse_form(content_type: str, body: bytes) -> list:
    """The parts of a multipart/form-data body:

        [preamble CRLF] dash-boundary padding CRLF part *(CRLF dash-boundary padding CRLF part)
        CRLF dash-boundary "--" padding [CRLF epilogue]

    where padding is blanks and tabs only, and the delimiter occurs nowhere else."""
    dash = b"--" + form_boundary(content_type)
    delimiter = b"\r\n" + dash
    if body.startswith(dash):
        pos = len(dash)
    else:
        found = body.find(delimiter)
        if found < 0:
            raise FormError("no dash-boundary")
        pos = found + len(delimiter)
    parts = []
    while True:
        if body.startswith(b"--", pos):
            if not parts:
                raise FormError("a close delimiter before any part")
            pos += 2
            while body[pos:pos + 1] in (b" ", b"\t"):
                pos += 1
            if pos != len(body) and not body.startswith(b"\r\n", pos):
                raise FormError("the close delimiter is not followed by CRLF")
            return parts
        while body[pos:pos + 1] in (b" ", b"\t"):
            pos += 1
        if not body.startswith(b"\r\n", pos):
            raise FormError(f"a boundary line does not end in CRLF at {pos}")
        pos += 2
        end = body.find(delimiter, pos)
        if end < 0:
            raise FormError("no close delimiter")
        headers, content = parse_part_headers(body, pos, end)
        parts.append(FormPart(headers, body[content:end]))
        pos = end + len(delimiter)


class Service:
    """What the service knows: issued pairing codes and tokens, scripts, holds, the log."""

    def __init__(self, pairing_prefix: str, directory: Path):
        self.pairing_prefix = pairing_prefix
        # Taken asset files live on disk, not in memory: a large session is a few hundred MB.
        self.asset_dir = directory / "assets"
        self.asset_dir.mkdir(exist_ok=True)
        self.asset_names = itertools.count()
        self.lock = threading.Condition()
        self.reset()

    def reset(self):
        with self.lock:
            self.log = []
            self.scripts = {}  # route -> [reply, ...]
            self.held = {}  # route -> number of requests waiting in a hold
            self.released = {}  # route -> release generation
            self.codes = {}  # pairing code -> state it was issued for
            self.tokens = {}  # api token -> prefix
            self.projects = {}  # id -> project (see create)
            for stored in getattr(self, "asset_files", {}).values():
                stored.unlink(missing_ok=True)
            self.asset_files = {}  # (project id, assetId) -> the file of its bytes
            self.lock.notify_all()

    def record(self, entry: dict):
        with self.lock:
            self.log.append(entry)

    def next_script(self, route: str):
        with self.lock:
            queue = self.scripts.get(route)
            return queue.pop(0) if queue else None

    def hold(self, route: str):
        with self.lock:
            generation = self.released.get(route, 0)
            self.held[route] = self.held.get(route, 0) + 1
            self.lock.notify_all()
            self.lock.wait_for(lambda: self.released.get(route, 0) != generation, HELD_WAIT_S)
            self.held[route] -= 1

    # ---- the service's own answers ------------------------------------------------------

    def sign_in(self, handler, query, _match=None):
        state = query.get("state", [None])[0]
        if not state:
            return handler.reply(400, json_body={"error": "state is missing"})
        code = self.pairing_prefix + secrets.token_hex(20)
        with self.lock:
            self.codes[code] = state
        callback = f"velotra://pair?code={quote(code, safe='')}&state={quote(state, safe='')}"
        page = f'<!doctype html><title>Velotra</title><a id="callback" href="{html.escape(callback)}">Open Velotra</a>\n'
        return handler.reply(302, headers={"Location": callback, "Content-Type": "text/html; charset=utf-8"},
                             body=page)

    def pair(self, handler, _query, _match=None):
        try:
            request = json.loads(handler.body)
            code = request["pairingCode"]
            valid = request.get("client") == "desktop" and isinstance(code, str)
        except (ValueError, KeyError, TypeError):
            valid = False
        with self.lock:
            if not valid or code not in self.codes:
                return handler.reply(401, json_body={"error": "unknown pairing code"})
            del self.codes[code]  # a code is good once
            token = "vlt_t_" + secrets.token_hex(24)
            prefix = token[:12]
            self.tokens[token] = prefix
        return handler.reply(201, json_body={"apiToken": token, "prefix": prefix})

    # ---- the project API ----------------------------------------------------------------

    FORM_FIELDS = ["assetId", "clientUploadId", "width", "height", "cssWidth", "cssHeight",
                   "devicePixelRatio", "mimeType", "producer", "capture", "sha256", "capturedAt",
                   "expectedRevision", "file"]

    def authorized(self, handler) -> bool:
        value = handler.headers.get("Authorization") or ""
        return value.startswith("Bearer ") and value[len("Bearer "):] in self.tokens

    def revised(self, handler, status, project):
        return handler.reply(status, headers={"X-Project-Revision": str(project["revision"])},
                             json_body={"revision": project["revision"]})

    def project_of(self, handler, match):
        if not self.authorized(handler):
            return None, handler.reply(401, json_body={"error": "unauthorized"})
        project = self.projects.get(match.group(1))
        if project is None:
            return None, handler.reply(404, json_body={"error": "no such project"})
        return project, None

    def create(self, handler, _query, _match):
        if not self.authorized(handler):
            return handler.reply(401, json_body={"error": "unauthorized"})
        try:
            payload = json.loads(handler.body)
        except ValueError:
            return handler.reply(400, json_body={"error": "not json"})
        if not isinstance(payload, dict):
            return handler.reply(400, json_body={"error": "not an object"})
        target = payload.get("targetProjectId")
        project_id = target if target is not None else payload.get("id")
        if not isinstance(project_id, str) or not project_id:
            return handler.reply(400, json_body={"error": "no project id"})
        with self.lock:
            project = self.projects.get(project_id)
            if project is not None and project["payload"] == payload:
                return self.revised(handler, 200, project)
            if project is not None and target is None:
                return handler.reply(409, json_body={"error": "project exists"})
            if project is not None:
                if payload.get("expectedRevision") != project["revision"]:
                    return handler.reply(409, json_body={"error": "stale revision"})
                project["payload"] = payload
                project["revision"] += 1
                return self.revised(handler, 200, project)
            project = {"revision": 1, "payload": payload, "assets": [], "steps": [], "finalized": False}
            self.projects[project_id] = project
            return self.revised(handler, 201, project)

    def revision(self, handler, _query, match):
        with self.lock:
            project, refused = self.project_of(handler, match)
            return refused if project is None else self.revised(handler, 200, project)

    def asset(self, handler, _query, match):
        try:
            parts = parse_form(handler.headers.get("Content-Type") or "", handler.raw)
        except FormError as e:
            return handler.reply(400, json_body={"error": "malformed form", "detail": str(e)})
        names = [part.name for part in parts]
        if names != self.FORM_FIELDS:
            return handler.reply(400, json_body={"error": "form fields", "names": names})
        fields = {part.name: part for part in parts}
        file = fields["file"]
        try:
            text = {name: part.content.decode("utf-8") for name, part in fields.items() if name != "file"}
        except UnicodeDecodeError:
            return handler.reply(400, json_body={"error": "a text field that is not UTF-8"})
        if (any(part.filename is not None or part.content_type not in (None, "text/plain")
                for name, part in fields.items() if name != "file")
                or file.filename is None or file.content_type is None):
            return handler.reply(400, json_body={"error": "text fields and the file part"})
        if (hashlib.sha256(file.content).hexdigest() != text["sha256"]
                or text["clientUploadId"] != "desktop-" + text["assetId"]
                or file.headers["content-type"] != text["mimeType"]):
            return handler.reply(400, json_body={"error": "form values"})
        # Written before the lock is taken, and named by a number: project ids may be "..".
        stored = self.asset_dir / f"{next(self.asset_names)}.bin"
        stored.write_bytes(file.content)
        kept = False
        try:
            with self.lock:
                project, refused = self.project_of(handler, match)
                if project is None:
                    return refused
                if any(a["clientUploadId"] == text["clientUploadId"] for a in project["assets"]):
                    return self.revised(handler, 200, project)
                if project["finalized"] or text["expectedRevision"] != str(project["revision"]):
                    return handler.reply(409, json_body={"error": "stale revision"})
                text["fileName"] = file.filename
                project["assets"].append(text)
                self.asset_files[(match.group(1), text["assetId"])] = stored
                kept = True
                project["revision"] += 1
                return self.revised(handler, 201, project)
        finally:
            if not kept:
                stored.unlink(missing_ok=True)

    def step(self, handler, _query, match):
        try:
            step = json.loads(handler.body)
            step_id = step["clientStepId"]
        except (ValueError, KeyError, TypeError):
            return handler.reply(400, json_body={"error": "not a step"})
        with self.lock:
            project, refused = self.project_of(handler, match)
            if project is None:
                return refused
            if any(s["clientStepId"] == step_id for s in project["steps"]):
                return self.revised(handler, 200, project)
            if project["finalized"] or step.get("expectedRevision") != project["revision"]:
                return handler.reply(409, json_body={"error": "stale revision"})
            project["steps"].append(step)
            project["revision"] += 1
            return self.revised(handler, 201, project)

    def editor(self, handler, _query, match):
        with self.lock:
            known = match.group(1) in self.projects
        if not known:
            return handler.reply(404, json_body={"error": "no such project"})
        return handler.reply(200, headers={"Content-Type": "text/html; charset=utf-8"},
                             body=f"<!doctype html><title>{html.escape(match.group(1))}</title>\n")

    def finalize(self, handler, _query, match):
        try:
            expected = json.loads(handler.body).get("expectedRevision")
        except (ValueError, AttributeError):
            return handler.reply(400, json_body={"error": "not json"})
        with self.lock:
            project, refused = self.project_of(handler, match)
            if project is None:
                return refused
            if project["finalized"]:
                return self.revised(handler, 200, project)
            if expected != project["revision"]:
                return handler.reply(409, json_body={"error": "stale revision"})
            project["finalized"] = True
            project["revision"] += 1
            return self.revised(handler, 200, project)


# (method, path pattern, route name, Service method).
ROUTES = [
    ("GET", re.compile(r"/desktop/connect"), "sign-in", Service.sign_in),
    ("POST", re.compile(r"/api/recorder/pair"), "pair", Service.pair),
    ("POST", re.compile(r"/api/projects"), "create", Service.create),
    ("GET", re.compile(r"/api/projects/([A-Za-z0-9._-]+)"), "revision", Service.revision),
    ("POST", re.compile(r"/api/projects/([A-Za-z0-9._-]+)/assets"), "asset", Service.asset),
    ("POST", re.compile(r"/api/projects/([A-Za-z0-9._-]+)/steps"), "step", Service.step),
    ("POST", re.compile(r"/api/projects/([A-Za-z0-9._-]+)/finalize"), "finalize", Service.finalize),
    ("GET", re.compile(r"/projects/([A-Za-z0-9._-]+)/edit"), "editor", Service.editor),
]


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply's headers and body go out in two writes; with Nagle's algorithm the body waits
    # for the client's delayed acknowledgement of the headers (about 40 ms a request).
    disable_nagle_algorithm = True
    service: Service = None
    server_name = ""

    def log_message(self, *_args):
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        self.raw = raw
        self.body = raw.decode("utf-8", errors="replace")
        self.pending_cut = None
        self.pending_body_size = None
        self.pending_drip = None
        url = urlsplit(self.path)
        self.service.record({
            "server": self.server_name,
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": self.body,
        })
        for method, pattern, route, answer in ROUTES:
            match = pattern.fullmatch(url.path)
            if method == self.command and match:
                scripted = self.service.next_script(route)
                if scripted is not None and not scripted.get("answer"):
                    return self.scripted(route, scripted)
                if scripted is not None and scripted.get("hold"):
                    self.service.hold(route)
                if scripted is not None:
                    self.pending_cut = scripted.get("cut")
                    self.pending_body_size = scripted.get("body_size")
                    self.pending_drip = scripted.get("drip")
                return answer(self.service, self, parse_qs(url.query), match)
        return self.reply(404, json_body={"error": "no such route"})

    def scripted(self, route: str, reply: dict):
        if reply.get("hold"):
            self.service.hold(route)
        if reply.get("cut") == "before-headers":
            return self.cut()
        headers = dict(reply.get("headers") or {})
        body = reply.get("body")
        if "json" in reply:
            body = json.dumps(reply["json"])
            headers.setdefault("Content-Type", "application/json")
        self.pending_body_size = reply.get("body_size")
        self.pending_drip = reply.get("drip")
        return self.reply(reply.get("status", 200), headers=headers, body=body, cut=reply.get("cut"))

    def reply(self, status, headers=None, body=None, json_body=None, cut=None):
        if json_body is not None:
            body = json.dumps(json_body)
            headers = {"Content-Type": "application/json", **(headers or {})}
        if self.pending_cut == "before-headers":
            return self.cut()
        cut = cut or self.pending_cut
        data = (body or "").encode("utf-8")
        if self.pending_body_size:
            data = data.ljust(self.pending_body_size, b" ")
        self.send_response_only(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        # A cut body promises more than it sends.
        self.send_header("Content-Length", str(len(data) + (64 if cut else 0)))
        self.end_headers()
        if cut == "after-headers":
            return self.cut()
        if cut == "mid-body":
            self.wfile.write(data[: len(data) // 2])
            return self.cut()
        if self.pending_drip:
            step = max(1, int(self.pending_drip["bytes"]))
            for at in range(0, len(data), step):
                if at:
                    time.sleep(self.pending_drip["every_ms"] / 1000)
                self.wfile.write(data[at : at + step])
                self.wfile.flush()
            return
        self.wfile.write(data)

    def cut(self):
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    service: Service = None

    def log_message(self, *_args):
        pass

    def answer(self, status, value, content_type="application/json"):
        data = value if isinstance(value, bytes) else json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        s = self.service
        if url.path == "/log":
            with s.lock:
                return self.answer(200, s.log)
        if url.path == "/projects":
            with s.lock:
                return self.answer(200, s.projects)
        if url.path == "/asset":
            key = (query.get("project", [""])[0], query.get("asset", [""])[0])
            with s.lock:
                stored = s.asset_files.get(key)
            if stored is None:
                return self.answer(404, {"error": "no such asset"})
            return self.answer(200, stored.read_bytes(), "application/octet-stream")
        if url.path == "/held":
            route = query.get("route", [""])[0]
            count = int(query.get("count", ["1"])[0])
            with s.lock:
                ok = s.lock.wait_for(lambda: s.held.get(route, 0) >= count, HELD_WAIT_S)
                return self.answer(200 if ok else 504, {"held": s.held.get(route, 0)})
        return self.answer(404, {"error": "no such control"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        request = json.loads(self.rfile.read(length) or b"{}")
        s = self.service
        if self.path == "/script":
            with s.lock:
                s.scripts.setdefault(request["route"], []).extend(request["replies"])
            return self.answer(200, {})
        if self.path == "/release":
            with s.lock:
                s.released[request["route"]] = s.released.get(request["route"], 0) + 1
                s.lock.notify_all()
            return self.answer(200, {})
        if self.path == "/token":
            with s.lock:
                s.tokens[request["token"]] = request["token"][:12]
            return self.answer(200, {})
        if self.path == "/reset":
            s.reset()
            return self.answer(200, {})
        return self.answer(404, {"error": "no such control"})


class QuietServer(ThreadingHTTPServer):
    """A client that goes away mid-reply (a killed app) is what the tests do on purpose."""

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


class TlsServer(QuietServer):
    """The handshake runs on the connection's own thread, so a client that stalls in it or
    refuses the certificate holds up nobody else."""

    tls: ssl.SSLContext = None

    def finish_request(self, request, client_address):
        try:
            connection = self.tls.wrap_socket(request, server_side=True)
        except OSError:
            return
        try:
            self.RequestHandlerClass(connection, client_address, self)
        finally:
            connection.close()


def serve(handler_base, service, name="", tls=None):
    handler = type(handler_base.__name__, (handler_base,), {"service": service, "server_name": name})
    if tls is None:
        server = QuietServer(("127.0.0.1", 0), handler)
    else:
        server = TlsServer(("127.0.0.1", 0), handler)
        server.tls = tls
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, type=Path)
    parser.add_argument("--pairing-prefix", required=True)
    args = parser.parse_args()

    ca, cert, key = make_certificates(args.dir)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)

    service = Service(args.pairing_prefix, args.dir)
    https = serve(ApiHandler, service, "https", tls)
    http = serve(ApiHandler, service, "http")
    control = serve(ControlHandler, service)
    print(f"ready https={https.server_port} http={http.server_port} control={control.server_port} ca={ca}",
          flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
