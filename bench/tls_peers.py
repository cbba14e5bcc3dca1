"""TLS on loopback for the drivers: a self-signed certificate for the server, and clients that
either talk through an ordinary TLS socket or drive TLS through memory buffers over a plain
socket, so that the bytes on the wire are the driver's to choose (whole records, or part of one).
Certificates are not checked: every peer is on loopback."""
import base64
import os
import socket
import ssl
import subprocess


def certificate(folder):
    """A P-256 key and a self-signed certificate for 127.0.0.1 written to folder: the server's
    environment naming them."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "2", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    return {"HTTP_TLS_CERT": cert, "HTTP_TLS_KEY": key}


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def tls_exchange(sock, request):
    """Sends one whole request over TLS on the connected sock; returns the status (0 when the
    connection ended without an answer) and the body, read to the connection's end."""
    with client_context().wrap_socket(sock) as s, s.makefile("rb") as f:
        s.sendall(request)
        raw = f.read()
    head, _, payload = raw.partition(b"\r\n\r\n")
    return (int(head.split(b" ", 2)[1]) if raw else 0), payload


class TlsWire:
    """TLS over a connected plain socket through memory buffers: the handshake is done at once
    (blocking); record() gives the bytes of one record without sending them."""

    def __init__(self, sock):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = client_context().wrap_bio(self.incoming, self.outgoing)
        self.closed = False  # the server's close_notify came
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()
        self.flush()

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        self.incoming.write(chunk)

    def send(self, data):
        self.tls.write(data)
        self.flush()

    def record(self, data):
        """The bytes on the wire of one record carrying data (at most 16 KiB), not sent."""
        self.tls.write(data)
        return self.outgoing.read()

    def recv_byte(self):
        while True:
            try:
                return self.tls.read(1)
            except ssl.SSLWantReadError:
                self.fill()
            except ssl.SSLZeroReturnError:
                return b""

    def take(self, raw):
        """The plaintext that raw (bytes read from the socket) completes; b"" when none."""
        self.incoming.write(raw)
        out = b""
        while True:
            try:
                data = self.tls.read(65536)
            except ssl.SSLWantReadError:
                return out
            except ssl.SSLZeroReturnError:
                self.closed = True
                return out
            if not data:  # the server's close_notify
                self.closed = True
                return out
            out += data


def open_tls_websocket(port, path="/ws", timeout=10, source=None):
    """A TlsWire to the server whose WebSocket handshake on path succeeded."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0) if source else None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        wire = TlsWire(sock)
        key = base64.b64encode(os.urandom(16)).decode()
        wire.send((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   f"Sec-WebSocket-Key: {key}\r\n\r\n").encode())
        # Byte by byte, so no frame the server sends at once is taken with the answer.
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            b = wire.recv_byte()
            if not b:
                raise RuntimeError("connection closed during the handshake")
            head += b
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("upgrade refused: " + head.split(b"\r\n")[0].decode())
    except BaseException:
        sock.close()
        raise
    return wire
