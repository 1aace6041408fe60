#!/usr/bin/python3
"""An independent SCTP / data-channel peer (aiortc's own implementation), carried over plain
UDP on loopback, or over aiortc's DTLS transport on UDP.

usage: aiortc_sctp_peer.py <our-udp-port> <client|server> [<our sha-256 fingerprint>]
  client / server: this peer's DTLS role; the client uses even stream ids (RFC 8832 §6).
  With a fingerprint, SCTP runs over aiortc's own DTLS transport instead of bare UDP.

Prints "PORT <n>" on stdout once bound (and "FINGERPRINT <hex:hex...>" in DTLS mode).
Behaviour:
  - every channel the other side opens gets, first, a text message with its settings as
    aiortc understood them (JSON), then each message back as it came (same type);
  - the text "send-big <n>" is answered with <n> binary bytes instead;
  - the text "close-me" makes this side close that channel;
  - the text "send-bad-open <sid>" sends a truncated DATA_CHANNEL_OPEN on stream <sid>;
  - the text "send-legacy-text" is answered with "legacy text" sent in three pieces with
    the deprecated partial PPID;
  - once up, it opens py-reliable (sends "hello", b"\\x00\\x01\\x02", "" and b""),
    py-lossy (unordered, no retransmission) and py-timed (500 ms lifetime, protocol "json"),
    each of the last two with one message "x".
Exits 0 when the association has shut down, 1 on timeout.
"""

import asyncio
import json
import sys

from aiortc.rtcdatachannel import RTCDataChannel, RTCDataChannelParameters
from aiortc.rtcdtlstransport import (
    RTCCertificate,
    RTCDtlsFingerprint,
    RTCDtlsParameters,
    RTCDtlsTransport,
)
from aiortc.rtcsctptransport import RTCSctpCapabilities, RTCSctpTransport


def log(*args):
    print("[aiortc peer]", *args, file=sys.stderr, flush=True)


class IceRole:
    def __init__(self, role):
        self.role = role


class UdpInsteadOfDtls(asyncio.DatagramProtocol):
    """The few members RTCSctpTransport uses of its DTLS transport."""

    def __init__(self, peer, ice_role):
        self.state = "connected"
        self.transport = IceRole(ice_role)
        self._peer = peer
        self._udp = None
        self._receiver = None

    def connection_made(self, transport):
        self._udp = transport

    def datagram_received(self, data, addr):
        if self._receiver is not None:
            asyncio.ensure_future(self._receiver._handle_data(data))

    def _register_data_receiver(self, receiver):
        self._receiver = receiver

    def _unregister_data_receiver(self, receiver):
        if self._receiver is receiver:
            self._receiver = None

    async def _send_data(self, data):
        self._udp.sendto(data, self._peer)


class UdpInsteadOfIce(asyncio.DatagramProtocol):
    """The few members RTCDtlsTransport uses of its ICE transport."""

    def __init__(self, peer, ice_role):
        self.role = ice_role
        self.state = "completed"
        self._peer = peer
        self._udp = None
        self._queue = asyncio.Queue()

    def connection_made(self, transport):
        self._udp = transport

    def datagram_received(self, data, addr):
        self._queue.put_nowait(data)

    async def _recv(self):
        return await self._queue.get()

    async def _send(self, data):
        self._udp.sendto(data, self._peer)


def settings_of(channel):
    return json.dumps(
        {
            "label": channel.label,
            "protocol": channel.protocol,
            "ordered": channel.ordered,
            "maxRetransmits": channel.maxRetransmits,
            "maxPacketLifeTime": channel.maxPacketLifeTime,
            "id": channel.id,
        }
    )


async def send_legacy_text(channel):
    # One text message in the deprecated fragmented form (RFC 8831 §6.6): pieces with the
    # "string partial" PPID 54, the last piece with the plain string PPID 51.
    for ppid, piece in ((54, b"leg"), (54, b"acy "), (51, b"text")):
        await channel.transport._send(channel.id, ppid, piece)


def serve(channel):
    channel.send(settings_of(channel))

    @channel.on("message")
    def on_message(message):
        if isinstance(message, str) and message.startswith("send-big "):
            channel.send(b"x" * int(message.split()[1]))
        elif message == "close-me":
            channel.close()
        elif message == "send-legacy-text":
            asyncio.ensure_future(send_legacy_text(channel))
        elif isinstance(message, str) and message.startswith("send-bad-open "):
            # A DATA_CHANNEL_OPEN cut short after its first three bytes, on a fresh stream.
            sid = int(message.split()[1])
            asyncio.ensure_future(channel.transport._send(sid, 50, b"\x03\x00\x01"))
        else:
            channel.send(message)

    @channel.on("close")
    def on_close():
        log("closed", channel.label)


def open_own(sctp):
    reliable = RTCDataChannel(sctp, RTCDataChannelParameters(label="py-reliable"))
    lossy = RTCDataChannel(
        sctp, RTCDataChannelParameters(label="py-lossy", ordered=False, maxRetransmits=0)
    )
    timed = RTCDataChannel(
        sctp, RTCDataChannelParameters(label="py-timed", maxPacketLifeTime=500, protocol="json")
    )

    @reliable.on("open")
    def on_reliable_open():
        for message in ("hello", b"\x00\x01\x02", "", b""):
            reliable.send(message)

    @reliable.on("message")
    def on_reliable_message(message):
        if message == "close-me":
            reliable.close()

    for channel in (lossy, timed):
        channel.on("open", lambda channel=channel: channel.send("x"))
    return [reliable, lossy, timed]


class WatchedSctpTransport(RTCSctpTransport):
    """RTCSctpTransport has no state event; this one tells when the association ends."""

    def __init__(self, transport):
        super().__init__(transport)
        self.ended = asyncio.Event()

    def _set_state(self, state):
        super()._set_state(state)
        if state == self.State.CLOSED:
            self.ended.set()


async def main():
    our_port = int(sys.argv[1])
    dtls_role = sys.argv[2]
    # aiortc picks its stream-id parity from the ICE role: the SCTP client (ICE controlling)
    # takes odd ids, which is what a DTLS server uses.
    ice_role = "controlling" if dtls_role == "server" else "controlled"
    loop = asyncio.get_running_loop()
    peer = ("127.0.0.1", our_port)
    if len(sys.argv) > 3:
        ice = UdpInsteadOfIce(peer, ice_role)
        udp, _ = await loop.create_datagram_endpoint(lambda: ice, local_addr=("127.0.0.1", 0))
        certificate = RTCCertificate.generateCertificate()
        dtls = RTCDtlsTransport(ice, [certificate])
        print("PORT", udp.get_extra_info("sockname")[1], flush=True)
        print("FINGERPRINT", certificate.getFingerprints()[0].value, flush=True)
        # aiortc's "auto" role follows the ICE role: controlling means DTLS server.
        await dtls.start(RTCDtlsParameters([RTCDtlsFingerprint("sha-256", sys.argv[3])]))
        if dtls.state != "connected":
            log("DTLS handshake failed:", dtls.state)
            return 2
        below = dtls
    else:
        below = UdpInsteadOfDtls(peer, ice_role)
        udp, _ = await loop.create_datagram_endpoint(lambda: below, local_addr=("127.0.0.1", 0))
        print("PORT", udp.get_extra_info("sockname")[1], flush=True)

    sctp = WatchedSctpTransport(below)
    sctp.on("datachannel", serve)
    await sctp.start(RTCSctpCapabilities(maxMessageSize=65536), 5000)
    # Announced as soon as the association is up.
    own = open_own(sctp)
    try:
        await asyncio.wait_for(sctp.ended.wait(), 60)
    except asyncio.TimeoutError:
        log("timed out in state", sctp.state)
        return 1
    log("association closed;", len(own), "own channels")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
