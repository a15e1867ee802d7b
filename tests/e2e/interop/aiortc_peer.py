#!/usr/bin/python3
# A standard WebRTC peer of another make (aiortc, from Debian's python3-aiortc) driven over its standard
# input and output the way transport_peer is. One JSON object per line each way:
#   in:  {"id":1,"op":"offer"|"answer"|"accept"|"open"|"send"|"close"|"hangup"|"flood"|"reset"|"largest"|"exit",
#         ...}
#   out: {"id":1,"result":...} or {"id":1,"error":"..."}, and unsolicited {"event":...} lines.
# On the control channel it speaks just enough of the engines' control messages to be served: it enables
# files and the browser, answers pings and reports a goodbye. Everything else it hears is reported with
# its size and SHA-256, and its text when short.
# The system interpreter: a version manager's python3 first on PATH does not see the Debian module.
import asyncio
from asyncio import selector_events
import hashlib
import json
import struct
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc import rtcsctptransport as sctp

CONTROL = "vexa-control"
LABELS = [CONTROL, "terminal", "file", "browser"]

# Host candidates on loopback only, as the engines' tests gather them.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

# asyncio reads one datagram of a UDP socket a turn of its loop. While the flood keeps this process busy,
# the answers to its own ICE consent checks then wait behind every SACK queued before them, one turn each;
# aioice gives a check half a second with no retransmission and closes the connection after six late in a
# row. A turn reads what the socket holds, as a network thread would, and the answer is in it.
def _read_queued(self):
    for _ in range(1024):
        if self._conn_lost:
            return
        try:
            data, addr = self._sock.recvfrom(self.max_size)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:
            self._protocol.error_received(exc)
            return
        self._protocol.datagram_received(data, addr)


selector_events._SelectorDatagramTransport._read_ready = _read_queued

# aiortc forgets a stream it reset only when a channel had it; a stream reset with no channel (see
# "reset") must not end its receive loop.
_closed = sctp.RTCSctpTransport._data_channel_closed


def _data_channel_closed(self, stream_id):
    if stream_id in self._data_channels:
        _closed(self, stream_id)


sctp.RTCSctpTransport._data_channel_closed = _data_channel_closed

# The peer's resets of its outgoing streams, as they arrive.
_reconfig = sctp.RTCSctpTransport._receive_reconfig_param


async def _receive_reconfig_param(self, param):
    if isinstance(param, sctp.StreamResetOutgoingParam):
        emit({"event": "peerReset", "streams": list(param.streams)})
    await _reconfig(self, param)


sctp.RTCSctpTransport._receive_reconfig_param = _receive_reconfig_param

# What arrives in each SCTP packet: a HEARTBEAT with the packet's size, and any chunk of a type this
# stack does not know. aiortc skips those silently; a stack that stops at them would lose the packet, so
# one sent to a peer that never listed it is a fault.
_handle_data = sctp.RTCSctpTransport._handle_data
largest = 0  # the largest SCTP packet with DATA in it that arrived


async def _handle_data_reported(self, data):
    global largest
    pos = 12
    while pos <= len(data) - 4:
        kind, _, length = struct.unpack_from("!BBH", data, pos)
        if kind == sctp.DataChunk.type:
            largest = max(largest, len(data))
        elif kind == sctp.HeartbeatChunk.type:
            emit({"event": "heartbeat", "packet": len(data)})
        elif kind not in sctp.CHUNK_TYPES:
            emit({"event": "unknownChunk", "type": kind, "packet": len(data)})
        if length < 4:
            break
        pos += (length + 3) & ~3
    await _handle_data(self, data)


sctp.RTCSctpTransport._handle_data = _handle_data_reported


# aiortc sends as far as its congestion window goes, past the window the receiver advertises; what
# arrives beyond that window is dropped and comes again only after its retransmission timeout. The
# flood keeps within the window of the receiver's latest SACK, as a sender must.
_receive_sack = sctp.RTCSctpTransport._receive_sack_chunk


async def _receive_sack_noting_window(self, chunk):
    if not sctp.uint32_gt(self._last_sacked_tsn, chunk.cumulative_tsn):
        self.peer_window = chunk.advertised_rwnd
        self.widest_window = max(getattr(self, "widest_window", 0), chunk.advertised_rwnd)
    await _receive_sack(self, chunk)


sctp.RTCSctpTransport._receive_sack_chunk = _receive_sack_noting_window


def emit(line):
    try:
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        pass


class Peer:
    def __init__(self):
        self.pc = None
        self.channels = {}  # label -> the latest channel of that label

    def start(self):
        self.pc = RTCPeerConnection()

        @self.pc.on("connectionstatechange")
        def state():
            emit({"event": "state", "value": self.pc.connectionState})

        @self.pc.on("datachannel")
        def incoming(channel):
            emit({"event": "channel", "label": channel.label, "stream": channel.id})
            self.watch(channel)
            if channel.readyState == "open":
                self.opened(channel)


    def watch(self, channel):
        self.channels[channel.label] = channel

        @channel.on("open")
        def opened():
            self.opened(channel)

        @channel.on("close")
        def closed():
            emit({"event": "close", "label": channel.label, "stream": channel.id})

        @channel.on("message")
        def message(data):
            self.received(channel, data)

    def opened(self, channel):
        emit({"event": "open", "label": channel.label, "stream": channel.id})
        if channel.label == CONTROL:
            for feature in ("file", "browser"):
                channel.send(json.dumps({"enable": feature}))

    def received(self, channel, data):
        text = data if isinstance(data, str) else None
        raw = data.encode() if text is not None else data
        if channel.label == CONTROL and text is not None:
            try:
                message = json.loads(text)
            except ValueError:
                message = None
            if isinstance(message, dict) and "ping" in message:
                channel.send(json.dumps({"pong": message["ping"]}))
                return
            if isinstance(message, dict) and message.get("bye") is True:
                emit({"event": "bye"})
                return
            if isinstance(message, dict) and ("pong" in message or "report" in message or "enable" in message):
                return
        line = {"event": "message", "label": channel.label, "size": len(raw),
                "sha256": hashlib.sha256(raw).hexdigest(), "binary": text is None}
        if text is not None and len(text) <= 256:
            line["text"] = text
        emit(line)

    def channel(self, label):
        channel = self.channels.get(label)
        if channel is None or channel.readyState != "open":
            raise RuntimeError("no open channel " + label)
        return channel

    async def describe(self, kind):
        description = await (self.pc.createOffer() if kind == "offer" else self.pc.createAnswer())
        await self.pc.setLocalDescription(description)
        return self.pc.localDescription.sdp

    async def handle(self, command):
        op = command.get("op")
        if op == "offer":
            self.start()
            for label in command.get("labels", LABELS):
                self.watch(self.pc.createDataChannel(label))
            return await self.describe("offer")
        if op == "answer":
            self.start()
            await self.pc.setRemoteDescription(RTCSessionDescription(command["sdp"], "offer"))
            return await self.describe("answer")
        if op == "accept":
            await self.pc.setRemoteDescription(RTCSessionDescription(command["sdp"], "answer"))
            return None
        if op == "open":
            self.watch(self.pc.createDataChannel(command["label"], ordered=command.get("ordered", True)))
            return None
        if op == "send":
            # A text of "size" copies of "fill" (or "text" itself); "binary" sends its bytes.
            text = command.get("text", command.get("fill", "x") * command.get("size", 0))
            self.channel(command["label"]).send(text.encode() if command.get("binary") else text)
            return len(text.encode())
        if op == "close":
            self.channel(command["label"]).close()
            return None
        if op == "hangup":
            await self.pc.close()
            return None
        if op == "flood":
            channel = self.channel(command["label"])

            async def flood():
                emit({"event": "flooded", **await self.flood(channel, command["bytes"])})

            asyncio.ensure_future(flood())
            return None
        if op == "reset":
            # A reset of a stream this side never opened.
            transport = self.pc.sctp
            transport._reconfig_queue.append(command["stream"])
            if len(transport._reconfig_queue) == 1:
                await transport._transmit_reconfig()
            return None
        if op == "largest":
            return largest
        if op == "exit":
            emit({"id": command["id"], "result": None})
            sys.exit(0)
        raise RuntimeError("unknown op " + str(op))

    async def flood(self, channel, total):
        # One message that never ends: every DATA chunk but the last fragment, "total" bytes of them,
        # queued as the association takes them.
        transport = self.pc.sctp
        stream = channel.id
        seq = transport._outbound_stream_seq.get(stream, 0)
        transport._outbound_stream_seq[stream] = sctp.uint16_add(seq, 1)
        piece = b"y" * sctp.USERDATA_MAX_LENGTH

        def room():
            # Nothing in flight: one chunk goes, to learn whether the window opened.
            held = transport._flight_size + len(transport._outbound_queue) * len(piece)
            return transport._flight_size == 0 or held + len(piece) <= getattr(transport, "peer_window", held)

        # A message's fragments take consecutive TSNs: the peer's other messages (its answers to pings)
        # wait until the flood stops, or they would split the message where no receiver can join it.
        flush = transport._data_channel_flush

        async def later():
            pass

        transport._data_channel_flush = later
        try:
            sent = await self._flood_pieces(transport, stream, seq, piece, total, room)
            last = sctp.tsn_minus_one(transport._local_tsn)
        finally:
            transport._data_channel_flush = flush
        await flush()
        # The window the receiver gives back once it has all of it: what the unended message still keeps.
        while sctp.uint32_gt(last, transport._last_sacked_tsn):
            if transport._association_state != transport.State.ESTABLISHED:
                break
            await asyncio.sleep(0.01)
        return {"bytes": sent, "window": getattr(transport, "peer_window", None),
                "widest": getattr(transport, "widest_window", None)}

    async def _flood_pieces(self, transport, stream, seq, piece, total, room):
        sent = 0
        first = True
        while sent < total:
            while len(transport._outbound_queue) > 64 or not room():
                await asyncio.sleep(0.001)
                if transport._association_state != transport.State.ESTABLISHED:
                    return sent
            chunk = sctp.DataChunk()
            chunk.flags = sctp.SCTP_DATA_FIRST_FRAG if first else 0
            first = False
            chunk.tsn = transport._local_tsn
            chunk.stream_id = stream
            chunk.stream_seq = seq
            chunk.protocol = sctp.WEBRTC_STRING
            chunk.user_data = piece
            chunk._abandoned = False
            chunk._acked = False
            chunk._book_size = len(piece)
            chunk._expiry = None
            chunk._max_retransmits = None
            chunk._misses = 0
            chunk._retransmit = False
            chunk._sent_count = 0
            chunk._sent_time = None
            transport._local_tsn = sctp.tsn_plus_one(transport._local_tsn)
            transport._outbound_queue.append(chunk)
            sent += len(piece)
            await transport._transmit()
        return sent


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    peer = Peer()

    async def run(command):
        try:
            emit({"id": command["id"], "result": await peer.handle(command)})
        except SystemExit:
            raise
        except Exception as e:  # the driver reads the error
            emit({"id": command.get("id"), "error": f"{type(e).__name__}: {e}"})

    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            command = json.loads(line)
        except ValueError:
            continue
        if command.get("op") == "exit":
            emit({"id": command["id"], "result": None})
            break
        asyncio.ensure_future(run(command))
    if peer.pc:
        await peer.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
