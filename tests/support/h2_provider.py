#!/usr/bin/python3
"""A provider over TLS and HTTP/2 that misbehaves on purpose, for the tests of the outbound client.

usage: h2_provider.py DIR MODE [DELAY_MS]
  DIR    gets a self-signed certificate (cert.pem, trusted by pointing SSL_CERT_FILE at it)
  MODE   window: never sends WINDOW_UPDATE nor answers, so a request body over the initial
                 window (64 KiB) never finishes
         refuse: resets the first 10 streams it sees with REFUSED_STREAM, answers the others
         slow-handshake: HTTP/1.1 only; holds each new connection DELAY_MS before its TLS
                 handshake, then answers every request at once; prints "handshakes at once: N"
                 whenever more connections than ever before are held at once
  DELAY_MS  how long an answer waits (default 0); slow-handshake: how long a handshake waits
Prints "h2 listening on port N" once it accepts, then serves until killed.
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events

ANSWER = json.dumps({
    "choices": [{"message": {"role": "assistant", "content": json.dumps({
        "tasks": [
            {"title": "A", "description": "a", "acceptanceCriteria": ["x"], "effortCoefficient": 2},
            {"title": "B", "description": "b", "effortCoefficient": 1},
            {"title": "C", "description": "c", "effortCoefficient": 1},
        ],
        "notes": "model notes"})}}],
    "usage": {"prompt_tokens": 1, "completion_tokens": 1},
}).encode()


def certificate(d):
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-addext", "basicConstraints=critical,CA:TRUE"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


refused = 0
refusedLock = threading.Lock()


def refuseNext():
    global refused
    with refusedLock:
        refused += 1
        return refused <= 10


class peer:
    def __init__(self, sock, mode, delay):
        self.sock, self.mode, self.delay = sock, mode, delay
        self.lock = threading.Lock()
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.refusedHere = set()
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.closed:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def answer(self, stream):
        time.sleep(self.delay)
        with self.lock:
            try:
                self.conn.send_headers(stream, [(":status", "200"),
                                                ("content-type", "application/json"),
                                                ("content-length", str(len(ANSWER)))])
                self.conn.send_data(stream, ANSWER, end_stream=True)
            except Exception:  # the stream went away meanwhile
                return
            self.flush()

    def serve(self):
        with self.lock:
            self.conn.initiate_connection()
            self.flush()
        while not self.closed:
            try:
                data = self.sock.recv(65536)
            except OSError:
                break
            if not data:
                break
            with self.lock:
                try:
                    events = self.conn.receive_data(data)
                except Exception:
                    break
                for e in events:
                    self.on(e)
                self.flush()
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass

    def on(self, e):
        if isinstance(e, h2.events.RequestReceived):
            if self.mode == "refuse" and refuseNext():
                self.conn.reset_stream(e.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                self.refusedHere.add(e.stream_id)
        elif isinstance(e, h2.events.DataReceived):
            if self.mode != "window":
                self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            if self.mode == "window":
                return
            if e.stream_id in self.refusedHere:
                return
            threading.Thread(target=self.answer, args=(e.stream_id,), daemon=True).start()


handshaking = 0
mostHandshaking = 0
handshakingLock = threading.Lock()


def countHandshake(step):
    global handshaking, mostHandshaking
    with handshakingLock:
        handshaking += step
        if handshaking > mostHandshaking:
            mostHandshaking = handshaking
            print("handshakes at once: %d" % mostHandshaking, flush=True)


def serveHttp1(sock):
    reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
             % len(ANSWER)) + ANSWER
    f = sock.makefile("rb")
    try:
        while True:
            length = None
            line = f.readline()
            if not line:
                break
            while line not in (b"\r\n", b"\n", b""):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
                line = f.readline()
            if length:
                f.read(length)
            sock.sendall(reply)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def slowHandshake(ctx, raw, delay):
    # Counted while held only: the client cannot have finished a handshake the server has not
    # begun, so no count includes one the client already took as done.
    countHandshake(1)
    time.sleep(delay)
    countHandshake(-1)
    try:
        sock = ctx.wrap_socket(raw, server_side=True)
    except OSError:
        raw.close()
        return
    serveHttp1(sock)


def main():
    d, mode = sys.argv[1], sys.argv[2]
    delay = int(sys.argv[3]) / 1000 if len(sys.argv) > 3 else 0
    cert, key = certificate(d)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"] if mode == "slow-handshake" else ["h2"])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    print("h2 listening on port %d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        if mode == "slow-handshake":
            threading.Thread(target=slowHandshake, args=(ctx, raw, delay), daemon=True).start()
            continue
        threading.Thread(target=handshake, args=(ctx, raw, mode, delay), daemon=True).start()


def handshake(ctx, raw, mode, delay):
    try:
        sock = ctx.wrap_socket(raw, server_side=True)
    except OSError:
        raw.close()
        return
    peer(sock, mode, delay).serve()


if __name__ == "__main__":
    main()
