"""A web server for host "a" of the two-hosts lab: the files of the folder it runs in, as python3's
http.server serves them, and a WebSocket echo on /echo of the same port. Bound to the loopback only.

    two_hosts_web_server.py PORT
"""
import base64
import hashlib
import http.server
import struct
import sys

GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11'


class Handler(http.server.SimpleHTTPRequestHandler):
    # A browser takes an upgrade only in an HTTP/1.1 answer.
    protocol_version = 'HTTP/1.1'

    def do_GET(self):
        if self.path != '/echo' or self.headers.get('Upgrade', '').lower() != 'websocket':
            return super().do_GET()
        key = self.headers['Sec-WebSocket-Key']
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        self.send_response(101, 'Switching Protocols')
        self.send_header('Upgrade', 'websocket')
        self.send_header('Connection', 'Upgrade')
        self.send_header('Sec-WebSocket-Accept', accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while self.echo_one():
            pass

    def read(self, count):
        data = self.rfile.read(count)
        if len(data) != count:
            raise EOFError
        return data

    # Answers one frame of the client: a text or binary message comes back as it was, a ping as a pong.
    def echo_one(self):
        try:
            first, second = self.read(2)
            length = second & 0x7F
            if length == 126:
                length, = struct.unpack('!H', self.read(2))
            elif length == 127:
                length, = struct.unpack('!Q', self.read(8))
            mask = self.read(4) if second & 0x80 else b'\0\0\0\0'
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.read(length)))
        except EOFError:
            return False
        opcode = first & 0x0F
        if opcode == 8:
            self.frame(8, payload[:2])
            return False
        self.frame(10 if opcode == 9 else opcode, payload)
        return True

    def frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        if len(payload) < 126:
            header += bytes([len(payload)])
        elif len(payload) < 1 << 16:
            header += bytes([126]) + struct.pack('!H', len(payload))
        else:
            header += bytes([127]) + struct.pack('!Q', len(payload))
        self.wfile.write(header + payload)
        self.wfile.flush()


if __name__ == '__main__':
    http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
