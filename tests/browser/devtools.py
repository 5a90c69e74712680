"""A small Chrome DevTools Protocol client, standard library only.

Chromium started with --remote-debugging-port writes the port and the
browser's WebSocket path to DevToolsActivePort in its user-data directory.
This module speaks RFC 6455 WebSocket over a plain socket to that endpoint
and sends CDP commands on it, flat-mode sessions included (a "sessionId" on
each message), so one connection drives the browser and its pages.
"""

import base64
import collections
import hashlib
import json
import os
import socket
import struct
import time

_WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"  # RFC 6455 1.3


class DevToolsError(Exception):
    """A protocol failure, a command answered with an error, or a timeout."""


class WebSocket:
    """Client end of one WebSocket connection: text messages in and out."""

    def __init__(self, host, port, path, timeout):
        self._sock = socket.create_connection((host, port), timeout=timeout)
        self._buffer = b""
        key = base64.b64encode(os.urandom(16)).decode("ascii")
        request = (
            f"GET {path} HTTP/1.1\r\n"
            f"Host: {host}:{port}\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n"
        )
        self._sock.sendall(request.encode("ascii"))
        head = self._read_until(b"\r\n\r\n", time.monotonic() + timeout).decode("latin-1")
        lines = head.split("\r\n")
        if len(lines[0].split(" ")) < 2 or lines[0].split(" ")[1] != "101":
            raise DevToolsError(f"WebSocket handshake refused: {lines[0]!r}")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        expected = base64.b64encode(hashlib.sha1((key + _WEBSOCKET_GUID).encode("ascii")).digest()).decode("ascii")
        if headers.get("sec-websocket-accept") != expected:
            raise DevToolsError("WebSocket handshake: wrong Sec-WebSocket-Accept")

    def close(self):
        try:
            self._send_frame(0x8, b"")
        except OSError:
            pass
        self._sock.close()

    def send_text(self, text):
        self._send_frame(0x1, text.encode("utf-8"))

    def receive_text(self, deadline):
        """The next whole text message; continuation frames are joined, pings answered."""
        message = b""
        while True:
            fin, opcode, payload = self._read_frame(deadline)
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            if opcode == 0x8:
                raise DevToolsError("WebSocket closed by the browser")
            message += payload
            if fin:
                return message.decode("utf-8")

    def _send_frame(self, opcode, payload):
        # RFC 6455 5.3: every frame from a client is masked.
        header = bytearray([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header.append(0x80 | n)
        elif n < 1 << 16:
            header.append(0x80 | 126)
            header += struct.pack("!H", n)
        else:
            header.append(0x80 | 127)
            header += struct.pack("!Q", n)
        mask = os.urandom(4)
        header += mask
        self._sock.sendall(bytes(header) + _apply_mask(payload, mask))

    def _read_frame(self, deadline):
        first = self._read_exact(2, deadline)
        fin = bool(first[0] & 0x80)
        opcode = first[0] & 0x0F
        masked = bool(first[1] & 0x80)
        n = first[1] & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self._read_exact(2, deadline))
        elif n == 127:
            (n,) = struct.unpack("!Q", self._read_exact(8, deadline))
        mask = self._read_exact(4, deadline) if masked else None
        payload = self._read_exact(n, deadline)
        return fin, opcode, _apply_mask(payload, mask) if mask else payload

    def _read_exact(self, n, deadline):
        while len(self._buffer) < n:
            self._fill(deadline)
        data, self._buffer = self._buffer[:n], self._buffer[n:]
        return data

    def _read_until(self, marker, deadline):
        while marker not in self._buffer:
            self._fill(deadline)
        head, _, self._buffer = self._buffer.partition(marker)
        return head

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise DevToolsError("timed out waiting for the browser")
        self._sock.settimeout(remaining)
        try:
            chunk = self._sock.recv(1 << 16)
        except socket.timeout as e:
            raise DevToolsError("timed out waiting for the browser") from e
        if not chunk:
            raise DevToolsError("the browser closed the DevTools connection")
        self._buffer += chunk


def _apply_mask(payload, mask):
    if not payload:
        return payload
    repeated = (mask * (len(payload) // 4 + 1))[: len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(len(payload), "big")


class DevTools:
    """CDP commands and events over one browser-level WebSocket."""

    def __init__(self, websocket, timeout):
        self._ws = websocket
        self._timeout = timeout
        self._next_id = 0
        self._events = collections.deque()

    @classmethod
    def connect(cls, user_data_dir, timeout):
        """Waits for Chromium's DevToolsActivePort file, then connects to the browser endpoint."""
        deadline = time.monotonic() + timeout
        port_file = os.path.join(user_data_dir, "DevToolsActivePort")
        while True:
            try:
                with open(port_file, encoding="utf-8") as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[0].isdigit() and lines[1].startswith("/"):
                    break
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline:
                raise DevToolsError("Chromium did not open its DevTools port")
            time.sleep(0.05)
        return cls(WebSocket("127.0.0.1", int(lines[0]), lines[1], timeout), timeout)

    def close(self):
        self._ws.close()

    def call(self, method, params=None, session=None):
        """Sends one command and returns its result; events that arrive meanwhile are kept."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self._ws.send_text(json.dumps(message))
        deadline = time.monotonic() + self._timeout
        while True:
            reply = json.loads(self._ws.receive_text(deadline))
            if reply.get("id") != self._next_id:
                if "method" in reply:
                    self._events.append(reply)
                continue
            if "error" in reply:
                raise DevToolsError(f"{method}: {reply['error'].get('message')}")
            return reply.get("result", {})

    def discard_events(self, method):
        """Forgets the kept events of this kind, so that a wait sees only newer ones."""
        self._events = collections.deque(e for e in self._events if e["method"] != method)

    def wait_event(self, method, session=None, accept=lambda params: True):
        """The parameters of the next event of this kind (for this session) that `accept` takes."""

        def matches(event):
            return event["method"] == method and event.get("sessionId") == session and accept(event.get("params", {}))

        for event in list(self._events):
            if matches(event):
                self._events.remove(event)
                return event.get("params", {})
        deadline = time.monotonic() + self._timeout
        while True:
            try:
                event = json.loads(self._ws.receive_text(deadline))
            except DevToolsError as e:
                raise DevToolsError(f"waiting for {method}: {e}") from e
            if "method" not in event:
                continue
            if matches(event):
                return event.get("params", {})
            self._events.append(event)
