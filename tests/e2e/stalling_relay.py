"""A SoC that goes silent at a chosen step: a TCP relay on port 22 of a
loopback address of its own, in front of the test SoC's real sshd, that
forwards both ways until the server has sent a given number of chunks (each
read from the server's socket is one chunk) on one of its connections, then
holds that connection open and forwards nothing more. Other connections are
forwarded whole. With `reset_from`, that connection and every later one is
reset as soon as it is accepted, before a byte of either side passes: the SoC
is gone from then on.

StallingRelay(after_chunks, connection=1, target=(address, port), port=22,
              after_client_bytes=None, reset_from=None):
  after_client_bytes  holds the connection instead once the client has sent
                that many bytes on it
  .host         the address to give rovial (REMOTE_IP_ADDRESS)
  .port         the port it listens on (an ephemeral one for port=0)
  .stalled      a threading.Event set once the relay stopped forwarding
  .held(s)      whether it has held the connection for s seconds
  .server_chunks  per connection, the chunks forwarded from the server
  .accepted     how many connections it has accepted
  .close()      ends the relay and every connection it holds
"""

import secrets
import selectors
import socket
import struct
import threading
import time

from soc import SOC_ADDRESS, SSH_PORT


class StallingRelay:
    def __init__(self, after_chunks=None, connection=1, target=(SOC_ADDRESS, SSH_PORT), port=22,
                 after_client_bytes=None, reset_from=None):
        self.after_chunks = after_chunks
        self.after_client_bytes = after_client_bytes
        self.connection = connection
        self.target = target
        self.reset_from = reset_from
        self.accepted = 0
        self.host = f"127.{secrets.randbelow(250) + 2}.{secrets.randbelow(250) + 2}.{secrets.randbelow(250) + 2}"
        self.stalled = threading.Event()
        self.stalled_at = None
        self.server_chunks = []
        self.client_bytes = []
        self._listener = socket.create_server((self.host, port))
        self.port = self._listener.getsockname()[1]
        self._listener.setblocking(False)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ)
        self._sockets = [self._listener]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _accept(self):
        client, _ = self._listener.accept()
        self.accepted += 1
        if self.reset_from is not None and self.accepted >= self.reset_from:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
            return
        server = socket.create_connection(self.target, timeout=5)
        for s in (client, server):
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._sockets += [client, server]
        index = len(self.server_chunks)
        self.server_chunks.append(0)
        self.client_bytes.append(0)
        self._selector.register(client, selectors.EVENT_READ, (index, server, False))
        self._selector.register(server, selectors.EVENT_READ, (index, client, True))

    def _hold(self, index):
        """Stops reading either side of connection `index`; both stay open."""
        for key in list(self._selector.get_map().values()):
            if key.data is not None and key.data[0] == index:
                self._selector.unregister(key.fileobj)
        self.stalled_at = time.monotonic()
        self.stalled.set()

    def _serve(self):
        while not self._stop.is_set():
            for key, _ in self._selector.select(timeout=0.1):
                if key.fileobj is self._listener:
                    try:
                        self._accept()
                    except OSError:
                        pass
                    continue
                index, peer, from_server = key.data
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    for s in (key.fileobj, peer):
                        if s in self._selector.get_map():
                            self._selector.unregister(s)
                        s.close()
                    continue
                try:
                    self._send(peer, data)
                except OSError:
                    pass
                if from_server:
                    self.server_chunks[index] += 1
                    if (index + 1 == self.connection and self.after_chunks is not None
                            and self.server_chunks[index] >= self.after_chunks):
                        self._hold(index)
                else:
                    self.client_bytes[index] += len(data)
                    if (index + 1 == self.connection and self.after_client_bytes is not None
                            and self.client_bytes[index] >= self.after_client_bytes):
                        self._hold(index)

    @staticmethod
    def _send(sock, data):
        # Sockets are non-blocking: a short write waits for room, bounded.
        deadline = time.monotonic() + 10
        view = memoryview(data)
        while view:
            try:
                view = view[sock.send(view):]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.001)

    def held(self, seconds):
        """True once the relay has held its connection for `seconds`."""
        return self.stalled.is_set() and time.monotonic() - self.stalled_at >= seconds

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        for s in self._sockets:
            try:
                s.close()
            except OSError:
                pass
        self._selector.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
