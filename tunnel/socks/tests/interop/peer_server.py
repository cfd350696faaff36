"""The peer's services on its tunnel address: HTTP (a page, files, uploads that answer their
SHA-256) and two raw TCP services for half-close in each direction.

  :8080  GET /            the page
         GET /files/NAME  a file from DIR/files (written by the test)
         PUT|POST /upload answers "<length> <sha256>\n" of the body
         PUT|POST /sink   reads the body without looking at it, answers "<length>\n"
  :9000  collect: reads to end of stream, then answers "<length> <sha256>\n" and closes
  :9001  speak: sends 1 MiB, ends its side, reads to end of stream and records
         "<length> <sha256>" in DIR/spoken/<n>
"""

import hashlib
import http.server
import os
import socket
import socketserver
import sys
import threading

PAGE = b"hello through the tunnel\n"
SPEECH = bytes(range(256)) * 4096


class Http(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/":
            return self._answer(PAGE)
        if self.path.startswith("/files/"):
            path = os.path.join(DIR, "files", os.path.basename(self.path))
            if os.path.isfile(path):
                size = os.path.getsize(path)
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.flush()
                with open(path, "rb") as f:
                    self.connection.sendfile(f)
                return
        self.send_error(404)

    def _upload(self):
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        total = 0
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            digest.update(chunk)
            total += len(chunk)
            left -= len(chunk)
        self._answer(f"{total} {digest.hexdigest()}\n".encode())

    def _sink(self):
        left = int(self.headers.get("Content-Length", "0"))
        buffer = memoryview(bytearray(1 << 20))
        total = 0
        while left > 0:
            n = self.rfile.readinto(buffer[:min(left, len(buffer))])
            if not n:
                break
            total += n
            left -= n
        self._answer(f"{total}\n".encode())

    def do_PUT(self):
        return self._sink() if self.path == "/sink" else self._upload()

    do_POST = do_PUT

    def _answer(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def read_to_end(sock):
    digest = hashlib.sha256()
    total = 0
    while chunk := sock.recv(1 << 16):
        digest.update(chunk)
        total += len(chunk)
    return f"{total} {digest.hexdigest()}"


class Collect(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall((read_to_end(self.request) + "\n").encode())


class Speak(socketserver.BaseRequestHandler):
    counter = 0
    lock = threading.Lock()

    def handle(self):
        self.request.sendall(SPEECH)
        self.request.shutdown(socket.SHUT_WR)
        heard = read_to_end(self.request)
        with Speak.lock:
            Speak.counter += 1
            n = Speak.counter
        with open(os.path.join(DIR, "spoken", str(n)), "w") as f:
            f.write(heard)


class Threading(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 512


class HttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512


def main():
    global DIR
    address, DIR = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.join(DIR, "files"), exist_ok=True)
    os.makedirs(os.path.join(DIR, "spoken"), exist_ok=True)
    http_server = HttpServer((address, 8080), Http)
    servers = [http_server, Threading((address, 9000), Collect), Threading((address, 9001), Speak)]
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    open(os.path.join(DIR, "ready"), "w").close()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
