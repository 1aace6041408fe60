"""An independent DTLS peer for the endpoint's interoperability test: aiortc's DTLS transport
over a plain UDP socket on 127.0.0.1 instead of ICE.

usage: aiortc_dtls_peer.py client|server PEER_FINGERPRINT PEER_PORT

Prints "PORT <n>" and "FINGERPRINT <sha-256 hex>", waits for "GO" on stdin, then runs the
handshake and prints "KEYS <hex>" (the RFC 5764 exporter output), "DATA <text>" for every
application record, and "STATE <state>" when the transport ends. A line "SEND <text>" on stdin
sends <text> as application data.
"""

import asyncio
import sys

from aiortc.rtcdtlstransport import (
    RTCCertificate,
    RTCDtlsFingerprint,
    RTCDtlsParameters,
    RTCDtlsTransport,
)


class UdpLink(asyncio.DatagramProtocol):
    """Stands in for the ICE transport: the DTLS transport only needs role, _send and _recv."""

    role = "controlled"

    def __init__(self, peer_port):
        self.peer = ("127.0.0.1", peer_port)
        self.queue = asyncio.Queue()
        self.udp = None

    def connection_made(self, transport):
        self.udp = transport

    def datagram_received(self, data, addr):
        self.queue.put_nowait(data)

    async def _recv(self):
        return await self.queue.get()

    async def _send(self, data):
        self.udp.sendto(data, self.peer)


class Printer:
    async def _handle_data(self, data):
        print("DATA", data.decode(errors="replace"), flush=True)


async def main():
    role, fingerprint, peer_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    loop = asyncio.get_running_loop()
    _, link = await loop.create_datagram_endpoint(
        lambda: UdpLink(peer_port), local_addr=("127.0.0.1", 0)
    )
    certificate = RTCCertificate.generateCertificate()
    dtls = RTCDtlsTransport(link, [certificate])
    dtls._set_role(role)
    dtls._register_data_receiver(Printer())
    print("PORT", link.udp.get_extra_info("sockname")[1], flush=True)
    ours = [f for f in certificate.getFingerprints() if f.algorithm == "sha-256"][0]
    print("FINGERPRINT", ours.value, flush=True)

    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while (await reader.readline()).strip() != b"GO":
        pass
    remote = RTCDtlsParameters(fingerprints=[RTCDtlsFingerprint("sha-256", fingerprint)])
    await dtls.start(remote)
    print("STATE", dtls.state, flush=True)
    if dtls.state != "connected":
        return
    keys = dtls.ssl.export_keying_material(b"EXTRACTOR-dtls_srtp", 60)
    print("KEYS", keys.hex().upper(), flush=True)
    while True:
        line = await reader.readline()
        if not line:
            break
        if line.startswith(b"SEND "):
            await dtls._send_data(line[5:].strip())
    await dtls.stop()


asyncio.run(main())
